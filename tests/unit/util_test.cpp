// Text, number, version, time, address and path functions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"
#include "temp_dir.h"
#include "text_shape.h"
#include "util.h"

using namespace tovr_lib;

namespace {

using Strings = std::vector<std::string>;

TEST(StringToNumberTest, ReadsLeadingNumberAndIgnoresTheRest)
{
    // Leading blanks and a sign are accepted, reading stops at the first non-digit, and text with
    // no digits gives 0. Out-of-range values clamp to INT_MAX or INT_MIN, as 99999999999 does.
    const struct {
        const char* text;
        int value;
    } cases[] = {{"", 0},
                 {"abc", 0},
                 {"12abc", 12},
                 {"-5", -5},
                 {" 7", 7},
                 {"+9", 9},
                 {"3.9", 3},
                 {"99999999999", INT_MAX},
                 {"-99999999999", INT_MIN}};
    for (const auto& c : cases) {
        EXPECT_EQ(StringToInt(c.text), c.value) << '"' << c.text << '"';
    }
    EXPECT_EQ(StringToUInt("4294967295"), 4294967295u);
    EXPECT_EQ(StringToUInt("x"), 0u);
    // The uint64_t form keeps the full range up to UINT64_MAX and ignores text after the digits.
    EXPECT_EQ(StringToObj<uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(StringToObj<uint64_t>("5368709120 bytes"), 5368709120ull);
}

TEST(NumberToStringTest, PlainDecimal)
{
    EXPECT_EQ(IntToString(-42), "-42");
    EXPECT_EQ(UIntToString(4294967295u), "4294967295");
    EXPECT_EQ(LongLongToString(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(ULongLongToString(UINT64_MAX), "18446744073709551615");
}

TEST(TrimTest, RemovesCharactersOfTheSetAtTheEnds)
{
    // filt is a set of characters, not a substring. With "xy", any run of x and y at an end is
    // removed, so "xyaxy" becomes "a".
    const struct {
        const char* text;
        const char* filt;
        const char* left;
        const char* right;
        const char* both;
    } cases[] = {{"  a b  ", " ", "a b  ", "  a b", "a b"},
                 {"   ", " ", "", "", ""},
                 {"", " ", "", "", ""},
                 {"\r\n x \t", " \r\n\t", "x \t", "\r\n x", "x"},
                 {"xyaxy", "xy", "axy", "xya", "a"}};
    for (const auto& c : cases) {
        EXPECT_EQ(TrimLeft(c.text, c.filt), c.left) << c.text;
        EXPECT_EQ(TrimRight(c.text, c.filt), c.right) << c.text;
        EXPECT_EQ(Trim(c.text, c.filt), c.both) << c.text;
    }
}

TEST(CaseTest, MapsAsciiAndKeepsOtherBytes)
{
    // The two bytes at or above 0x80 pass through both calls unchanged; only ASCII letters change
    // case.
    std::string text = "Ab1-\xC3\xA9z";
    StringToUpper(text);
    EXPECT_EQ(text, "AB1-\xC3\xA9Z");
    StringToLower(text);
    EXPECT_EQ(text, "ab1-\xC3\xA9z");
}

TEST(SplitTest, EveryCharacterOfTheSplitterSeparates)
{
    // Each character of the splitter separates on its own. Empty fields at the start and in the
    // middle are kept, but one at the end is dropped: "a,b," gives two fields, "," gives one empty
    // field and "" gives none.
    const struct {
        const char* blob;
        const char* splitter;
        Strings fields;
    } cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {",a", ",", {"", "a"}},
        {"a,b,", ",", {"a", "b"}},
        {",", ",", {""}},
        {"", ",", {}},
        {"abc", ",", {"abc"}},
        {"1.2.3", ".", {"1", "2", "3"}},
        {"1.2.", ".", {"1", "2"}},
        {"a b;c", " ;", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        // out starts non-empty, so each pass also shows that the function clears its output before
        // filling it.
        Strings out = {"stale"};
        SplitDataToVector(out, c.blob, c.splitter);
        EXPECT_EQ(out, c.fields) << '"' << c.blob << '"';
    }
}

TEST(JoinTest, PutsSplitterBetweenNeighboursOnly)
{
    // The splitter goes only between neighbours, so an empty list gives "" and an empty element
    // still has a splitter on each side.
    EXPECT_EQ(JoinDataToStr({}, ","), "");
    EXPECT_EQ(JoinDataToStr({"a"}, ","), "a");
    EXPECT_EQ(JoinDataToStr({"a", "", "b"}, ", "), "a, , b");
}

TEST(VersionTest, PacksMajorMinorPatchIntoOneNumber)
{
    // Major goes in the top byte, minor in the next byte and patch in the low 16 bits, so "7.0.39"
    // is 0x07 << 24 | 39 = 0x07000027. One or four parts fail. In the last row, 256 and 65536 do
    // not fit their fields and come out as 0, while the call still returns 0.
    const struct {
        const char* text;
        int result;
        uint32_t value;
    } cases[] = {{"7.0.39", 0, 0x07000027u},
                 {"1.2", 0, 0x01020000u},
                 {"1", -1, 0},
                 {"1.2.3.4", -1, 0},
                 {"", -1, 0},
                 {"255.255.65535", 0, 0xFFFFFFFFu},
                 {"1.256.65536", 0, 0x01000000u}};
    for (const auto& c : cases) {
        // Preset to 12345 so each failing row shows that failure sets the output to 0.
        uint32_t value = 12345;
        EXPECT_EQ(VersionStringToInt(value, c.text), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }

    std::string text = "stale";
    // The count says how many parts to write: 3 gives "7.0.39", 2 drops the patch, and 4 fails and
    // leaves the text empty.
    EXPECT_EQ(VersionIntToString(text, 0x07000027u, 3), 0);
    EXPECT_EQ(text, "7.0.39");
    EXPECT_EQ(VersionIntToString(text, 0x07000027u, 2), 0);
    EXPECT_EQ(text, "7.0");
    EXPECT_EQ(VersionIntToString(text, 0x07000027u, 4), -1);
    EXPECT_EQ(text, "");
}

TEST(TimeTest, TimevalArithmetic)
{
    // TimevalSubtract(begin, end) returns end minus begin in whole milliseconds, or 0 when end is
    // not later. For example, 11.100000 minus 10.900000 borrows a second and gives 200 ms.
    const struct {
        timeval begin;
        timeval end;
        uint64_t ms;
    } cases[] = {{{10, 0}, {12, 500000}, 2500},
                 {{10, 900000}, {11, 100000}, 200},  // borrows a second
                 {{12, 0}, {10, 0}, 0},              // end before begin
                 {{10, 500}, {10, 100}, 0},
                 {{10, 100}, {10, 100}, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(TimevalSubtract(c.begin, c.end), c.ms);
    }

    timeval sum;
    // 700000 + 800000 microseconds is 1500000, which carries one second: 1 + 2 + 1 = 4 s and
    // 500000 us.
    TimevalAdd(sum, timeval{1, 700000}, timeval{2, 800000});
    EXPECT_EQ(sum.tv_sec, 4);
    EXPECT_EQ(sum.tv_usec, 500000);

    timeval tv;
    // 12345 ms splits into 12 s, and the remaining 345 ms become 345000 us.
    ConvertMSecondToTimeVal(tv, 12345);
    EXPECT_EQ(tv.tv_sec, 12);
    EXPECT_EQ(tv.tv_usec, 345000);
}

TEST(TimeTest, DateTextsHaveTheFixedLayout)
{
    EXPECT_TRUE(MatchesShape(GetNowDateTime(), "####-##-## ##:##:##"));
    EXPECT_TRUE(MatchesShape(GetNowDateTimeMSecond(), LOG_TIME_SHAPE));

    const char* oldTz = getenv("TZ");
    std::string saved = oldTz ? oldTz : "";
    // Pinned to UTC so the conversion gives the same text on any host. tzset makes the change take
    // effect, and the old value is restored afterwards so later tests keep the host's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(ConvertUnixTimeToStr(0), "1970-01-01 00:00:00");
    EXPECT_EQ(ConvertUnixTimeToStr(1574115238), "2019-11-18 22:13:58");
    if (oldTz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(TimeTest, WallAndMonotonicClocks)
{
    timeval now;
    gettimeofday(&now, nullptr);
    // Read after gettimeofday, so it can only be equal or later; the 5 s bound allows for a slow
    // host.
    uint64_t wall = GetNowMilliSecond();
    uint64_t expected = static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
    EXPECT_GE(wall, expected);
    EXPECT_LT(wall - expected, 5000u);

    uint64_t before = GetMonotonicMilliSecond();
    Sleep(20);
    uint64_t after = GetMonotonicMilliSecond();
    EXPECT_GE(after - before, 20u);
}

TEST(AddressTest, DottedTextAndNetworkOrderNumber)
{
    // The expected numbers put the first octet in the lowest byte, which is how network-order
    // bytes read on a little-endian host. A trailing space or an octet of 256 fails with -1.
    const struct {
        const char* text;
        int result;
        uint32_t value;
    } cases[] = {{"1.2.3.4", 0, 0x04030201u},
                 {"10.0.0.128", 0, 0x8000000Au},
                 {"0.0.0.0", 0, 0},
                 {"255.255.255.255", 0, 0xFFFFFFFFu},
                 {"256.1.1.1", -1, 0},
                 {"1.2.3", -1, 0},
                 {"", -1, 0},
                 {"1.2.3.4 ", -1, 0},
                 {"a.b.c.d", -1, 0}};
    for (const auto& c : cases) {
        uint32_t value = 0;
        EXPECT_EQ(IpStringToInt(value, c.text), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;  // unchanged (0) on failure
        EXPECT_EQ(CheckIpValid(c.text), c.result) << c.text;
        // The string overload returns the number itself, and 0xFFFFFFFF on failure, instead of a
        // status.
        EXPECT_EQ(IpStringToInt(std::string(c.text)), c.result == 0 ? c.value : 0xFFFFFFFFu) << c.text;
    }
    EXPECT_EQ(IpIntToString(0x04030201u), "1.2.3.4");
    std::string text;
    EXPECT_EQ(IpIntToString(text, 0x8000000Au), 0);
    EXPECT_EQ(text, "10.0.0.128");
}

TEST(AddressTest, PeerAndSocketNamesOfALoopbackConnection)
{
    loopback::Listener loopbackListener(1);
    ASSERT_TRUE(loopbackListener.IsOpen());
    const int listener = loopbackListener.Fd();

    std::string ip = "stale";
    uint16_t port = 1;
    ASSERT_EQ(GetSockName(ip, port, listener), 0);
    EXPECT_EQ(ip, "127.0.0.1");
    ASSERT_NE(port, 0);
    const uint16_t listenPort = port;

    const int client = loopback::Connect(listenPort);
    ASSERT_GE(client, 0);
    ASSERT_EQ(GetPeerName(ip, port, client), 0);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, listenPort);

    // Not connected: an errno and cleared outputs.
    EXPECT_EQ(GetPeerName(ip, port, listener), ENOTCONN);
    EXPECT_EQ(ip, "");
    EXPECT_EQ(port, 0);
    // A descriptor of -1 comes back as EBADF.
    EXPECT_EQ(GetSockName(ip, port, -1), EBADF);
    close(client);
}

TEST(PathTest, FolderAndFileParts)
{
    // Both '/' and '\\' separate, and the split is at the last separator. A leading separator is
    // not kept as the folder, so "/x" has folder "", and "dir/" has file "".
    const struct {
        const char* path;
        const char* folder;
        const char* file;
    } cases[] = {{"/data/x", "/data", "x"},   {"x", "", "x"},      {"/x", "", "x"}, {"a\\b", "a", "b"},
                 {"a/b\\c/d", "a/b\\c", "d"}, {"dir/", "dir", ""}, {"", "", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(PathFolder(c.path), c.folder) << c.path;
        EXPECT_EQ(PathFile(c.path), c.file) << c.path;
    }
}

using PathDirTest = quv_test::TempDirTest;

TEST_F(PathDirTest, CreateDirsBuildsEveryMissingLevel)
{
    // umask 022 makes the created mode 0755 the same on every host, and the old umask is restored
    // right after.
    mode_t old = umask(022);
    EXPECT_EQ(CreateDirs(dir_ + "/a/b/c"), 0);
    umask(old);
    EXPECT_TRUE(IsDir(dir_ + "/a/b/c"));
    uint32_t bits = 0;
    ASSERT_EQ(GetFileAccessBit(bits, dir_ + "/a/b"), 0);
    EXPECT_EQ(bits, 0755u);

    // A trailing '/' on levels that all exist, and an empty path, both succeed.
    EXPECT_EQ(CreateDirs(dir_ + "/a/b/c/"), 0);  // all exist already
    EXPECT_EQ(CreateDirs(""), 0);
}

TEST_F(PathDirTest, CreateDirsWorksOnRelativePaths)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    int ret = CreateDirs("rel/x");
    // The old directory is restored before any check, so a failure cannot leave later tests
    // running in the temporary directory.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(IsDir(dir_ + "/rel/x"));
}

TEST_F(PathDirTest, CreateDirsStopsAtAFileInTheWay)
{
    std::ofstream(dir_ + "/file") << "x";
    // A regular file in the middle of the path gives ENOTDIR, and the file is left as it was.
    EXPECT_EQ(CreateDirs(dir_ + "/file/sub"), ENOTDIR);
    EXPECT_TRUE(IsRegularFile(dir_ + "/file"));
}

TEST_F(PathDirTest, CreateDirsRefusesAPathTooLongForItsBuffer)
{
    // 1022 characters fit (with the appended '/' and the end byte); 1023 do not.
    std::string fits = dir_ + "/";
    while (fits.size() < 1022) {
        // A '/' every 200 characters keeps each name under 255 bytes, so only the total length
        // decides the result.
        fits += (fits.size() % 200 == 0) ? '/' : 'd';
    }
    std::string tooLong = fits + "e";
    EXPECT_EQ(CreateDirs(tooLong), ENAMETOOLONG);
    EXPECT_FALSE(IsDir(tooLong));
    EXPECT_EQ(CreateDirs(fits), 0);
    EXPECT_TRUE(IsDir(fits));
}

TEST_F(PathDirTest, FileModeQueriesFollowLinks)
{
    std::string file = dir_ + "/f";
    std::ofstream(file) << "x";
    // Set after creation so the expected bits do not depend on the umask.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

    uint32_t mode = 0, bits = 0;
    ASSERT_EQ(GetFileMode(mode, link), 0);
    EXPECT_TRUE(S_ISREG(mode));
    ASSERT_EQ(GetFileAccessBit(bits, link), 0);
    EXPECT_EQ(bits, 0640u);
    EXPECT_TRUE(IsRegularFile(link));
    EXPECT_FALSE(IsDir(link));
    EXPECT_TRUE(IsDir(dir_));
    EXPECT_FALSE(IsRegularFile(dir_));

    // Preset to 7 to show that a failing query leaves the output as it was.
    bits = 7;
    EXPECT_EQ(GetFileAccessBit(bits, dir_ + "/missing"), ENOENT);
    EXPECT_EQ(bits, 7u);
    EXPECT_FALSE(IsRegularFile(dir_ + "/missing"));
    EXPECT_FALSE(IsDir(dir_ + "/missing"));
}

}  // namespace
