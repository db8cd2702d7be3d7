// The transit cache: room-making, expiry and stalled downloads under an
// injected clock, lookups against the disk, and the safety of its directory.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "file_trans_cache.h"
#include "file_trans_cache_dir.h"
#include "temp_dir.h"

namespace {

using quv_test::ReadWholeFile;
using quv_test::WriteWholeFile;

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A cache over dir_/cache with the given limits; the agent clock, which the
// cache stamps its entries with, starts well after the cache's own
// construction stamps.
class FileTransCacheTest : public quv_test::TempDirTest {
protected:
    void SetUp() override
    {
        quv_test::TempDirTest::SetUp();
        cacheDir_ = PathOf("cache");
        SetAgentClock(&clock_);
        now_ = clock_.Now();
    }
    void TearDown() override
    {
        SetAgentClock(nullptr);
        quv_test::TempDirTest::TearDown();
    }

    void Configure(uint64_t maxSize, int expireSecond = 0)
    {
        std::string cfg = PathOf("config");
        WriteWholeFile(cfg, "cache_dir = " + cacheDir_ + "\ncache_max_size = " + std::to_string(maxSize) +
                                "\ncache_expire_second = " + std::to_string(expireSecond) + "\n");
        cache_.SetCfgFile(cfg);
        // Brings both pass stamps to the injected clock.
        cache_.DealAutoDelete(now_);
    }

    // A file of `size` bytes under the cache directory, registered and,
    // when asked, complete.
    std::string AddFile(const std::string& name, uint64_t size, bool complete)
    {
        std::string path = cacheDir_ + "/" + name;
        WriteWholeFile(path, std::string(size, 'x'));
        EXPECT_EQ(path, cache_.AddToCache(path, size, 1));
        if (complete) {
            cache_.SetCacheFileFinish(path, size);
        }
        return path;
    }

    // Whether the cache knows the path; *pComplete tells whether it is complete.
    bool Find(const std::string& path, bool* pComplete = nullptr)
    {
        std::string id;
        bool complete = false;
        uint32_t thread = 0;
        const bool bFound = cache_.GetFromCache(id, complete, thread, path);
        if (pComplete != nullptr) {
            *pComplete = complete;
        }
        return bFound;
    }

    void Advance(time_t seconds)
    {
        now_ += seconds;
        clock_.Advance(seconds);
    }

