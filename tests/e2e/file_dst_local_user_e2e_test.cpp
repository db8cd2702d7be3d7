// A download with flag 0x8000 writes only where the user "daemon" may
// write, whatever daemon does to the path meanwhile: a real process running
// as daemon swaps the folders of the path while the agent works, and the
// create answers 339 or 340 when daemon cannot reach the destination at all.
// The tests run as root, and skip where they cannot take daemon's identity.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "file_dst_e2e_support.h"
#include "poll_until.h"

namespace {

const size_t kBlockSize = 4096;

std::set<std::string> EntriesOf(const std::string& strFolder)
{
    std::set<std::string> entries;
    DIR* pDir = opendir(strFolder.c_str());
    if (pDir == nullptr) {
        return entries;
    }
    while (const struct dirent* pEntry = readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        if (strName != "." && strName != "..") {
            entries.insert(strName);
        }
    }
    closedir(pDir);
    return entries;
}

bool ExchangePaths(const char* pszA, const char* pszB)
{
    return syscall(SYS_renameat2, AT_FDCWD, pszA, AT_FDCWD, pszB, RENAME_EXCHANGE) == 0;
}

// Pauses of every length from none to a few blocks' writing, so that the
// path changes both within a step of the agent's and between its steps; an
// odd count of them, so that each length is spent in both of its states.
void PauseAfter(uint64_t nExchange)
{
    static const long kPauseNs[] = {0, 0, 20000, 100000, 400000, 1000000, 2000000};
    const struct timespec pause = {0, kPauseNs[nExchange % (sizeof(kPauseNs) / sizeof(kPauseNs[0]))]};
    nanosleep(&pause, nullptr);
}

// A process of the user daemon that exchanges two entries of a folder of
// its own (renameat2 with RENAME_EXCHANGE) again and again, until the test
// tells it to hold them still, as they were made or exchanged, and later to
// go on; it stops when the test closes its end.
class CDaemonSwapper {
public:
    enum class Held { AS_MADE, EXCHANGED };

