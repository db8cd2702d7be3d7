// CTest label: threaded
// Logging: level filter, line format, file output, rotation, file mode and
// the printer of decoded values.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_format.h"
#include "temp_dir.h"
#include "text_shape.h"
#include "util.h"

using namespace tovr_lib;

namespace {

using quv_test::ReadWholeFile;

// True when the path exists; access with F_OK checks presence only, not permissions.
bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Splits on line feeds; a final line feed adds no empty element, so "a\nb\n" gives two lines and
// an empty text gives none.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor opendir
// holds. That offset is the same on every call, so only differences between two counts mean
// anything. Without /proc the result is 0 both times.
int OpenDescriptorCount()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) {
        ++count;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return count;
}

// Each test logs into a fresh temp directory and leaves the process-wide
// log state as it found it: standard output, level INFO, 10 files of 10 MiB.
class LogTest : public quv_test::TempDirTest {
protected:
    // Returns early on a fatal failure of the base setup, since dir_ can't be relied on then.
    void SetUp() override
    {
        quv_test::TempDirTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // Logs are then named agent.log for the current file and agentN.log for the Nth rotated
        // one, as Current and Rotated build them.
        m_strBase = dir_ + "/agent";
        LogLevel(4u);
        SetLogInfo(10, 10);
    }
    void TearDown() override
    {
        LogFile("");
        LogLevel(4u);
        SetLogInfo(10, 10);
        quv_test::TempDirTest::TearDown();
    }
    std::string Current() const { return m_strBase + ".log"; }
    std::string Rotated(int n) const { return m_strBase + std::to_string(n) + ".log"; }

    std::string m_strBase;
};

// The needle ends in "\n" so that "line at 1" can't match inside "line at 100", and starts at "):"
// so only the message after the prefix counts. The table shows levels 4 to 6 pass at the default
// INFO level, and 7 and 100 never do.
TEST_F(LogTest, LevelFilterWritesOnlyLevelsFromCurrentUpToError)
{
    LogFile(m_strBase);
    const struct {
        uint32_t level;
        bool written;
    } cases[] = {{0, false}, {1, false}, {2, false}, {3, false},  {4, true},
                 {5, true},  {6, true},  {7, false}, {100, false}};
    for (const auto& c : cases) {
        Log(c.level, "line at %u", c.level);
    }
    std::string text = ReadWholeFile(Current());
    for (const auto& c : cases) {
        std::string needle = "):line at " + std::to_string(c.level) + "\n";
        EXPECT_EQ(text.find(needle) != std::string::npos, c.written) << "level " << c.level;
    }

    // Level 0 lets everything up to ERROR through but still nothing above.
    LogLevel(0u);
    Log(0, "all-level");
    Log(7, "seven");
    text = ReadWholeFile(Current());
    EXPECT_NE(text.find("):all-level\n"), std::string::npos);
    EXPECT_EQ(text.find("seven"), std::string::npos);
}

// Names must match exactly, with no case folding or trimming. A rejected name returns -1 and keeps
// the level, which stays 100 after "NONE". Numbers from 0 to 100 are taken, and 101 is refused
// with the level left at 3.
TEST_F(LogTest, LevelSettersAcceptExactNamesAndNumbersUpTo100)
{
    const struct {
        const char* name;
        int result;
        uint32_t levelAfter;
    } byName[] = {{"ALL", 0, 0},     {"LOWEST", 0, 1},  {"OBJDBG", 0, 2},  {"DEBUG", 0, 3},
                  {"INFO", 0, 4},    {"WARNING", 0, 5}, {"ERROR", 0, 6},   {"NONE", 0, 100},
                  {"info", -1, 100}, {"", -1, 100},     {"INFO ", -1, 100}};
    for (const auto& c : byName) {
        EXPECT_EQ(LogLevel(std::string(c.name)), c.result) << c.name;
        EXPECT_EQ(g_nLogLevel.load(), c.levelAfter) << c.name;
    }
    EXPECT_EQ(LogLevel(100u), 0);
    EXPECT_EQ(LogLevel(3u), 0);
    EXPECT_EQ(LogLevel(101u), -1);
    EXPECT_EQ(g_nLogLevel.load(), 3u);
}

TEST_F(LogTest, NoneSilencesEveryLine)
{
    LogFile(m_strBase);
    ASSERT_EQ(LogLevel(std::string("NONE")), 0);
    for (uint32_t level = 0; level <= 6; ++level) {
        Log(level, "should not appear");
    }
    // With NONE nothing passes, so the log file is never even created.
    EXPECT_FALSE(Exists(Current()));
}