    CFakeClock clock_{time(nullptr) + 100000};
    CFileTransCache cache_;
    std::string cacheDir_;
    time_t now_ = 0;
};

TEST_F(FileTransCacheTest, StartUpEmptiesItsOwnDirectoryAndMakesItPrivate)
{
    ASSERT_EQ(0, mkdir(cacheDir_.c_str(), 0777));
    WriteWholeFile(cacheDir_ + "/.quv_cache_dir", "");
    ASSERT_EQ(0, mkdir((cacheDir_ + "/sub").c_str(), 0755));
    WriteWholeFile(cacheDir_ + "/sub/old", "old");
    WriteWholeFile(cacheDir_ + "/old", "old");
    // A link inside must be removed, never followed.
    ASSERT_EQ(0, mkdir(PathOf("outside").c_str(), 0755));
    WriteWholeFile(PathOf("outside/keep"), "keep");
    ASSERT_EQ(0, symlink(PathOf("outside").c_str(), (cacheDir_ + "/link").c_str()));

    Configure(1000);

    EXPECT_FALSE(Exists(cacheDir_ + "/sub"));
    EXPECT_FALSE(Exists(cacheDir_ + "/old"));
    EXPECT_FALSE(Exists(cacheDir_ + "/link"));
    EXPECT_EQ("keep", ReadWholeFile(PathOf("outside/keep")));
    struct stat st;
    ASSERT_EQ(0, stat(cacheDir_.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(cacheDir_ + "/", cache_.GetCacheDir());
}

// A directory with files and without the agent's marker is someone else's:
// nothing in it is touched and the cache stays off, also after a reload.
TEST_F(FileTransCacheTest, SomeoneElsesDirectoryIsNeitherEmptiedNorUsed)
{
    ASSERT_EQ(0, mkdir(cacheDir_.c_str(), 0755));
    WriteWholeFile(cacheDir_ + "/theirs", "theirs");
    Configure(1000);
    EXPECT_EQ("theirs", ReadWholeFile(cacheDir_ + "/theirs"));
    struct stat st;
    ASSERT_EQ(0, stat(cacheDir_.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_EQ("", cache_.GetCacheDir());
    EXPECT_FALSE(cache_.IsUnderCacheDir(cacheDir_ + "/file"));
    cache_.ReloadCfg();
    EXPECT_EQ("", cache_.GetCacheDir());
}

TEST_F(FileTransCacheTest, EmptyValueNamesNoDirectory)
{
    std::string cfg = PathOf("config");
    WriteWholeFile(cfg, "cache_dir =\n");
    cache_.SetCfgFile(cfg);
    EXPECT_EQ("", cache_.GetCacheDir());
    EXPECT_FALSE(cache_.IsUnderCacheDir("/data/quv_cache/file"));
}

TEST_F(FileTransCacheTest, MissingDirectoryIsCreatedPrivateAndLaterLoadsEmptyNothing)
{
    cacheDir_ = PathOf("a/b/cache");
    Configure(1000);
    struct stat st;
    ASSERT_EQ(0, stat(cacheDir_.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);

    std::string path = AddFile("kept", 10, true);
    cache_.ReloadCfg();
    EXPECT_TRUE(Exists(path));
}

TEST_F(FileTransCacheTest, RoomIsMadeFromLeastRecentlyUsedCompleteEntries)
{
    Configure(100);
    std::string older = AddFile("forty", 40, true);
    Advance(5);
    std::string newer = AddFile("fifty", 50, true);
    Advance(5);

    EXPECT_EQ(cacheDir_ + "/thirty", cache_.AddToCache(cacheDir_ + "/thirty", 30, 2));

    EXPECT_FALSE(Exists(older));
    EXPECT_TRUE(Exists(newer));
    EXPECT_EQ(80u, cache_.GetCacheNowSize());
    EXPECT_EQ(2u, cache_.GetEntryCount());
}

TEST_F(FileTransCacheTest, FileLargerThanTheCacheIsRefusedAfterEvictingCompleteOnes)
{
    Configure(100);
    std::string complete = AddFile("complete", 30, true);
    std::string arriving = AddFile("arriving", 20, false);

    EXPECT_EQ("", cache_.AddToCache(cacheDir_ + "/huge", 200, 1));

    EXPECT_FALSE(Exists(complete));
    EXPECT_TRUE(Exists(arriving));
    EXPECT_EQ(20u, cache_.GetCacheNowSize());
    EXPECT_EQ(1u, cache_.GetEntryCount());
}

TEST_F(FileTransCacheTest, ArrivingFilesAreNeverEvictedToMakeRoom)
{
    Configure(100);
    std::string a = AddFile("a", 60, false);
    std::string b = AddFile("b", 40, false);

    EXPECT_EQ("", cache_.AddToCache(cacheDir_ + "/c", 1, 1));
    EXPECT_TRUE(Exists(a));
    EXPECT_TRUE(Exists(b));
    EXPECT_EQ(100u, cache_.GetCacheNowSize());
}

TEST_F(FileTransCacheTest, AddingAKnownPathReplacesItsEntry)
{
    Configure(100);
    std::string path = AddFile("same", 40, true);
    EXPECT_EQ(path, cache_.AddToCache(path, 70, 3));
    EXPECT_EQ(70u, cache_.GetCacheNowSize());
    EXPECT_EQ(1u, cache_.GetEntryCount());

    std::string id;
    bool complete = true;
    uint32_t thread = 0;
    ASSERT_TRUE(cache_.GetFromCache(id, complete, thread, path));
    EXPECT_FALSE(complete);
    EXPECT_EQ(3u, thread);
}

TEST_F(FileTransCacheTest, LookupsCheckCompleteFilesAgainstTheDisk)
{
    Configure(1000);
    std::string truncated = AddFile("truncated", 10, true);
    WriteWholeFile(truncated, "short");
    std::string missing = AddFile("missing", 10, true);
    ASSERT_EQ(0, unlink(missing.c_str()));
    // An arriving file is not looked at on disk.
    std::string arriving = cacheDir_ + "/arriving";
    ASSERT_EQ(arriving, cache_.AddToCache(arriving, 10, 4));

    std::string id = "unchanged";
    bool complete = true;
    uint32_t thread = 9;
    EXPECT_FALSE(cache_.GetFromCache(id, complete, thread, truncated));
    EXPECT_FALSE(Exists(truncated));
    EXPECT_FALSE(cache_.GetFromCache(id, complete, thread, missing));
    EXPECT_EQ("unchanged", id);
    EXPECT_EQ(9u, thread);

    ASSERT_TRUE(cache_.GetFromCache(id, complete, thread, arriving));
    EXPECT_EQ(arriving, id);
    EXPECT_FALSE(complete);
    EXPECT_EQ(4u, thread);
    EXPECT_EQ(10u, cache_.GetCacheNowSize());
}

// The file that arrived is shorter than announced: the entry holds what was
// written, so the delivered file is not taken for a changed one.
TEST_F(FileTransCacheTest, CompletionRecordsTheWrittenSize)
{
    Configure(1000);
    std::string path = cacheDir_ + "/delivered";
    ASSERT_EQ(path, cache_.AddToCache(path, 100, 1));
    WriteWholeFile(path, std::string(60, 'y'));
    cache_.SetCacheFileFinish(path, 60);

    std::string id;
    bool complete = false;
    uint32_t thread = 0;
    EXPECT_TRUE(cache_.GetFromCache(id, complete, thread, path));
    EXPECT_TRUE(complete);
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(60u, cache_.GetCacheNowSize());
}

TEST_F(FileTransCacheTest, UnknownIdsChangeNothing)
{
    Configure(1000);
    std::string path = AddFile("known", 10, false);
    cache_.SetCacheFileFinish(cacheDir_ + "/unknown", 99);
    cache_.UpdateCacheAccessTime(cacheDir_ + "/unknown");
    cache_.UpdateCacheAccessTime("");
    EXPECT_EQ(10u, cache_.GetCacheNowSize());
    EXPECT_EQ(1u, cache_.GetEntryCount());
}

// A download in flight is never removed, however long it stalls; an
// incomplete entry whose download ended goes after 120 s untouched, and the
// file standing at its path is not its own, so it stays.
TEST_F(FileTransCacheTest, StalledEntriesGoUnlessTheirDownloadIsInFlight)
{
    Configure(1000, 200);
    std::string stalled = AddFile("stalled", 10, false);
    std::string touched = AddFile("touched", 10, false);
    std::string inFlight = AddFile("in_flight", 10, false);
    std::string complete = AddFile("complete", 10, true);
    cache_.SetDownloading(stalled, false);
    cache_.SetDownloading(touched, false);

    for (int i = 0; i < 4; ++i) {
        Advance(61);
        if (i % 2 == 1) {
            cache_.UpdateCacheAccessTime(touched);
        }
        cache_.DealAutoDelete(now_);
    }
    EXPECT_FALSE(Find(stalled));
    EXPECT_TRUE(Exists(stalled)) << "an incomplete entry's path holds nothing of its download";
    EXPECT_TRUE(Find(touched));
    EXPECT_TRUE(Find(inFlight));

    Advance(1800);  // the idle pass too leaves the download in flight alone
    cache_.DealAutoDelete(now_);
    bool bComplete = true;
    EXPECT_TRUE(Find(inFlight, &bComplete));
    EXPECT_FALSE(bComplete);
    EXPECT_FALSE(Exists(complete));
    EXPECT_EQ(1u, cache_.GetEntryCount());
}

// A complete entry that source works serve stays, with its file, through
// the passes that would remove it, until the last of their holds is given
// back; then it goes like any other.
enum class RemovingPass { ROOM_FOR_A_NEW_FILE, IDLE };

struct HeldEntryRow {
    const char* pszName;
    uint64_t nMaxSize;
    int nExpireSecond;
    RemovingPass pass;  // that would remove the held 60-byte entry
};

void PrintTo(const HeldEntryRow& row, std::ostream* pOut)
{
    *pOut << row.pszName;
}

const HeldEntryRow kHeldEntryRows[] = {
    {"room_for_a_new_file", 100, 0, RemovingPass::ROOM_FOR_A_NEW_FILE},
    {"idle_for_the_expire_time", 1000, 600, RemovingPass::IDLE},
};

class FileTransCacheHoldTest : public FileTransCacheTest, public ::testing::WithParamInterface<HeldEntryRow> {
protected:
    void RunPass(int nTry)
    {
        if (GetParam().pass == RemovingPass::ROOM_FOR_A_NEW_FILE) {
            cache_.AddToCache(cacheDir_ + "/new" + std::to_string(nTry), 60, 1);
        } else {
            Advance(1800);
            cache_.DealAutoDelete(now_);
        }
    }
};

TEST_P(FileTransCacheHoldTest, AnEntryBeingServedIsKeptWithItsFileUntilItsLastHoldGoes)
{
    const HeldEntryRow& row = GetParam();
    Configure(row.nMaxSize, row.nExpireSecond);
    const std::string served = AddFile("served", 60, true);
    std::shared_ptr<const CTransitCacheHold> first = CTransitCacheHold::Take(cache_, served);
    std::shared_ptr<const CTransitCacheHold> second = CTransitCacheHold::Take(cache_, served);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);

    RunPass(1);
    EXPECT_TRUE(Find(served));
    EXPECT_TRUE(Exists(served));
    first.reset();
    RunPass(2);
    EXPECT_TRUE(Find(served)) << "one hold is still there";

    second.reset();
    RunPass(3);
    EXPECT_FALSE(Find(served));
    EXPECT_FALSE(Exists(served));
}

INSTANTIATE_TEST_SUITE_P(Rows, FileTransCacheHoldTest, ::testing::ValuesIn(kHeldEntryRows),
                         [](const ::testing::TestParamInfo<HeldEntryRow>& row) { return row.param.pszName; });

// Only a complete entry can be held, and a hold given back after its entry
// was replaced leaves the hold on the new entry of the path in place.
TEST_F(FileTransCacheTest, AHoldGivesBackOnlyItsOwnEntry)
{
    Configure(100);
    EXPECT_EQ(nullptr, CTransitCacheHold::Take(cache_, cacheDir_ + "/unknown"));
    const std::string path = AddFile("path", 60, false);
    EXPECT_EQ(nullptr, CTransitCacheHold::Take(cache_, path));
    cache_.SetCacheFileFinish(path, 60);
    std::shared_ptr<const CTransitCacheHold> old = CTransitCacheHold::Take(cache_, path);
    ASSERT_NE(nullptr, old);

    ASSERT_EQ(path, cache_.AddToCache(path, 60, 2));  // replaced by a new download
    cache_.SetCacheFileFinish(path, 60);
    std::shared_ptr<const CTransitCacheHold> current = CTransitCacheHold::Take(cache_, path);
    ASSERT_NE(nullptr, current);
    old.reset();
    EXPECT_EQ("", cache_.AddToCache(cacheDir_ + "/new", 60, 1)) << "the new entry lost its hold";
    EXPECT_TRUE(Exists(path));
    current.reset();
    EXPECT_EQ(cacheDir_ + "/new", cache_.AddToCache(cacheDir_ + "/new", 60, 1));
    EXPECT_FALSE(Exists(path));
}

// Entries added before a reload moved the directory still take their files
// with them when they go.
TEST_F(FileTransCacheTest, EntriesOfTheDirectoryBeforeAReloadAreUnlinkedWhenDropped)
{
    Configure(100);
    std::string old = AddFile("old", 60, true);
    const std::string strNewDir = PathOf("moved");
    ASSERT_EQ(0, mkdir(strNewDir.c_str(), 0700));
    WriteWholeFile(PathOf("config"), "cache_dir = " + strNewDir + "\ncache_max_size = 100\n");
    cache_.ReloadCfg();
    EXPECT_EQ(strNewDir + "/", cache_.GetCacheDir());
    EXPECT_EQ(strNewDir + "/new", cache_.AddToCache(strNewDir + "/new", 60, 1));
    EXPECT_FALSE(Exists(old));
}

TEST_F(FileTransCacheTest, IdleEntriesExpireAtTheHalfHourlyPass)
{
    Configure(1000, 600);
    std::string idle = AddFile("idle", 10, true);
    std::string used = AddFile("used", 10, true);

    Advance(1700);
    cache_.UpdateCacheAccessTime(used);
    cache_.DealAutoDelete(now_);
    EXPECT_TRUE(Exists(idle)) << "the idle pass is not due yet";

    Advance(101);
    cache_.DealAutoDelete(now_);
    EXPECT_FALSE(Exists(idle));
    EXPECT_TRUE(Exists(used));
    EXPECT_EQ(10u, cache_.GetCacheNowSize());
}

// The agent core sleeps until the cache's next pass, not a second longer.
TEST_F(FileTransCacheTest, TheNextPassIsTheNearestOfBoth)
{
    Configure(1000);
    EXPECT_EQ(60000, cache_.MilliSecondsToNextPass(now_ * 1000));  // stalled downloads
    EXPECT_EQ(500, cache_.MilliSecondsToNextPass(now_ * 1000 + 59500));
    Advance(61);
    cache_.DealAutoDelete(now_);  // a second late: the stalled pass counts from here
    for (int i = 0; i < 28; ++i) {
        Advance(60);
        cache_.DealAutoDelete(now_);
    }
    EXPECT_EQ(59000, cache_.MilliSecondsToNextPass(now_ * 1000));  // the idle pass, at its half hour
    Advance(59);
    EXPECT_EQ(0, cache_.MilliSecondsToNextPass(now_ * 1000));
}

TEST_F(FileTransCacheTest, FilesOutsideTheDirectoryAreNeverUnlinked)
{
    Configure(1000);
    std::string outside = PathOf("outside_file");
    WriteWholeFile(outside, "0123456789");
    ASSERT_EQ(outside, cache_.AddToCache(outside, 10, 1));
    cache_.SetCacheFileFinish(outside, 10);
    WriteWholeFile(outside, "changed");

    std::string id;
    bool complete = false;
    uint32_t thread = 0;
    EXPECT_FALSE(cache_.GetFromCache(id, complete, thread, outside));
    EXPECT_EQ("changed", ReadWholeFile(outside));
    EXPECT_EQ(0u, cache_.GetEntryCount());

    EXPECT_FALSE(cache_.IsUnderCacheDir(cacheDir_ + "/../outside_file"));
    EXPECT_FALSE(cache_.IsUnderCacheDir(cacheDir_));
    EXPECT_TRUE(cache_.IsUnderCacheDir(cacheDir_ + "//x"));
    // A backslash is part of a name: the first lies beside the directory.
    EXPECT_FALSE(cache_.IsUnderCacheDir(cacheDir_ + "\\x"));
    EXPECT_TRUE(cache_.IsUnderCacheDir(cacheDir_ + "/a\\b"));
}

TEST(FileTransCacheDirTest, SystemDirectoriesAreRefusedInAnySpelling)
{
    quv_test::TempDir tmp("cache_dir_spelling");
    ASSERT_FALSE(tmp.Path().empty());
    ASSERT_EQ(0, symlink("/etc", tmp.File("etc_link").c_str()));
    struct Case {
        std::string configured;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"/", true},
        {"//", true},
        {"/./", true},
        {"/usr/../", true},
        {"/etc", true},
        {"/etc/", true},
        {"/usr/../etc//", true},
        {tmp.File("etc_link"), true},
        {"/data/quv_cache/", false},
        {tmp.File("cache"), false},
        {"/no_such_dir/x/../y", true},  // cannot be resolved
    };
    for (const Case& c : cases) {
        std::string resolved = file_cache_dir::ResolvePath(c.configured);
        EXPECT_EQ(c.refused, file_cache_dir::IsRefusedCacheDir(resolved))
            << c.configured << " resolved to " << resolved;
    }
}

}  // namespace