    CDaemonSwapper(const std::string& strA, const std::string& strB, uid_t nUid, gid_t nGid)
    {
        int word[2];
        int ack[2];
        if (pipe2(word, O_CLOEXEC) != 0) {
            return;
        }
        if (pipe2(ack, O_CLOEXEC) != 0) {
            close(word[0]);
            close(word[1]);
            return;
        }
        const char* pszA = strA.c_str();
        const char* pszB = strB.c_str();
        m_pid = fork();
        if (m_pid == 0) {
            // Only system calls here: the test process runs threads.
            close(word[1]);
            close(ack[0]);
            if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, nGid) != 0 ||
                syscall(SYS_setuid, nUid) != 0 || fcntl(word[0], F_SETFL, O_NONBLOCK) != 0) {
                _exit(2);
            }
            Swap(word[0], ack[1], pszA, pszB);
        }
        close(word[0]);
        close(ack[1]);
        m_nWordFd = word[1];
        m_nAckFd = ack[0];
    }
    ~CDaemonSwapper() { Stop(); }

    bool Running() const { return m_pid > 0; }
    // Returns once the entries stand as asked and the exchanges have stopped.
    bool Hold(Held held) { return Tell(held == Held::AS_MADE ? 'm' : 'x') && AwaitHeld(); }
    bool GoOn() { return Tell('g'); }
    void Stop()
    {
        if (m_pid > 0) {
            close(m_nWordFd);
            close(m_nAckFd);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    // The words: 'g' go on exchanging; 'm' or 'x' stop with the entries as
    // made or exchanged, and answer whether they stand so; the end: stop.
    [[noreturn]] static void Swap(int nWordFd, int nAckFd, const char* pszA, const char* pszB)
    {
        bool bExchanged = false;
        bool bGoing = true;
        for (uint64_t nExchange = 0;;) {
            char c = 0;
            const ssize_t n = read(nWordFd, &c, 1);
            if (n == 0) {
                _exit(0);
            }
            if (n == 1 && c == 'g') {
                bGoing = true;
            } else if (n == 1) {
                bGoing = false;
                const bool bWanted = c == 'x';
                if (bWanted != bExchanged && ExchangePaths(pszA, pszB)) {
                    bExchanged = bWanted;
                }
                const char held = bWanted == bExchanged ? '1' : '0';
                if (write(nAckFd, &held, 1) != 1) {
                    _exit(3);
                }
            } else if (bGoing) {
                if (ExchangePaths(pszA, pszB)) {
                    bExchanged = !bExchanged;
                }
                PauseAfter(nExchange++);
            } else {
                struct pollfd word = {nWordFd, POLLIN, 0};
                poll(&word, 1, -1);
            }
        }
    }
    bool Tell(char c) { return m_pid > 0 && write(m_nWordFd, &c, 1) == 1; }
    bool AwaitHeld()
    {
        struct pollfd ack = {m_nAckFd, POLLIN, 0};
        char held = 0;
        return poll(&ack, 1, kWaitMs) == 1 && read(m_nAckFd, &held, 1) == 1 && held == '1';
    }

    pid_t m_pid = -1;
    int m_nWordFd = -1;
    int m_nAckFd = -1;
};

class DstLocalUserTest : public FileDstE2ETest {
protected:
    void SetUp() override
    {
        FileDstE2ETest::SetUp();
        struct passwd* pw = getpwnam("daemon");
        if (geteuid() != 0 || pw == nullptr) {
            GTEST_SKIP() << "needs root and a user daemon";
        }
        m_nUid = pw->pw_uid;
        m_nGid = pw->pw_gid;
        m_config["file_trans_client_get_size_per_req"] = std::to_string(kBlockSize);
        m_config["file_trans_client_enable_auto_adjust_speed"] = "0";
        // daemon may pass through to the folders of the tests.
        ASSERT_EQ(0, chmod(m_agent.Root().c_str(), 0755));
        ASSERT_EQ(0, chmod(m_strDstDir.c_str(), 0755));
    }

    // A folder (or file) under the destination folder, made with this owner
    // and mode whatever the umask.
    std::string Make(const std::string& strName, mode_t mode, uid_t nUid, gid_t nGid, const char* pszContent = nullptr)
    {
        const std::string strPath = m_strDstDir + "/" + strName;
        if (pszContent == nullptr) {
            EXPECT_EQ(0, mkdir(strPath.c_str(), mode));
        } else {
            WriteFileAt(strPath, pszContent);
        }
        EXPECT_EQ(0, chown(strPath.c_str(), nUid, nGid));
        EXPECT_EQ(0, chmod(strPath.c_str(), mode));
        return strPath;
    }
    static void WriteFileAt(const std::string& strPath, const std::string& strContent)
    {
        std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
        out << strContent;
    }

    uid_t m_nUid = 0;
    gid_t m_nGid = 0;
};

// What the entries of H do while one work runs: held still (as made for its
// create, then as asked for its transfer), or exchanged without pause.
struct SwapPhase {
    bool bHeld;
    CDaemonSwapper::Held atCreate;
    CDaemonSwapper::Held atTransfer;
    int nCreateRet;  // -1: 0 or 339, as the exchanges fall
    int nResult;     // -1: 0 or 320, as the exchanges fall
};

const SwapPhase kExchanging = {false, CDaemonSwapper::Held::AS_MADE, CDaemonSwapper::Held::AS_MADE, -1, -1};

// One round of works: the held works make each decision happen whatever the
// machine's pace (a write through daemon's folder, the create's refusal of
// root's file, the first block's refusal of root's folder); the others meet
// the exchanges wherever they fall.
const SwapPhase kSwapRound[] = {
    {true, CDaemonSwapper::Held::AS_MADE, CDaemonSwapper::Held::AS_MADE, 0, 0},
    {true, CDaemonSwapper::Held::EXCHANGED, CDaemonSwapper::Held::EXCHANGED, 339, 0},
    {true, CDaemonSwapper::Held::AS_MADE, CDaemonSwapper::Held::EXCHANGED, 0, 320},
    kExchanging,
    kExchanging,
    kExchanging,
    kExchanging,
    kExchanging,
};

// daemon owns H, holding its folder H/d with its file H/d/t.bin and a link
// H/alt to the root folder V, which holds root's V/t.bin. Works with 0x8000
// to H/d/t.bin run one after another while daemon exchanges H/d and H/alt:
// each ends with 0 having written daemon's folder's t.bin (daemon's, its
// mode kept), or is refused (339 at the create, 320 at the first block) when
// the path led to V; V/t.bin stays root's, byte for byte, and no file is
// left behind in either folder.
TEST_F(DstLocalUserTest, ADaemonSwappingFoldersNeverRedirectsTheWrites)
{
    const std::string strH = Make("h", 0755, m_nUid, m_nGid);
    const std::string strV = Make("v", 0755, 0, 0);
    const std::string strRootsFile = Make("v/t.bin", 0644, 0, 0, "root's own");
    const std::string strD = Make("h/d", 0755, m_nUid, m_nGid);
    Make("h/d/t.bin", 0644, m_nUid, m_nGid, "daemon's old");
    ASSERT_EQ(0, symlink(strV.c_str(), (strH + "/alt").c_str()));
    ASSERT_EQ(0, lchown((strH + "/alt").c_str(), m_nUid, m_nGid));
    // daemon's folder wherever the exchanges put it
    const int nDaemonsFolderFd = open(strD.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(nDaemonsFolderFd, 0);
    const std::string strDaemonsFolder = "/proc/self/fd/" + std::to_string(nDaemonsFolderFd);
    StartConnected();

    const uint32_t kWorks = 200;
    const size_t kRound = sizeof(kSwapRound) / sizeof(kSwapRound[0]);
    std::string strLastWritten = "daemon's old";
    CDaemonSwapper swapper(strH + "/d", strH + "/alt", m_nUid, m_nGid);
    ASSERT_TRUE(swapper.Running());
    for (uint32_t nWorkId = 1; nWorkId <= kWorks; ++nWorkId) {
        const SwapPhase& phase = kSwapRound[nWorkId % kRound];
        const std::string strContent = RandomContent(3 * kBlockSize + 100, nWorkId);
        m_peer.SetFile(strContent);
        DstCreateOptions o = Options(nWorkId, "h/d/t.bin");
        o.nFlag = 0x8000;
        ASSERT_TRUE(!phase.bHeld || swapper.Hold(phase.atCreate)) << "work " << nWorkId;
        ASSERT_TRUE(SendCreate(o));
        DstReport report;
        ASSERT_TRUE(WaitCreateReply(nWorkId, report));
        if (phase.nCreateRet != -1) {
            EXPECT_EQ(phase.nCreateRet, report.nRet) << "work " << nWorkId;
        }
        if (report.nRet == 0) {
            ASSERT_TRUE(!phase.bHeld || swapper.Hold(phase.atTransfer)) << "work " << nWorkId;
            ASSERT_TRUE(SendSetAction(nWorkId));
            ASSERT_TRUE(WaitResult(nWorkId, report));
            DstReport deleted;  // a finished work counts against the limit of works until it is deleted
            ASSERT_TRUE(SendDelete(nWorkId));
            ASSERT_TRUE(WaitDeleteReply(nWorkId, deleted));
            if (phase.nResult != -1) {
                EXPECT_EQ(phase.nResult, report.nRet) << "work " << nWorkId;
            } else if (report.nRet != 0) {
                EXPECT_EQ(320, report.nRet) << "work " << nWorkId;  // the folder opened was root's
            }
            if (report.nRet == 0) {
                strLastWritten = strContent;
            }
        } else {
            EXPECT_EQ(339, report.nRet) << "work " << nWorkId;  // the path led to root's file
        }
        ASSERT_TRUE(ReadWholeFile(strDaemonsFolder + "/t.bin") == strLastWritten) << "work " << nWorkId;
        ASSERT_TRUE(ReadWholeFile(strRootsFile) == "root's own") << "root's file was written, work " << nWorkId;
        ASSERT_TRUE(!phase.bHeld || swapper.GoOn());
    }
    ASSERT_TRUE(swapper.Hold(CDaemonSwapper::Held::AS_MADE));
    swapper.Stop();
    close(nDaemonsFolderFd);

    struct stat st;
    ASSERT_EQ(0, lstat(strRootsFile.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0644u, st.st_mode & 07777u);
    EXPECT_EQ(std::set<std::string>{"t.bin"}, EntriesOf(strV));

    const std::string strDaemonsFile = strD + "/t.bin";
    ASSERT_EQ(0, lstat(strDaemonsFile.c_str(), &st));
    EXPECT_EQ(m_nUid, st.st_uid);
    EXPECT_EQ(m_nGid, st.st_gid);
    EXPECT_EQ(0644u, st.st_mode & 07777u);
    EXPECT_EQ(std::set<std::string>{"t.bin"}, EntriesOf(strD));
    EXPECT_EQ((std::set<std::string>{"alt", "d"}), EntriesOf(strH));
}

// Where daemon cannot search a folder of the path it reaches neither the
// file nor the folder, whatever their own modes: the create answers 339 for
// an existing file, 340 for a new one, and nothing is written. The same
// entries behind a folder daemon may search are written.
struct ReachRow {
    const char* pszName;
    mode_t nOuterMode;      // root's folder around the destination's folder (root's, 0777)
    bool bFileStandsThere;  // root's, mode 0666
    int nCreateRet;
};

void PrintTo(const ReachRow& row, std::ostream* pOut)
{
    *pOut << row.pszName;
}

const ReachRow kReachRows[] = {
    {"existing_file_behind_a_folder_daemon_may_not_search", 0700, true, 339},
    {"new_file_behind_a_folder_daemon_may_not_search", 0700, false, 340},
    {"existing_file_daemon_reaches", 0755, true, 0},
    {"new_file_daemon_reaches", 0755, false, 0},
    // Search permission is all daemon needs of a folder of the path.
    {"existing_file_behind_a_folder_daemon_may_only_search", 0711, true, 0},
    {"new_file_behind_a_folder_daemon_may_only_search", 0711, false, 0},
};

class DstReachTest : public DstLocalUserTest, public ::testing::WithParamInterface<ReachRow> {};

TEST_P(DstReachTest, TheCreateAnswersWhetherDaemonReachesTheDestination)
{
    const ReachRow& row = GetParam();
    Make("outer", row.nOuterMode, 0, 0);
    Make("outer/open", 0777, 0, 0);
    if (row.bFileStandsThere) {
        Make("outer/open/f.bin", 0666, 0, 0, "old");
    }
    StartConnected();
    const std::string strContent = RandomContent(2 * kBlockSize, 9);
    m_peer.SetFile(strContent);
    DstCreateOptions o = Options(31, "outer/open/f.bin");
    o.nFlag = 0x8000;
    ASSERT_TRUE(SendCreate(o));
    DstReport report;
    ASSERT_TRUE(WaitCreateReply(o.nWorkId, report));
    EXPECT_EQ(row.nCreateRet, report.nRet);
    if (row.nCreateRet != 0) {
        EXPECT_EQ(row.bFileStandsThere ? "old" : "", ReadWholeFile(o.strDstPath));
        EXPECT_EQ(row.bFileStandsThere ? std::set<std::string>{"f.bin"} : std::set<std::string>{},
                  EntriesOf(m_strDstDir + "/outer/open"));
        return;
    }
    ASSERT_TRUE(SendSetAction(o.nWorkId));
    ASSERT_TRUE(WaitResult(o.nWorkId, report));
    EXPECT_EQ(0, report.nRet);
    EXPECT_TRUE(ReadWholeFile(o.strDstPath) == strContent);
}

INSTANTIATE_TEST_SUITE_P(Rows, DstReachTest, ::testing::ValuesIn(kReachRows),
                         [](const ::testing::TestParamInfo<ReachRow>& row) { return row.param.pszName; });

// The folder is opened as daemon at the first block, not only checked at
// the create: a folder of the path that daemon may no longer search by then
// keeps the work out (320 at the first block), though every step after the
// open, made through the folder's descriptor, would pass.
class DstReachLostTest : public DstLocalUserTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DstReachLostTest, AFolderDaemonCanNoLongerReachIsNotWritten)
{
    const bool bFileStandsThere = GetParam();
    const std::string strOuter = Make("outer", 0755, 0, 0);
    Make("outer/open", 0777, 0, 0);
    if (bFileStandsThere) {
        Make("outer/open/f.bin", 0666, 0, 0, "old");
    }
    StartConnected();
    m_peer.SetFile(RandomContent(2 * kBlockSize, 10));
    DstCreateOptions o = Options(32, "outer/open/f.bin");
    o.nFlag = 0x8000;
    ASSERT_TRUE(SendCreate(o));
    DstReport report;
    ASSERT_TRUE(WaitCreateReply(o.nWorkId, report));
    ASSERT_EQ(0, report.nRet);
    ASSERT_EQ(0, chmod(strOuter.c_str(), 0700));
    ASSERT_TRUE(SendSetAction(o.nWorkId));
    ASSERT_TRUE(WaitResult(o.nWorkId, report));
    EXPECT_EQ(320, report.nRet);
    EXPECT_EQ(bFileStandsThere ? "old" : "", ReadWholeFile(o.strDstPath));
    EXPECT_EQ(bFileStandsThere ? std::set<std::string>{"f.bin"} : std::set<std::string>{},
              EntriesOf(strOuter + "/open"));
}

INSTANTIATE_TEST_SUITE_P(Rows, DstReachLostTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return row.param ? "existing_file" : "new_file";
                         });

// A destination folder moved away mid-transfer, and another put at its
// path, does not move the file: the work publishes into the folder it
// opened and checked (under its new name), and leaves the one now at the
// path as it found it. The rename as the agent (flag 0) and as daemon (a new
// file with 0x8000) alike.
class DstFolderMovedTest : public DstLocalUserTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DstFolderMovedTest, TheFileLandsInTheFolderThatWasChecked)
{
    const std::string strFolder = Make("d", 0777, 0, 0);
    const std::string strMoved = m_strDstDir + "/d_moved";
    StartConnected();
    const std::string strContent = RandomContent(6 * kBlockSize, 11);
    m_peer.SetFile(strContent);
    SourcePeerBehaviour held;
    held.lHoldAtPos = 2 * kBlockSize;
    m_peer.SetBehaviour(held);
    DstCreateOptions o = Options(33, "d/f.bin");
    o.nFlag = GetParam();
    ASSERT_TRUE(SendCreate(o));
    DstReport report;
    ASSERT_TRUE(WaitCreateReply(o.nWorkId, report));
    ASSERT_EQ(0, report.nRet);
    ASSERT_TRUE(SendSetAction(o.nWorkId));
    ASSERT_TRUE(m_peer.WaitHolding(kWaitMs));
    const std::string strPart = strFolder + "/.quv_part_33";
    ASSERT_TRUE(test_support::PollUntilFileSize(strPart, static_cast<off_t>(2 * kBlockSize), kWaitMs))
        << "the blocks before the held one were not written";
    ASSERT_EQ(0, rename(strFolder.c_str(), strMoved.c_str()));
    Make("d", 0777, 0, 0);
    m_peer.SetBehaviour(SourcePeerBehaviour());
    ASSERT_TRUE(WaitResult(o.nWorkId, report));
    EXPECT_EQ(0, report.nRet);
    EXPECT_EQ(std::set<std::string>{"f.bin"}, EntriesOf(strMoved));
    EXPECT_TRUE(ReadWholeFile(strMoved + "/f.bin") == strContent);
    EXPECT_EQ(std::set<std::string>{}, EntriesOf(strFolder));
}