TEST_F(LogTest, FileLineHasPrefixWithTimeAndThreadId)
{
    LogFile(m_strBase);
    EXPECT_EQ(Log(5, "CX::Op(something, value: %d)", 42), 0);
    std::string text = ReadWholeFile(Current());
    // File lines carry a time and a thread id. "Warning" fills its seven-character level field,
    // while shorter names are padded with spaces.
    EXPECT_TRUE(MatchesShape(text, "Warning(" LOG_TIME_SHAPE ")(tid:#*):CX::Op(something, value: 42)\n")) << text;
    // The thread id is padded to six characters.
    size_t tid = text.find("(tid:");
    size_t close = text.find(')', tid);
    // "(tid:" is five characters, so this is the width of the id. For example, with "(tid:" at 30
    // and ")" at 41, the width is 41 - 30 - 5 = 6.
    EXPECT_GE(close - tid - 5, 6u);
}

TEST_F(LogTest, StdoutLineHasShortPrefixAndOnePrefixForMultiLineMessages)
{
    testing::internal::CaptureStdout();
    Log(4, "first\nsecond");
    std::string text = testing::internal::GetCapturedStdout();
    // Standard output gets the prefix without a thread id. A line feed in the program's own format
    // text gets no second prefix.
    EXPECT_TRUE(MatchesShape(text, "Info   (" LOG_TIME_SHAPE "):first\nsecond\n")) << text;
}

TEST_F(LogTest, EmptyFileNameSwitchesBackToStdoutAndKeepsStoredName)
{
    LogFile(m_strBase);
    Log(4, "to file 1");
    LogFile("");
    testing::internal::CaptureStdout();
    Log(4, "to stdout");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("to stdout"), std::string::npos);
    LogFile(m_strBase);
    Log(4, "to file 2");

    // Reopening the stored name appends, so the file holds exactly the two file lines and not the
    // stdout one.
    std::vector<std::string> lines = Lines(ReadWholeFile(Current()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("to file 1"), std::string::npos);
    EXPECT_NE(lines[1].find("to file 2"), std::string::npos);
}

TEST_F(LogTest, EmptyLineIsWrittenWhateverTheLevel)
{
    // Even at level NONE, LogEmptyLine writes a bare "\n" with no prefix.
    LogFile(m_strBase);
    LogLevel(100u);
    EXPECT_EQ(LogEmptyLine(), 0);
    EXPECT_EQ(ReadWholeFile(Current()), "\n");
}

TEST_F(LogTest, SizeLimitZeroRotatesAfterEveryLineAndKeepsAtMostMaxNumFiles)
{
    LogFile(m_strBase);
    // Three files with a 0 MiB limit keep at most agent1.log and agent2.log. A line that would go
    // to agent3.log is deleted.
    SetLogInfo(3, 0);
    for (int i = 1; i <= 4; ++i) {
        Log(4, "line %d", i);
    }
    // Each line is rotated out at once: newest in 1, older in 2, older dropped.
    EXPECT_FALSE(Exists(Current()));
    EXPECT_NE(ReadWholeFile(Rotated(1)).find("line 4"), std::string::npos);
    EXPECT_NE(ReadWholeFile(Rotated(2)).find("line 3"), std::string::npos);
    EXPECT_FALSE(Exists(Rotated(3)));
}

TEST_F(LogTest, LineReachingLimitIsWrittenWholeThenRotated)
{
    LogFile(m_strBase);
    std::string big(600 * 1024, 'x');
    SetLogInfo(3, 0);  // "old 2" ends in file 2, "old 1" in file 1
    Log(4, "old 2");
    Log(4, "old 1");
    // The limit is raised to 1 MiB so the next lines collect in the current file before rotating.
    SetLogInfo(3, 1);
    ASSERT_TRUE(Exists(Rotated(1)));
    ASSERT_TRUE(Exists(Rotated(2)));

    Log(4, "%s", big.c_str());  // 600 KiB: below the limit, no rotation
    EXPECT_TRUE(Exists(Current()));
    Log(4, "%s", big.c_str());  // now past 1 MiB: rotated after being written
    EXPECT_FALSE(Exists(Current()));
    std::string newest = ReadWholeFile(Rotated(1));
    EXPECT_EQ(Lines(newest).size(), 2u);
    // Both 600 KiB lines went whole into one file before it was rotated, so it holds at least 1200
    // KiB.
    EXPECT_GE(newest.size(), 2 * big.size());
    EXPECT_NE(ReadWholeFile(Rotated(2)).find("old 1"), std::string::npos);  // "old 2" was dropped

    Log(4, "fresh");
    EXPECT_NE(ReadWholeFile(Current()).find("fresh"), std::string::npos);
}

