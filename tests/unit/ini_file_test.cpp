/*
 * Tests of CIniFile and its line parser, each in a temporary directory from the TempDirTest
 * fixture (dir_, PathOf). They cover the rules for one line, Load and Reload, SetIni touching
 * memory only, and Save writing sorted "key = value" lines in place without leaving a temporary
 * file. The later tests cover the warnings, which go to the log on standard output and are
 * captured there. Each of those tests calls IniBeginCheckRound first, because a warning is given
 * once per round.
 */
#include "ini_file.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ini_check.h"
#include "temp_dir.h"

namespace {

using quv_test::ReadWholeFile;
using quv_test::WriteWholeFile;
using tovr_lib::CIniFile;

class IniFileTest : public quv_test::TempDirTest {
protected:
    // The names in dir_ other than "." and "..", used to show that Save leaves no temporary file
    // beside the configuration.
    std::set<std::string> DirectoryEntries()
    {
        std::set<std::string> names;
        DIR* dir = opendir(dir_.c_str());
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.insert(name);
        }
        closedir(dir);
        return names;
    }
};

// One line given to ParseIniSingleConfig. On 0 the key and value are set; on -1 (text without '=')
// and -2 (blank, "\r" or a '#'/';' comment after blanks) both outputs keep their old value.
struct LineCase {
    const char* line;
    int result;
    const char* key;  // expected key, or the untouched output on -1 / -2
    const char* value;
};

// Spaces and '\r' are trimmed around key and value, tabs are not: "  key  =  a = b  \r" gives key
// "key" and value "a = b", "k = v\t" keeps "v\t", and "k = v\r\r" gives "v".
TEST(ParseIniSingleConfigTest, AppliesLineRules)
{
    const std::vector<LineCase> cases = {
        {"  key  =  a = b  \r", 0, "key", "a = b"},  // only the first '=' separates
        {"\tkey=1", 0, "\tkey", "1"},                // tabs are not blanks
        {"k = v\t", 0, "k", "v\t"},
        {"k = v\r\r", 0, "k", "v"},
        {"=v", 0, "", "v"},  // an empty key is a key
        {"k=", 0, "k", ""},
        {"#x = 1", -2, "untouched", "untouched"},
        {"   ;x = 1", -2, "untouched", "untouched"},
        {"  ", -2, "untouched", "untouched"},
        {"", -2, "untouched", "untouched"},
        {"\r", -2, "untouched", "untouched"},
        {"x", -1, "untouched", "untouched"},
        {"[section]", -1, "untouched", "untouched"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(std::string("line: '") + c.line + "'");
        // Both outputs start as "untouched" so the -1 and -2 rows can show the parser left them
        // alone.
        std::string key = "untouched", value = "untouched";
        EXPECT_EQ(c.result, tovr_lib::ParseIniSingleConfig(key, value, c.line));
        EXPECT_EQ(c.key, key);
        EXPECT_EQ(c.value, value);
    }
}

TEST_F(IniFileTest, LoadReadsEveryRuleOfTheFile)
{
    const std::string path = PathOf("config");
    // CRLF and LF endings, comments, a section header, a repeated key and a last line without a
    // newline, all in one file.
    WriteWholeFile(path,
                   "# comment = ignored\r\n"
                   "; other comment\n"
                   "[section]\n"
                   "   \n"
                   "  server_ip  =  10.0.0.1  \r\n"
                   "\tindented = tab\n"
                   "server_port=9000\n"
                   "server_port = 9001\n"
                   "command = a=b=c\n"
                   "last_line_without_feed = yes");
    CIniFile ini;
    ASSERT_EQ(0, ini.Load(path));
    EXPECT_EQ(path, ini.GetFileName());
    EXPECT_EQ("10.0.0.1", ini.GetIni("server_ip", "default"));
    EXPECT_EQ("9001", ini["server_port"]) << "the last line for a key wins";
    EXPECT_EQ("tab", ini["\tindented"]);
    EXPECT_EQ("a=b=c", ini["command"]);
    EXPECT_EQ("yes", ini["last_line_without_feed"]);
    // Comment and section lines store no key, so GetIni falls back to its default; operator[]
    // gives "" for a key that is missing.
    EXPECT_EQ("default", ini.GetIni("# comment", "default"));
    EXPECT_EQ("default", ini.GetIni("[section]", "default"));
    EXPECT_EQ("", ini["missing"]);
}

TEST_F(IniFileTest, FailedLoadKeepsEarlierValues)
{
    const std::string path = PathOf("config");
    WriteWholeFile(path, "a = 1\n");
    CIniFile ini;
    ASSERT_EQ(0, ini.Load(path));

    // An empty path gives -1; a file that cannot be opened gives -2 with errno set (ENOENT, or
    // EISDIR for a directory). Either way the map and the stored name stay as they were.
    EXPECT_EQ(-1, ini.Load(""));
    EXPECT_EQ(-2, ini.Load(PathOf("missing")));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-2, ini.Load(dir_)) << "a directory is not a configuration file";
    EXPECT_EQ(EISDIR, errno);
    EXPECT_EQ("1", ini["a"]);
    EXPECT_EQ(path, ini.GetFileName());

    // A successful load replaces the whole map.
    WriteWholeFile(path, "b = 2\n");
    // Reload reads the stored name again, and a successful load drops keys the file no longer has.
    // A CIniFile that never loaded has no name, so its Reload gives -1.
    ASSERT_EQ(0, ini.Reload());
    EXPECT_EQ("", ini["a"]);
    EXPECT_EQ("2", ini["b"]);

    CIniFile fresh;
    EXPECT_EQ(-1, fresh.Reload());
}