INSTANTIATE_TEST_SUITE_P(Rows, DstFolderMovedTest, ::testing::Values(0u, 0x8000u),
                         [](const ::testing::TestParamInfo<uint32_t>& row) {
                             return row.param == 0 ? "as_the_agent" : "as_daemon";
                         });

// The destination's path splits at its last "/" only ("\" is a character of
// a name there); the name a file takes from its source ends at the source
// path's last "/" or "\". The create's check for daemon (0x8000) and the
// writes name the same entry of the same folder, and a name part that names
// no file ("..", ".", "") is refused without writing anywhere.
enum class InW { NOTHING, FOLDER_A, ROOTS_FILE_B };  // what w holds before the work

struct BackslashRow {
    const char* pszName;
    const char* pszDstName;  // under the destination folder; "w" is root's folder of mode nFolderMode
    const char* pszSrcFile;  // the source file, or the first source file of a create2
    bool bCreate2;
    mode_t nFolderMode;
    InW inW;  // FOLDER_A: root's folder "a", mode 0777; ROOTS_FILE_B: root's "b.bin", mode 0644
    uint32_t nFlag;
    int nCreateRet;
    int nResult;             // of a work the create accepted
    const char* pszWritten;  // the entry of w that receives the file; null: none
    int nOpenErrno = 0;      // a name part that names no file: refused at the open, with this errno
};