TEST_F(LogTest, CountBelowTwoNeverRotates)
{
    LogFile(m_strBase);
    // A count of 1 keeps everything in agent.log and never produces a rotated file, not even
    // agent0.log.
    SetLogInfo(1, 0);
    Log(4, "a");
    Log(4, "b");
    EXPECT_EQ(Lines(ReadWholeFile(Current())).size(), 2u);
    EXPECT_FALSE(Exists(Rotated(1)));
    EXPECT_FALSE(Exists(m_strBase + "0.log"));
}

// Rotation with the files that a folder may hold: rotated files at any number,
// gaps between them, files beyond the count and names that only look alike.
// Every file there is named with its content; each line logged is "line N".
struct RotationCase {
    // Name of the case, used as the test name and by PrintTo.
    const char* name;
    // Count passed to SetLogInfo with a 0 MiB limit.
    uint32_t nMaxNum;
    // Files created beforehand, each holding its own name as its text.
    std::vector<std::string> before;
    // How many "line N" lines are logged, from 1 up.
    int nLines;
    std::map<std::string, std::string> after;  // every file then, with its content
};

// Lets gtest print a parameter as its name alone in failure messages.
void PrintTo(const RotationCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogRotationTest : public LogTest, public testing::WithParamInterface<RotationCase> {
protected:
    // A file's text, or of a log file the messages of its lines joined by "|".
    static std::string Content(const std::string& strText)
    {
        // Files made by the test hold their name and never start with "Info", so they are kept as
        // they are. Log lines lose everything up to the first "):", which in file mode is the one
        // after the thread id.
        if (strText.compare(0, 4, "Info") != 0) {
            return strText;
        }
        std::string strMessages;
        for (const std::string& line : Lines(strText)) {
            strMessages += (strMessages.empty() ? "" : "|") + line.substr(line.find("):") + 2);
        }
        return strMessages;
    }

    // The files of the folder and the content of each.
    std::map<std::string, std::string> Files() const
    {
        std::map<std::string, std::string> files;
        DIR* dir = opendir(dir_.c_str());
        // readdir runs only on an opened folder; if opendir fails, the map stays empty and the
        // comparison fails instead of crashing.
        for (const dirent* entry = dir != nullptr ? readdir(dir) : nullptr; entry != nullptr; entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                files[name] = Content(ReadWholeFile(dir_ + "/" + name));
            }
        }
        if (dir != nullptr) {
            closedir(dir);
        }
        return files;
    }
};