TEST_F(IniFileTest, SetIniChangesMemoryOnly)
{
    const std::string path = PathOf("config");
    WriteWholeFile(path, "a = 1\n");
    CIniFile ini;
    ASSERT_EQ(0, ini.Load(path));

    // An empty key is refused with -1 and nothing is stored under it.
    EXPECT_EQ(-1, ini.SetIni("", "x"));
    EXPECT_EQ("", ini[""]);
    EXPECT_EQ(0, ini.SetIni("a", "2"));
    EXPECT_EQ("2", ini["a"]);
    EXPECT_EQ("a = 1\n", ReadWholeFile(path));
}

TEST_F(IniFileTest, SaveWritesSortedLinesOnly)
{
    const std::string path = PathOf("config");
    WriteWholeFile(path, "# header\nzeta = 26\n\nalpha=1\n; note\nmid = x = y\n");
    CIniFile ini;
    ASSERT_EQ(0, ini.Load(path));
    ASSERT_EQ(0, ini.SetIni("need_get_new_ws", "0"));

    // Save("") writes to the loaded name. Comments and blank lines are dropped and keys come out
    // sorted, as "key = value". "mid = x = y" reloads as value "x = y", because only the first '='
    // splits the line.
    ASSERT_EQ(0, ini.Save(""));
    EXPECT_EQ("alpha = 1\nmid = x = y\nneed_get_new_ws = 0\nzeta = 26\n", ReadWholeFile(path));
    EXPECT_EQ(std::set<std::string>{"config"}, DirectoryEntries()) << "no temporary file left behind";
    EXPECT_EQ(path, ini.GetFileName());

    // Saving elsewhere leaves the stored name alone, and the copy loads back the same.
    const std::string copy = PathOf("copy");
    // Saving to another path writes a copy but keeps the stored name.
    ASSERT_EQ(0, ini.Save(copy));
    EXPECT_EQ(path, ini.GetFileName());
    CIniFile reloaded;
    ASSERT_EQ(0, reloaded.Load(copy));
    EXPECT_EQ("x = y", reloaded["mid"]);
    EXPECT_EQ("0", reloaded["need_get_new_ws"]);
}

TEST_F(IniFileTest, SaveErrors)
{
    CIniFile ini;
    ini.SetIni("a", "1");
    // With no stored name Save("") gives -1; a path whose directory is missing gives -2.
    EXPECT_EQ(-1, ini.Save(""));
    EXPECT_EQ(-2, ini.Save(PathOf("no_such_dir/config")));
}

TEST_F(IniFileTest, SaveKeepsModeAndSymbolicLink)
{
    const std::string real = PathOf("real_config");
    const std::string link = PathOf("config");
    WriteWholeFile(real, "a = 1\n");
    ASSERT_EQ(0, chmod(real.c_str(), 0600));
    ASSERT_EQ(0, symlink("real_config", link.c_str()));

    CIniFile ini;
    ASSERT_EQ(0, ini.Load(link));
    ini.SetIni("a", "2");
    // Saving through a symbolic link writes the target and keeps both the link and the target's
    // 0600 mode.
    ASSERT_EQ(0, ini.Save(""));

    struct stat link_stat, real_stat;
    ASSERT_EQ(0, lstat(link.c_str(), &link_stat));
    EXPECT_TRUE(S_ISLNK(link_stat.st_mode)) << "the link must not be replaced by a plain file";
    ASSERT_EQ(0, stat(real.c_str(), &real_stat));
    EXPECT_EQ(0600u, real_stat.st_mode & 07777);
    EXPECT_EQ("a = 2\n", ReadWholeFile(real));
}

TEST_F(IniFileTest, NewFileIsNotWritableByOthersUnderZeroUmask)
{
    const mode_t old_umask = umask(0);  // as in the daemon
    CIniFile ini;
    ini.SetIni("a", "1");
    const int ret = ini.Save(PathOf("config"));
    // The umask is restored before the assertion, so a failed save cannot leave the test process
    // with umask 0.
    umask(old_umask);
    ASSERT_EQ(0, ret);

    struct stat file_stat;
    ASSERT_EQ(0, stat(PathOf("config").c_str(), &file_stat));
    // A new file comes out 0644 even under umask 0.
    EXPECT_EQ(0644u, file_stat.st_mode & 07777);
}