void PrintTo(const BackslashRow& row, std::ostream* pOut)
{
    *pOut << row.pszName;
}

const BackslashRow kBackslashRows[] = {
    {"daemon_creates_the_name_in_the_folder_it_may_write", "w/a\\b.bin", "/srv/s.bin", false, 0777, InW::NOTHING,
     0x8000, 0, 0, "a\\b.bin"},
    {"daemon_is_refused_where_it_may_not_write", "w/a\\b.bin", "/srv/s.bin", false, 0755, InW::FOLDER_A, 0x8000, 340, 0,
     nullptr},
    {"a_source_name_ends_at_its_last_backslash", "w", "/srv/a\\b.bin", false, 0755, InW::NOTHING, 0, 0, 0, "b.bin"},
    {"a_first_source_name_ends_at_its_last_backslash", "w", "/srv/a\\b.bin", true, 0755, InW::NOTHING, 0, 0, 0,
     "b.bin"},
    {"daemons_file_takes_the_name_part", "w", "/srv/a\\b.bin", false, 0777, InW::NOTHING, 0x8000, 0, 0, "b.bin"},
    {"daemons_check_looks_at_the_file_the_name_part_names", "w", "/srv/a\\b.bin", false, 0777, InW::ROOTS_FILE_B,
     0x8000, 339, 0, nullptr},
    {"daemons_check_looks_at_the_file_the_first_name_part_names", "w", "/srv/a\\b.bin", true, 0777, InW::ROOTS_FILE_B,
     0x8000, 339, 0, nullptr},
    {"a_name_part_of_dot_dot_is_refused", "w", "/srv/a\\..", false, 0777, InW::NOTHING, 0, 0, 320, nullptr, EISDIR},
    {"a_name_part_of_dot_is_refused", "w", "/srv/a\\.", false, 0777, InW::NOTHING, 0, 0, 320, nullptr, EISDIR},
    {"an_empty_name_part_is_refused", "w", "/srv/a\\", true, 0777, InW::NOTHING, 0, 0, 320, nullptr, ENOENT},
    // w/.. is the destination folder, root's 0755: not daemon's to write.
    {"daemons_dot_dot_is_checked_as_the_folder_it_names", "w", "/srv/a\\..", false, 0777, InW::NOTHING, 0x8000, 339, 0,
     nullptr},
};