// A count in the billions costs no more than one of ten: a walk over every
// number would hold the log lock for minutes at the first rotation here.
TEST_P(LogRotationTest, MovesOnlyTheNumberedFilesThatExist)
{
    const RotationCase& c = GetParam();
    for (const std::string& name : c.before) {
        // Each file's content is its original name, so the expected map shows where every file
        // moved.
        quv_test::WriteWholeFile(dir_ + "/" + name, name);
    }
    LogFile(m_strBase);
    SetLogInfo(c.nMaxNum, 0);  // size limit 0: every line is rotated out at once
    for (int i = 1; i <= c.nLines; ++i) {
        Log(4, "line %d", i);
    }
    EXPECT_EQ(Files(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, LogRotationTest,
    testing::Values(
        // log_file_max_num = -1, as the configuration reader keeps it.
        RotationCase{
            "CountAllOnes",
            4294967295u,
            {"agent1.log", "agent4000000000.log", "agent4294967294.log"},
            1,
            {{"agent1.log", "line 1"}, {"agent2.log", "agent1.log"}, {"agent4000000001.log", "agent4000000000.log"}}},
        RotationCase{"CountOneBillion",
                     1000000000u,
                     {"agent999999999.log", "agent5.log", "agent1000000000.log", "agent07.log", "agent3x.log",
                      "agentx3.log", "agent.log.1", "other2.log"},
                     2,
                     {{"agent1.log", "line 2"},
                      {"agent2.log", "line 1"},
                      {"agent7.log", "agent5.log"},
                      {"agent1000000000.log", "agent1000000000.log"},
                      {"agent07.log", "agent07.log"},
                      {"agent3x.log", "agent3x.log"},
                      {"agentx3.log", "agentx3.log"},
                      {"agent.log.1", "agent.log.1"},
                      {"other2.log", "other2.log"}}},
        RotationCase{"GapsStayGaps",
                     10,
                     {"agent1.log", "agent3.log", "agent9.log"},
                     1,
                     {{"agent1.log", "line 1"}, {"agent2.log", "agent1.log"}, {"agent4.log", "agent3.log"}}},
        RotationCase{"CountTwoKeepsOneRotated", 2, {"agent1.log"}, 2, {{"agent1.log", "line 2"}}},
        RotationCase{"CountZeroNeverRotates",
                     0,
                     {"agent1.log"},
                     2,
                     {{"agent.log", "line 1|line 2"}, {"agent1.log", "agent1.log"}}}),
    [](const testing::TestParamInfo<RotationCase>& row) { return row.param.name; });

TEST_F(LogTest, UnwritableDirectoryDropsLinesAndReportsErrno)
{
    // The folder "missing" doesn't exist, so each write fails with ENOENT and the line is lost.
    // Nothing creates the folder, and a later valid name works again.
    LogFile(dir_ + "/missing/agent");
    EXPECT_EQ(Log(4, "lost"), ENOENT);
    EXPECT_EQ(LogEmptyLine(), ENOENT);
    EXPECT_FALSE(Exists(dir_ + "/missing"));
    LogFile(m_strBase);
    EXPECT_EQ(Log(4, "kept"), 0);
}

TEST_F(LogTest, CreatedFileIsOwnerAndGroupReadableOnlyWhateverTheUmask)
{
    LogFile(m_strBase);
    for (mode_t mask : {0000, 0022, 0077}) {
        // The file is removed each time so the mode is checked on a newly created file under each
        // mask.
        unlink(Current().c_str());
        mode_t old = umask(mask);
        Log(4, "mode test");
        // The umask is restored before any ASSERT can return, so a failure can't leave the process
        // mask changed.
        umask(old);
        struct stat st;
        ASSERT_EQ(stat(Current().c_str(), &st), 0);
        // The expected 0640 must hold even under 0022 and 0077, since the mask is set before the
        // file is created.
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "umask " << std::oct << mask;
    }
}

TEST_F(LogTest, LoggingToFileLeavesNoDescriptorOpen)
{
    LogFile(m_strBase);
    // Every line rotates, so the 50 lines repeat open, write and rename, and any descriptor left
    // behind would raise the count.
    SetLogInfo(2, 0);
    int before = OpenDescriptorCount();
    for (int i = 0; i < 50; ++i) {
        Log(4, "line %d", i);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave)
{
    LogFile(m_strBase);
    const int kThreads = 4;
    const int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                Log(4, "thread %d line %d end", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<std::string> lines = Lines(ReadWholeFile(Current()));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string& line : lines) {
        // Each of the 800 lines must match the full shape. Text from two threads mixed inside one
        // line, or split over lines, would break the shape or the count.
        ASSERT_TRUE(MatchesShape(line, "Info   (" LOG_TIME_SHAPE ")(tid:#*):thread # line #* end")) << line;
    }
}

// A value with the printing interface of snacc's AsnType.
struct PrintableValue {
    int n;
    // Prints a multi-line block, which the test expects on stdout under a single prefix.
    void Print(std::ostream& os) const { os << "{\n  n " << n << "\n}"; }
};

TEST_F(LogTest, LogAsnObjPrintsToStdoutEvenWhenLoggingToFile)
{
    LogFile(m_strBase);
    PrintableValue value{7};
    testing::internal::CaptureStdout();
    LogAsnObj(4, value);
    // Level 3 is below the fixture's INFO level, and 7 is never printed at all.
    LogAsnObj(3, value);  // below the level
    LogAsnObj(7, value);  // never printed
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(MatchesShape(out, "Info   (" LOG_TIME_SHAPE "):{\n  n 7\n}\n")) << out;
    // The value goes only to stdout; the log file set above is never created.
    EXPECT_FALSE(Exists(Current()));
}

// The format attribute lets the compiler check the arguments the way printf would.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // FormatLogMessage takes a va_list, so this wrapper builds one; va_end must follow before
    // returning.
    std::string text = FormatLogMessage(format, args);
    va_end(args);
    return text;
}

// Without control characters in the values a line reads as printf makes it.
#define EXPECT_AS_PRINTF(...)                                  \
    do {                                                       \
        char expected[256];                                    \
        snprintf(expected, sizeof(expected), __VA_ARGS__);     \
        EXPECT_EQ(std::string(expected), Format(__VA_ARGS__)); \
    } while (0)

TEST(LogFormatTest, ConversionsReadAsPrintfMakesThem)
{
    // Each call compares the result with snprintf into 256 bytes, so the expected text must stay
    // shorter than that.
    EXPECT_AS_PRINTF("CX::Op(ret: %d, id: %u, hex: %08x, neg: %+d)", -5, 4000000000u, 0xbeefu, 7);
    EXPECT_AS_PRINTF("%hu %hhd %ld %lld %llu %zu %jd", static_cast<unsigned short>(65535), static_cast<signed char>(-3),
                     -70000L, -(1LL << 40), ~0ULL, static_cast<size_t>(12), static_cast<intmax_t>(-9));
    EXPECT_AS_PRINTF("%5.2fMB|%e|%g|%-8.3f|", 1.5, 12345.678, 0.0001, 2.0);
    EXPECT_AS_PRINTF("[%-16s][%5s][%.3s][%*d][%-*s][%.*s]", "127.0.0.1", "ab", "abcdef", 6, 42, 4, "x", 2, "xyz");
    EXPECT_AS_PRINTF("100%% of %c%c, %p", 'o', 'k', static_cast<void*>(nullptr));
    EXPECT_AS_PRINTF("no conversion at all");
    EXPECT_AS_PRINTF("%s and %s", "", "(two texts)");
}

TEST(LogFormatTest, ControlCharactersOfTextArgumentsAreEscaped)
{
    const struct {
        const char* value;
        const char* logged;
    } cases[] = {
        {"ls\nrm -rf /", "ls\\nrm -rf /"},
        {"ls\n", "ls\\n"},
        {"a\nInfo   (2024-01-01 00:00:00.000):forged", "a\\nInfo   (2024-01-01 00:00:00.000):forged"},
        {"tab\there", "tab\\there"},
        {"cr\r", "cr\\x0d"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"caf\xc3\xa9 /tmp/\xe6\x96\x87", "caf\xc3\xa9 /tmp/\xe6\x96\x87"},  // UTF-8 is no control
    };
    for (const auto& c : cases) {
        // Line feeds and tabs in a value become "\n" and "\t", other control bytes and 0x7f become
        // "\x" with two lowercase hex digits, and bytes from 0x80 up are kept. A value therefore
        // can't start a new log line.
        EXPECT_EQ(std::string("cmd: ") + c.logged + ")", Format("cmd: %s)", c.value)) << c.logged;
    }
    // Width pads the escaped text; precision bounds what is read before escaping.
    EXPECT_EQ("[a\\nb  ][a\\n]", Format("[%-6s][%.2s]", "a\nb", "a\nb"));
    // %c arguments are escaped too, including the NUL byte.
    EXPECT_EQ("x\\n\\x00", Format("%c%c%c", 'x', '\n', '\0'));
    // The program's own format text keeps its line feed.
    EXPECT_EQ("we end\n", Format("we %s\n", "end"));
}

TEST_F(LogTest, EchoSendsWarningsAndErrorsOfAFileLogToStderrToo)
{
    LogFile(m_strBase);
    SetLogEchoToStderr(true);
    testing::internal::CaptureStderr();
    Log(4, "info line");
    Log(5, "warning line");
    Log(6, "error line");
    SetLogEchoToStderr(false);
    Log(6, "after echo");
    // While echo is on, only levels 5 and 6 also go to stderr, with the short prefix. After it is
    // turned off, an error line goes to the file alone.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(MatchesShape(err, "Warning(" LOG_TIME_SHAPE "):warning line\nError  (" LOG_TIME_SHAPE "):error line\n"))
        << err;
    EXPECT_EQ(4u, Lines(ReadWholeFile(Current())).size()) << "the file keeps every line";
}

TEST_F(LogTest, ValueWithLineFeedStaysOnItsLine)
{
    LogFile(m_strBase);
    Log(4, "CX::Add(cmd: %s, user: %s)", "true\nWarning(2024-01-01 00:00:00.000)(tid:1     ):forged", "root\r");
    const std::vector<std::string> lines = Lines(ReadWholeFile(Current()));
    // Both the line feed and the carriage return in the values are escaped, so the file holds one
    // line.
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(MatchesShape(
        lines[0], "Info   (" LOG_TIME_SHAPE ")(tid:*):CX::Add(cmd: true\\nWarning(*):forged, user: root\\x0d)"))
        << lines[0];
}

TEST(LogDeathTest, FailedLockIsLoggedAndEndsWithStatusOne)
{
    // The threadsafe style runs the statement in a fresh process rather than a fork of this
    // threaded one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The dup2 puts stdout on stderr, so a line the log writes to stdout is also seen by the
    // matcher, which reads stderr. The process must exit with status 1 after writing an Error
    // line.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            CLock lock;
            ExitOnLockFailure(lock, "CAutoLock::CAutoLock(lock ret: %d)", 22);
        },
        testing::ExitedWithCode(1), R"(Error  \(.*\):CAutoLock::CAutoLock\(lock ret: 22\))");
}

}  // namespace