// A write that fails half way (here: the file-size limit) is reported and leaves the old
// configuration whole. Run in a child so the limit does not touch the test process.
TEST_F(IniFileTest, FailedWriteKeepsOldFile)
{
    const std::string path = PathOf("config");
    const std::string old_content = "server_ip = 10.0.0.1\n";
    WriteWholeFile(path, old_content);

    // A 64-byte file-size limit makes the 4096-byte value fail part-way through the write, and
    // Save must report it as -3. The exit codes 100 to 102 tell which step of the child failed.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of a signal
        struct rlimit limit = {64, 64};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(100);
        CIniFile ini;
        if (ini.Load(path) != 0)
            _exit(101);
        ini.SetIni("command", std::string(4096, 'x'));
        _exit(ini.Save("") == -3 ? 0 : 102);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "100: setrlimit, 101: load, 102: Save did not return -3";
    // The old content is still whole, and no temporary file is left.
    EXPECT_EQ(old_content, ReadWholeFile(path));
    EXPECT_EQ(std::set<std::string>{"config"}, DirectoryEntries());
}

}  // namespace

namespace {

// Warnings go to the log, which is standard output here.
std::string WarningsOf(const std::function<void()>& read)
{
    // This gtest-internal capture holds stdout only while read runs.
    testing::internal::CaptureStdout();
    read();
    return testing::internal::GetCapturedStdout();
}

TEST_F(IniFileTest, FatalValueIsToldAtErrorWithFileAndLine)
{
    const std::string path = PathOf("config");
    WriteWholeFile(path, "# first line\nfatal_key = 0\n");
    CIniFile ini;
    ASSERT_EQ(0, ini.Load(path));
    tovr_lib::IniBeginCheckRound();
    const std::string out = WarningsOf([&] { ini.TellFatalValue("fatal_key", "the value is 0, the program ends"); });
    EXPECT_EQ(0u, out.find("Error")) << out;
    EXPECT_NE(std::string::npos, out.find("):CIniFile::CheckValue(the value is 0, the program ends, file: " + path +
                                          ", line: 2, key: fatal_key, value: 0)\n"))
        << out;
}

TEST_F(IniFileTest, WarningIsGivenOncePerRound)
{
    const std::string path = PathOf("config");
    WriteWholeFile(path, "round_key = x\n");
    CIniFile first, second;
    ASSERT_EQ(0, first.Load(path));
    ASSERT_EQ(0, second.Load(path));
    tovr_lib::IniBeginCheckRound();
    // Two components telling the same mistake: told once.
    std::string out = WarningsOf([&] {
        first.WarnValue("round_key", "the value is not a whole number", "0");
        // The same key and message from a second CIniFile in the same round gives no second line;
        // after IniBeginCheckRound it is told again.
        second.WarnValue("round_key", "the value is not a whole number", "0");
    });
    EXPECT_EQ(1u, std::count(out.begin(), out.end(), '\n')) << out;
    tovr_lib::IniBeginCheckRound();
    out = WarningsOf([&] { first.WarnValue("round_key", "the value is not a whole number", "0"); });
    EXPECT_EQ(1u, std::count(out.begin(), out.end(), '\n')) << "a new round tells it again: " << out;
}

TEST_F(IniFileTest, KeysNoReaderAskedForAndLinesWithoutEqualsAreTold)
{
    const std::string path = PathOf("config");
    WriteWholeFile(path,
                   "# misspelt, tab instead of '=', tab before '='\n"
                   "uk_server_prot = 1\n"
                   "uk_server_port\t9501\n"
                   "uk_slave_port\t= 9502\n"
                   "uk_known = 2\n");
    CIniFile ini;
    ASSERT_EQ(0, ini.Load(path));
    // Keys read through GetIni are not reported as unknown. "uk_server_port" never became a key,
    // because its line has no '=', so asking for it changes nothing in the report.
    ini.GetIni("uk_known", "");
    ini.GetIni("uk_server_port", "");
    tovr_lib::IniBeginCheckRound();
    const std::string out = WarningsOf([&] { ini.WarnUnknownKeys(); });
    const std::string prefix = "):CIniFile::CheckKeys(";
    EXPECT_NE(std::string::npos,
              out.find(prefix + "unknown key, it is ignored, file: " + path + ", line: 2, key: uk_server_prot)\n"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find(prefix + "unknown key, it is ignored, file: " + path + ", line: 4, key: uk_slave_port\\t)\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find(prefix + "line without \"=\", it is ignored, file: " + path +
                                          ", line: 3, text: uk_server_port\\t9501)\n"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("uk_known")) << out;
    EXPECT_EQ(3u, std::count(out.begin(), out.end(), '\n')) << out;
}

}  // namespace