class DstBackslashTest : public DstLocalUserTest, public ::testing::WithParamInterface<BackslashRow> {};

TEST_P(DstBackslashTest, TheFileNamedIsTheFileCheckedAndWritten)
{
    const BackslashRow& row = GetParam();
    const std::string strFolder = Make("w", row.nFolderMode, 0, 0);
    std::set<std::string> entries;
    if (row.inW == InW::FOLDER_A) {
        Make("w/a", 0777, 0, 0);
        entries.insert("a");
    } else if (row.inW == InW::ROOTS_FILE_B) {
        Make("w/b.bin", 0644, 0, 0, "root's own");
        entries.insert("b.bin");
    }
    StartConnected();
    const std::string strContent = RandomContent(2 * kBlockSize + 7, 12);
    m_peer.SetFile(strContent);
    DstCreateOptions o = Options(34, row.pszDstName);
    (row.bCreate2 ? o.strFirstSrcFile : o.strSrcFile) = row.pszSrcFile;
    o.nFlag = row.nFlag;
    ASSERT_TRUE(row.bCreate2 ? SendCreate2(o) : SendCreate(o));
    DstReport report;
    ASSERT_TRUE(WaitCreateReply(o.nWorkId, report));
    ASSERT_EQ(row.nCreateRet, report.nRet);
    if (row.nCreateRet == 0) {
        ASSERT_TRUE(SendSetAction(o.nWorkId));
        ASSERT_TRUE(WaitResult(o.nWorkId, report));
        EXPECT_EQ(row.nResult, report.nRet);
    }
    if (row.nOpenErrno != 0) {
        // Refused at the open, before a part file, not when the whole file
        // has come and only its rename fails.
        EXPECT_EQ(1u, m_agent.CountLog("(create or open dst file is error, work id: " + std::to_string(o.nWorkId) +
                                       ", errno: " + std::to_string(row.nOpenErrno) + ", "))
            << m_agent.Log();
    }
    if (row.pszWritten != nullptr) {
        entries.insert(row.pszWritten);
        const std::string strWritten = strFolder + "/" + row.pszWritten;
        EXPECT_TRUE(ReadWholeFile(strWritten) == strContent);
        struct stat st;
        ASSERT_EQ(0, lstat(strWritten.c_str(), &st));
        EXPECT_EQ(row.nFlag == 0 ? 0 : m_nUid, st.st_uid);
    }
    EXPECT_EQ(entries, EntriesOf(strFolder));
    EXPECT_EQ(std::set<std::string>{"w"}, EntriesOf(m_strDstDir));
    if (row.inW == InW::FOLDER_A) {
        EXPECT_EQ(std::set<std::string>{}, EntriesOf(strFolder + "/a"));
    } else if (row.inW == InW::ROOTS_FILE_B) {
        EXPECT_EQ("root's own", ReadWholeFile(strFolder + "/b.bin"));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DstBackslashTest, ::testing::ValuesIn(kBackslashRows),
                         [](const ::testing::TestParamInfo<BackslashRow>& row) { return row.param.pszName; });

}  // namespace
