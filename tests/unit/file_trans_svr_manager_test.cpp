// CTest label: threaded
// The source manager on its own, with a recording reporter in place of the
// agent core: what the core's de-duplication normally hides (a second
// registration of a live work id), a work that stays after a failed
// listener start, on an injected clock the listener's keep time and the
// 30 s a peer that reads nothing may hold its requests, and what goes on
// while a whole-file digest is held back.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn_parse.h"
#include "fake_clock.h"
#include "file_trans_svr_manager.h"
#include "file_trans_svr_read_thread.h"
#include "log.h"
#include "loopback.h"
#include "md5.h"
#include "poll_until.h"
#include "quv_body.h"
#include "scripted_file_peer.h"
#include "temp_dir.h"
#include "text_shape.h"
#include "work_reporter.h"

namespace {

// Decodes every packet the manager sends to the work server.
class CDecodingReporter final : public CWorkReporter {
public:
    struct Reply {
        int nChoiceId;
        int nRet;
        uint32_t nWorkId;
    };

    void SendEncodedToServer(const char* pData, uint32_t nLen) override
    {
        QuvPacket packet;
        size_t nUsed = 0;
        ASSERT_EQ(0, tovr_lib::ParseFromBuffer(packet, nUsed, pData, nLen));
        Reply reply = {static_cast<int>(packet.body->choiceId), -1, 0};
        if (packet.body->choiceId == Quv::rspWorkFileSrcCreateCid) {
            reply.nRet = packet.body->rspWorkFileSrcCreate->ret;
            reply.nWorkId = static_cast<uint32_t>(static_cast<int>(packet.body->rspWorkFileSrcCreate->workId));
        } else if (packet.body->choiceId == Quv::rspWorkFileSrcDeleteCid) {
            reply.nRet = packet.body->rspWorkFileSrcDelete->ret;
            reply.nWorkId = static_cast<uint32_t>(static_cast<int>(packet.body->rspWorkFileSrcDelete->workId));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecReplies.push_back(reply);
        m_cond.notify_all();
    }

    bool WaitCount(size_t nCount)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_vecReplies.size() >= nCount; });
    }
    Reply At(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecReplies.at(i);
    }
    // Waits until the replies so far satisfy bDone; a copy of them.
    template <class Pred>
    std::vector<Reply> WaitUntil(Pred bDone)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, std::chrono::milliseconds(test_support::kMachineWorkDeadlineMs),
                        [&] { return bDone(m_vecReplies); });
        return m_vecReplies;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Reply> m_vecReplies;
};

// A listener on loopback from strBeginPort down, and more settings.
void WriteManagerConfig(const std::string& strFile, const std::string& strBeginPort,
                        const std::string& strMoreConfig = "")
{
    quv_test::WriteWholeFile(strFile,
                             "file_trans_svr_bind_eth = 127.0.0.1\n"
                             "file_trans_svr_bind_ip = 127.0.0.1\n"
                             "file_trans_svr_begin_bind_port = " +
                                 strBeginPort + "\n" + strMoreConfig);
}

class FileTransSvrManagerTest : public quv_test::TempDirTest {
protected:
    void StartManager(const std::string& strBeginPort, const std::string& strMoreConfig = "")
    {
        WriteManagerConfig(PathOf("config"), strBeginPort, strMoreConfig);
        manager_.SetCfgFile(PathOf("config"));
        manager_.SetWorkReporter(&reporter_);
        ASSERT_EQ(0, manager_.Start());
    }

    int Register(uint32_t nWorkId, const std::string& strPath, int nAppend)
    {
        ReqWorkFileSrcCreate req;
        req.workId = static_cast<int>(nWorkId);
        req.srcFile.ReSet(strPath.data(), strPath.size());
        return manager_.CreateTransSvr(req, "", nAppend);
    }

    // One read thread serving work 1, a file of holes of nBigSize bytes, and
    // work 2, "a small file".
    void StartWithBigAndSmall(uint64_t nBigSize, uint16_t& nPort)
    {
        nPort = loopback::UnusedPort();
        StartManager(std::to_string(nPort), "file_trans_svr_max_file_read_thread = 1\n");
        quv_test::WriteWholeFile(PathOf("big"), "");
        ASSERT_EQ(0, truncate(PathOf("big").c_str(), static_cast<off_t>(nBigSize)));
        quv_test::WriteWholeFile(PathOf("small"), "a small file");
        ASSERT_EQ(0, Register(1, PathOf("big"), 0));
        ASSERT_EQ(0, Register(2, PathOf("small"), 0));
    }

    static constexpr uint64_t kPeerSendLimit = CFileTransSvrManager::PEER_SEND_QUEUE_LIMIT;
    CDecodingReporter reporter_;
    CFileTransSvrManager manager_;
};

// While it lives, the process's log lines down to DEBUG go to a file, where
// a test counts what the manager has done that no reply shows.
class CLogCapture {
public:
    explicit CLogCapture(const std::string& strBase) : m_strFile(strBase + ".log")
    {
        tovr_lib::LogFile(strBase);
        tovr_lib::LogLevel(tovr_lib::LOG_LEVEL_DEBUG);
    }
    ~CLogCapture()
    {
        tovr_lib::LogLevel(tovr_lib::LOG_LEVEL_INFO);
        tovr_lib::LogFile("");
    }
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    size_t Count(const std::string& strText) const { return CountOf(quv_test::ReadWholeFile(m_strFile), strText); }

private:
    const std::string m_strFile;
};

// Whether a connection to 127.0.0.1:nPort is accepted within a second.
bool Accepts(uint16_t nPort)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr = loopback::Address(nPort);
    bool bAccepted = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (!bAccepted && errno == EINPROGRESS) {
        pollfd pfd = {fd, POLLOUT, 0};
        int nError = 0;
        socklen_t nLen = sizeof(nError);
        bAccepted =
            poll(&pfd, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &nLen) == 0 && nError == 0;
    }
    close(fd);
    return bAccepted;
}

// The manager on a clock of the test's, which moves only when told; the
// manager sleeps in between and is woken to look at it.
class FileTransSvrManagerClockTest : public FileTransSvrManagerTest {
protected:
    void SetUp() override
    {
        FileTransSvrManagerTest::SetUp();
        SetAgentClock(&clock_);
    }
    void TearDown() override
    {
        manager_.Stop();
        SetAgentClock(nullptr);
        FileTransSvrManagerTest::TearDown();
    }

    // Moves the clock and returns once the manager has looked at its timers
    // at the new time: the second of two requests is handled after the
    // timers that followed the first.
    void Advance(int64_t nSeconds)
    {
        clock_.Advance(nSeconds);
        manager_.Wake();
        for (int i = 0; i < 2; ++i) {
            ReqWorkFileSrcDelete del;
            del.workId = static_cast<int>(1000 + nReplies_);
            ASSERT_EQ(0, manager_.DeleteTransSvr(del, 0));
            ASSERT_TRUE(reporter_.WaitCount(++nReplies_));
        }
    }

    CFakeClock clock_;
    size_t nReplies_ = 0;
};

TEST_F(FileTransSvrManagerTest, ALiveWorkIdIsRefused323)
{
    StartManager(std::to_string(loopback::UnusedPort()));
    quv_test::WriteWholeFile(PathOf("src"), "data");
    EXPECT_EQ(0, Register(1, PathOf("src"), 7));
    EXPECT_EQ(0, Register(1, PathOf("src"), 8));
    ASSERT_TRUE(reporter_.WaitCount(2));
    EXPECT_EQ(0, reporter_.At(0).nRet);
    EXPECT_EQ(323, reporter_.At(1).nRet);
    EXPECT_EQ(1u, reporter_.At(1).nWorkId);
}

TEST_F(FileTransSvrManagerTest, AWorkStaysAfterAFailedListenerStart)
{
    StartManager("1024");
    quv_test::WriteWholeFile(PathOf("src"), "data");
    EXPECT_EQ(0, Register(3, PathOf("src"), 1));
    ReqWorkFileSrcDelete del;
    del.workId = 3;
    EXPECT_EQ(0, manager_.DeleteTransSvr(del, 2));
    ASSERT_TRUE(reporter_.WaitCount(2));
    EXPECT_EQ(313, reporter_.At(0).nRet);
    EXPECT_EQ(Quv::rspWorkFileSrcDeleteCid, reporter_.At(1).nChoiceId);
    EXPECT_EQ(0, reporter_.At(1).nRet);
}

// The manager's handlers belong to its thread: one called from another
// thread ends the process with the caller named, in every build (this one
// runs with NDEBUG in the plain variant), instead of racing on the works.
using FileTransSvrManagerDeathTest = FileTransSvrManagerTest;

TEST_F(FileTransSvrManagerDeathTest, AHandlerCalledOffTheManagerThreadAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StartManager(std::to_string(loopback::UnusedPort()));
    const auto deleteOffTheThread = [this] {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        CFileSvrReqDelete del(&manager_);
        del.m_nWorkId = 1;
        manager_.Delete(&del);
    };
    // The function as the compiler spells it: gcc writes "CFileSvrReqDelete*",
    // clang "CFileSvrReqDelete *".
    EXPECT_EXIT(deleteOffTheThread(), testing::KilledBySignal(SIGABRT),
                R"(CThreadOwner::AssertOwnerThread\(called off its owner thread, we abort, function: .*)"
                R"(CFileTransSvrManager::Delete\(CFileSvrReqDelete ?\*\), file: .*file_trans_svr_manager\.cpp)");
}

// The listener stops its keep time (600 s) after the last work is gone,
// counted from the end of that work, however long the work was held idle:
// whether a delete ends it, or the automatic deletion of a work never asked
// for (600 s).
TEST_F(FileTransSvrManagerClockTest, TheListenerStopsItsKeepTimeAfterTheLastWorkEnds)
{
    const struct {
        bool bDelete;
        int64_t nHeld;  // seconds from the registration to the work's end
    } cases[] = {{true, 500}, {false, 600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bDelete ? "deleted" : "never asked for");
        const uint16_t nPort = loopback::UnusedPort();
        StartManager(std::to_string(nPort));
        quv_test::WriteWholeFile(PathOf("src"), "data");
        ASSERT_EQ(0, Register(1, PathOf("src"), 0));
        ASSERT_TRUE(reporter_.WaitCount(++nReplies_));
        ASSERT_EQ(0, reporter_.At(nReplies_ - 1).nRet);
        ASSERT_TRUE(Accepts(nPort));

        Advance(c.nHeld);
        if (c.bDelete) {
            ReqWorkFileSrcDelete del;
            del.workId = 1;
            ASSERT_EQ(0, manager_.DeleteTransSvr(del, 0));
            ASSERT_TRUE(reporter_.WaitCount(++nReplies_));
            ASSERT_EQ(0, reporter_.At(nReplies_ - 1).nRet);
        }
        Advance(599);
        EXPECT_TRUE(Accepts(nPort));

        clock_.Advance(1);
        manager_.Wake();
        EXPECT_TRUE(test_support::PollUntil([&] { return !Accepts(nPort); }, 10000, 10));
        manager_.Stop();
    }
}

// A call that waits at a gate the test opens, as one on a hung file system
// waits for as long as that lasts: the test knows when a thread is in it.
class CHeldCall {
public:
    CHeldCall() = default;
    CHeldCall(const CHeldCall&) = delete;
    CHeldCall& operator=(const CHeldCall&) = delete;

    // The calling thread waits here until Release.
    void Enter()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_nEntered;
        m_cond.notify_all();
        m_cond.wait(lock, [this] { return m_bReleased; });
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(10), [this] { return m_nEntered > 0; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bReleased = true;
        m_cond.notify_all();
    }

    // Opens of strPath enter the call first.
    FileOpenFn OpenHolding(const std::string& strPath)
    {
        return [this, strPath](const std::string& strOpened) {
            if (strOpened == strPath) {
                Enter();
            }
            return OpenServedFile(strOpened);
        };
    }
    // Digests enter the call before their first read, or after their last
    // one, with their result in hand.
    FileDigestFn DigestHolding()
    {
        return [this](int fd, std::string& strMd5, const KeepDigestingFn& keepOn) {
            Enter();
            return ComputeFileMd5(fd, strMd5, keepOn);
        };
    }
    FileDigestFn DigestHoldingItsResult()
    {
        return [this](int fd, std::string& strMd5, const KeepDigestingFn& keepOn) {
            const int nRet = ComputeFileMd5(fd, strMd5, keepOn);
            Enter();
            return nRet;
        };
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_nEntered = 0;
    bool m_bReleased = false;
};

// The manager with two read threads, whose opens of "held" wait in a call
// until the test releases it; work 1 serves "held", work 2 "small".
class FileTransSvrManagerHeldOpenTest : public FileTransSvrManagerTest {
protected:
    void SetUp() override
    {
        FileTransSvrManagerTest::SetUp();
        quv_test::WriteWholeFile(PathOf("held"), "the held file");
        quv_test::WriteWholeFile(PathOf("small"), "a small file");
        manager_.SetFileOpen(held_.OpenHolding(PathOf("held")));
        port_ = loopback::UnusedPort();
        ASSERT_NO_FATAL_FAILURE(StartManager(std::to_string(port_), "file_trans_svr_max_file_read_thread = 2\n"));
        ASSERT_EQ(0, Register(1, PathOf("held"), 1));
        ASSERT_EQ(0, Register(2, PathOf("small"), 2));
        ASSERT_TRUE(reporter_.WaitCount(2));
    }
    void TearDown() override
    {
        held_.Release();
        manager_.Stop();
        FileTransSvrManagerTest::TearDown();
    }

    CHeldCall held_;
    uint16_t port_ = 0;
};

// A read thread in a call that does not return (an open on a hung file
// system) holds up neither the delete of the work it serves nor that of
// another work, and the other thread serves on meanwhile. Once the call
// returns, nothing of the deleted work reaches the peer, though its id was
// registered again behind the delete (and answered after it).
TEST_F(FileTransSvrManagerHeldOpenTest, DeletesAreAnsweredWhileAReadThreadIsInACall)
{
    CScriptedFilePeer stuck;  // on the first read thread
    ASSERT_TRUE(stuck.Connect(port_));
    ASSERT_TRUE(stuck.SendGet(1, 11, 0, 4096, 1, false, 1));
    ASSERT_TRUE(held_.WaitEntered());
    CScriptedFilePeer other;  // on the second
    ASSERT_TRUE(other.Connect(port_));
    // Work 1's last connection (its delete closes it): a keep-alive, then a
    // fetch of work 2 to know it was taken.
    ASSERT_TRUE(other.SendGet(1, 12, 0, 0, 0));
    std::string strSmall;
    ASSERT_TRUE(other.FetchFile(2, 4096, 1, strSmall));
    EXPECT_EQ("a small file", strSmall);

    ReqWorkFileSrcDelete del;
    del.workId = 1;
    ASSERT_EQ(0, manager_.DeleteTransSvr(del, 3));
    ASSERT_EQ(0, Register(1, PathOf("held"), 4));
    del.workId = 2;
    ASSERT_EQ(0, manager_.DeleteTransSvr(del, 5));
    ASSERT_TRUE(reporter_.WaitCount(5)) << "a delete waited for the read thread";
    const struct {
        int nChoiceId;
        uint32_t nWorkId;
    } expected[] = {
        {Quv::rspWorkFileSrcDeleteCid, 1}, {Quv::rspWorkFileSrcCreateCid, 1}, {Quv::rspWorkFileSrcDeleteCid, 2}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(expected[i].nChoiceId, reporter_.At(2 + i).nChoiceId) << "reply " << 2 + i;
        EXPECT_EQ(expected[i].nWorkId, reporter_.At(2 + i).nWorkId) << "reply " << 2 + i;
        EXPECT_EQ(0, reporter_.At(2 + i).nRet) << "reply " << 2 + i;
    }
    EXPECT_TRUE(other.WaitClosed(10000));

    // The held request reads on into a deleted work: the peer's first reply
    // answers its next request, to the work registered again.
    held_.Release();
    ASSERT_TRUE(stuck.SendGet(1, 11, 0, 4096, 1, false, 2));
    FileBlockReply reply;
    ASSERT_TRUE(stuck.ReadReply(reply, 10000));
    EXPECT_EQ(2, reply.nAppend);
    EXPECT_EQ(0, reply.nRet);
    EXPECT_EQ("the held file", reply.strContent);
}

// A thread that reads files and is in a call that does not return (a read
// thread in an open, the digest thread in a whole-file digest) holds the stop
// no longer than its wait: Stop says so and leaves the thread, which the
// destructor waits for once the call has returned.
TEST_F(FileTransSvrManagerTest, StopEndsAfterItsWaitWhileAThreadIsInACall)
{
    const struct {
        const char* pszName;
        bool bDigest;
    } cases[] = {{"a read thread in an open", false}, {"the digest thread in a digest", true}};
    quv_test::WriteWholeFile(PathOf("held"), "the held file");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CHeldCall held;
        CDecodingReporter reporter;
        CFileTransSvrManager manager;
        const uint16_t nPort = loopback::UnusedPort();
        WriteManagerConfig(PathOf("config"), std::to_string(nPort));
        manager.SetCfgFile(PathOf("config"));
        manager.SetWorkReporter(&reporter);
        manager.SetFileOpen(held.OpenHolding(PathOf("held")));
        manager.SetFileDigest(held.DigestHolding());
        manager.SetStopWait(200);
        ASSERT_EQ(0, manager.Start());
        ReqWorkFileSrcCreate req;
        req.workId = 1;
        const std::string strPath = PathOf("held");
        req.srcFile.ReSet(strPath.data(), strPath.size());
        CScriptedFilePeer peer;
        if (c.bDigest) {
            ASSERT_EQ(0, manager.CreateTransSvr(req, tovr_lib::md5(std::string("the held file")), 1));
        } else {
            ASSERT_EQ(0, manager.CreateTransSvr(req, "", 1));
            ASSERT_TRUE(reporter.WaitCount(1));
            ASSERT_TRUE(peer.Connect(nPort));
            ASSERT_TRUE(peer.SendGet(1, 11, 0, 4096, 1));
        }
        ASSERT_TRUE(held.WaitEntered());

        std::future<int> stopped = std::async(std::launch::async, [&manager] { return manager.Stop(); });
        const bool bEnded = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        held.Release();
        ASSERT_TRUE(bEnded) << "the stop waited for the call";
        EXPECT_EQ(ETIMEDOUT, stopped.get());
    }
}

// The opens of one file meet a lease until the test gives it up, as the real
// open does under another process's lease (-1, EWOULDBLOCK); the opens that
// met it are counted.
class CFakeLease {
public:
    FileOpenFn OpenMeeting(const std::string& strPath)
    {
        return [this, strPath](const std::string& strOpened) {
            if (strOpened == strPath && m_bHeld) {
                ++m_nMet;
                errno = EWOULDBLOCK;
                return -1;
            }
            return OpenServedFile(strOpened);
        };
    }
    void GiveUp() { m_bHeld = false; }
    int Met() const { return m_nMet; }

private:
    std::atomic<bool> m_bHeld{true};
    std::atomic<int> m_nMet{0};
};

// A request whose file is under a lease waits apart, tried again later,
// without holding its read thread: another connection is served meanwhile,
// and the waiting one is not answered (no 314). Once the lease is given up
// the request is served, and the request behind it on its connection comes
// after it.
TEST_F(FileTransSvrManagerTest, ARequestThatMeetsALeaseWaitsApartAndKeepsItsConnectionsOrder)
{
    CFakeLease lease;
    quv_test::WriteWholeFile(PathOf("leased"), "the leased file");
    quv_test::WriteWholeFile(PathOf("small"), "a small file");
    manager_.SetFileOpen(lease.OpenMeeting(PathOf("leased")));
    const uint16_t nPort = loopback::UnusedPort();
    ASSERT_NO_FATAL_FAILURE(StartManager(std::to_string(nPort), "file_trans_svr_max_file_read_thread = 1\n"));
    ASSERT_EQ(0, Register(1, PathOf("leased"), 1));
    ASSERT_EQ(0, Register(2, PathOf("small"), 2));
    ASSERT_TRUE(reporter_.WaitCount(2));

    CScriptedFilePeer waiting;
    ASSERT_TRUE(waiting.Connect(nPort));
    ASSERT_TRUE(waiting.SendGet(1, 11, 0, 4096, 1, false, 1));
    ASSERT_TRUE(waiting.SendGet(2, 12, 0, 4096, 1, false, 2));
    ASSERT_TRUE(test_support::PollUntil([&] { return lease.Met() >= 2; }, 10000)) << "the request was not tried again";
    CScriptedFilePeer other;
    ASSERT_TRUE(other.Connect(nPort));
    std::string strSmall;
    ASSERT_TRUE(other.FetchFile(2, 4096, 1, strSmall, nullptr, 10000)) << "the read thread waits for the lease";
    EXPECT_EQ("a small file", strSmall);
    FileBlockReply reply;
    EXPECT_FALSE(waiting.ReadReply(reply, 0)) << "the waiting request was answered " << reply.nRet;

    lease.GiveUp();
    for (const int nAppend : {1, 2}) {
        ASSERT_TRUE(waiting.ReadReply(reply, 10000));
        EXPECT_EQ(nAppend, reply.nAppend);
        EXPECT_EQ(0, reply.nRet);
        EXPECT_EQ(nAppend == 1 ? "the leased file" : "a small file", reply.strContent);
    }
}

// Whole-file digests wait at a gate the test opens, so that what is served
// and answered while one runs can be seen without timing anything.
class FileTransSvrManagerDigestTest : public FileTransSvrManagerTest {
protected:
    void SetUp() override
    {
        FileTransSvrManagerTest::SetUp();
        std::shared_future<void> gate = gate_.get_future().share();
        std::future<void> entered = entered_.get_future();
        std::promise<void>* pEntered = &entered_;
        std::atomic<int>* pDigests = &digests_;
        manager_.SetFileDigest([gate, pEntered, pDigests](int fd, std::string& strMd5, const KeepDigestingFn& keepOn) {
            if (pDigests->fetch_add(1) == 0) {
                pEntered->set_value();
            }
            gate.wait();
            return ComputeFileMd5(fd, strMd5, keepOn);
        });
        port_ = loopback::UnusedPort();
        // One read thread: a digest that ran there would hold every block back.
        WriteManagerConfig(PathOf("config"), std::to_string(port_), "file_trans_svr_max_file_read_thread = 1\n");
        manager_.SetCfgFile(PathOf("config"));
        manager_.SetWorkReporter(&reporter_);
        ASSERT_EQ(0, manager_.Start());
        quv_test::WriteWholeFile(PathOf("big"), std::string(1 << 20, 'b'));
        ReqWorkFileSrcCreate req;
        req.workId = 1;
        const std::string strPath = PathOf("big");
        req.srcFile.ReSet(strPath.data(), strPath.size());
        ASSERT_EQ(0, manager_.CreateTransSvr(req, tovr_lib::md5(std::string(1 << 20, 'b')), 1));
        ASSERT_EQ(std::future_status::ready, entered.wait_for(std::chrono::seconds(10)));
    }
    void TearDown() override
    {
        OpenGate();
        manager_.Stop();
        FileTransSvrManagerTest::TearDown();
    }
    void OpenGate()
    {
        if (!bGateOpen_) {
            bGateOpen_ = true;
            gate_.set_value();
        }
    }

    std::promise<void> gate_;
    std::promise<void> entered_;
    std::atomic<int> digests_{0};  // digests begun
    bool bGateOpen_ = false;
    uint16_t port_ = 0;
};

// A one-block request is served while the digest of another registration
// runs; that registration is answered once its digest is done.
TEST_F(FileTransSvrManagerDigestTest, BlocksAreServedWhileADigestRuns)
{
    quv_test::WriteWholeFile(PathOf("small"), "data");
    ASSERT_EQ(0, Register(2, PathOf("small"), 2));
    ASSERT_TRUE(reporter_.WaitCount(1));
    EXPECT_EQ(2u, reporter_.At(0).nWorkId);

    loopback::Peer peer;
    ASSERT_TRUE(peer.Connect(port_));
    ReqWorkFileAgentGet get;
    get.srcWorkId = 2;
    get.dstWorkId = 20;
    get.getSize = 4;
    get.getNum = 1;
    QuvPacket packet;
    packet.version = 4;
    packet.body = new Quv;
    packet.body->choiceId = QuvChoiceIdOf(&get);
    QuvBodyAttach(*packet.body, &get);
    std::vector<char> buf(4096);
    char* pStart = nullptr;
    size_t nLen = 0;
    ASSERT_EQ(0, tovr_lib::SerializeToBuffer(pStart, nLen, buf.data(), buf.size(), packet));
    QuvBodyAttach(*packet.body, static_cast<ReqWorkFileAgentGet*>(nullptr));
    ASSERT_TRUE(peer.SendAll(std::string(pStart, nLen)));
    std::string strReply;
    ASSERT_TRUE(peer.ReadPacket(strReply, 10000)) << "the block waited behind the digest";
    QuvPacket reply;
    size_t nUsed = 0;
    ASSERT_EQ(0, tovr_lib::ParseFromBuffer(reply, nUsed, strReply.data(), strReply.size()));
    ASSERT_EQ(Quv::rspWorkFileAgentGetCid, reply.body->choiceId);
    EXPECT_EQ("data", OctsToString(reply.body->rspWorkFileAgentGet->content));

    OpenGate();
    ASSERT_TRUE(reporter_.WaitCount(2));
    EXPECT_EQ(1u, reporter_.At(1).nWorkId);
    EXPECT_EQ(0, reporter_.At(1).nRet);
}

// A delete does not wait for the digest of its work's registration: it
// answers that registration (314) and then itself at once, while the digest
// is still held, and the digest is given up. Requests of one work id are
// answered in the order they came: a registration held behind the digest
// runs before the delete, which deletes its work; one behind the delete is
// a new one, and given up by the next delete in turn.
TEST_F(FileTransSvrManagerDigestTest, ADeleteGivesUpItsWorksDigestAndIsAnsweredAtOnce)
{
    ASSERT_EQ(0, Register(1, PathOf("big"), 2));
    ReqWorkFileSrcDelete del;
    del.workId = 1;
    ASSERT_EQ(0, manager_.DeleteTransSvr(del, 3));
    ReqWorkFileSrcCreate again;
    again.workId = 1;
    const std::string strBig = PathOf("big");
    again.srcFile.ReSet(strBig.data(), strBig.size());
    ASSERT_EQ(0, manager_.CreateTransSvr(again, tovr_lib::md5(std::string(1 << 20, 'b')), 4));
    ASSERT_EQ(0, manager_.DeleteTransSvr(del, 5));
    ASSERT_EQ(0, manager_.DeleteTransSvr(del, 6));
    ASSERT_TRUE(reporter_.WaitCount(6)) << "a delete waited for the digest";
    const struct {
        int nChoiceId;
        int nRet;
    } expected[] = {{Quv::rspWorkFileSrcCreateCid, 314}, {Quv::rspWorkFileSrcCreateCid, 0},
                    {Quv::rspWorkFileSrcDeleteCid, 0},   {Quv::rspWorkFileSrcCreateCid, 314},
                    {Quv::rspWorkFileSrcDeleteCid, 0},   {Quv::rspWorkFileSrcDeleteCid, 300}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(expected[i].nChoiceId, reporter_.At(i).nChoiceId) << "reply " << i;
        EXPECT_EQ(expected[i].nRet, reporter_.At(i).nRet) << "reply " << i;
        EXPECT_EQ(1u, reporter_.At(i).nWorkId) << "reply " << i;
    }

    // The held digest ends; its outcome, and the registration given up
    // before its digest began, bring no second answer and no work: the
    // digest thread runs its jobs in order, so work 2's answer comes after
    // whatever they posted.
    OpenGate();
    quv_test::WriteWholeFile(PathOf("two"), "two");
    ReqWorkFileSrcCreate req;
    req.workId = 2;
    const std::string strTwo = PathOf("two");
    req.srcFile.ReSet(strTwo.data(), strTwo.size());
    ASSERT_EQ(0, manager_.CreateTransSvr(req, tovr_lib::md5(std::string("two")), 7));
    ASSERT_TRUE(reporter_.WaitCount(7));
    EXPECT_EQ(2u, reporter_.At(6).nWorkId);
    EXPECT_EQ(0, reporter_.At(6).nRet);
    EXPECT_EQ(2, digests_.load()) << "a registration given up while it waited was digested";
    ASSERT_EQ(0, manager_.DeleteTransSvr(del, 8));
    ASSERT_TRUE(reporter_.WaitCount(8));
    EXPECT_EQ(Quv::rspWorkFileSrcDeleteCid, reporter_.At(7).nChoiceId);
    EXPECT_EQ(300, reporter_.At(7).nRet) << "a digest given up made a work";
}

// A delete of a work whose registration is at the digest thread answers
// that registration 314 and then itself, unless the registration asked for
// no answer to its delete (0x40). What the digest makes of it afterwards is
// dropped, also a result it had in hand before the delete came: no second
// answer to the registration, and no work.
struct GivenUpDigestRow {
    const char* pszName;
    uint32_t nFlag;      // of the registration
    bool bResultInHand;  // the digest has read the whole file when the delete comes
    bool bDeleteAnswered;
};

void PrintTo(const GivenUpDigestRow& row, std::ostream* pOut)
{
    *pOut << row.pszName;
}

const GivenUpDigestRow kGivenUpDigestRows[] = {
    {"delete_before_the_first_read", 0, false, true},
    {"no_answer_to_the_delete_asked_for", 0x40, false, false},
    {"delete_after_the_last_read", 0, true, true},
};

class FileTransSvrManagerGivenUpDigestTest : public FileTransSvrManagerTest,
                                             public ::testing::WithParamInterface<GivenUpDigestRow> {
protected:
    void TearDown() override
    {
        held_.Release();
        manager_.Stop();
        FileTransSvrManagerTest::TearDown();
    }

    // Registers the file with its right MD5.
    void RegisterChecked(uint32_t nWorkId, uint32_t nFlag, const std::string& strName, const std::string& strContent,
                         int nAppend)
    {
        quv_test::WriteWholeFile(PathOf(strName), strContent);
        ReqWorkFileSrcCreate req;
        req.workId = static_cast<int>(nWorkId);
        req.flag = static_cast<int>(nFlag);
        const std::string strPath = PathOf(strName);
        req.srcFile.ReSet(strPath.data(), strPath.size());
        ASSERT_EQ(0, manager_.CreateTransSvr(req, tovr_lib::md5(strContent), nAppend));
    }

    CHeldCall held_;
};

TEST_P(FileTransSvrManagerGivenUpDigestTest, TheRegistrationIsAnsweredOnceAndNoWorkIsLeft)
{
    typedef CDecodingReporter::Reply Reply;
    const GivenUpDigestRow& row = GetParam();
    manager_.SetFileDigest(row.bResultInHand ? held_.DigestHoldingItsResult() : held_.DigestHolding());
    ASSERT_NO_FATAL_FAILURE(StartManager(std::to_string(loopback::UnusedPort())));
    ASSERT_NO_FATAL_FAILURE(RegisterChecked(1, row.nFlag, "big", std::string(1 << 20, 'b'), 1));
    ASSERT_TRUE(held_.WaitEntered());
    ReqWorkFileSrcDelete del;
    del.workId = 1;
    ASSERT_EQ(0, manager_.DeleteTransSvr(del, 2));
    ASSERT_TRUE(reporter_.WaitCount(row.bDeleteAnswered ? 2 : 1)) << "the delete waited for the digest";

    // The digest thread runs its jobs in order: work 2's answer comes after
    // whatever work 1's digest posted, and the delete behind it finds what
    // that left.
    held_.Release();
    ASSERT_NO_FATAL_FAILURE(RegisterChecked(2, 0, "two", "two", 3));
    const size_t nUpToTwo =
        reporter_.WaitUntil([](const std::vector<Reply>& v) { return !v.empty() && v.back().nWorkId == 2; }).size();
    ASSERT_EQ(0, manager_.DeleteTransSvr(del, 4));
    const std::vector<Reply> replies =
        reporter_.WaitUntil([nUpToTwo](const std::vector<Reply>& v) { return v.size() > nUpToTwo; });

    std::vector<Reply> expected = {{Quv::rspWorkFileSrcCreateCid, 314, 1}};
    if (row.bDeleteAnswered) {
        expected.push_back({Quv::rspWorkFileSrcDeleteCid, 0, 1});
    }
    expected.push_back({Quv::rspWorkFileSrcCreateCid, 0, 2});
    expected.push_back({Quv::rspWorkFileSrcDeleteCid, 300, 1});
    ASSERT_EQ(expected.size(), replies.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].nChoiceId, replies[i].nChoiceId) << "reply " << i;
        EXPECT_EQ(expected[i].nRet, replies[i].nRet) << "reply " << i;
        EXPECT_EQ(expected[i].nWorkId, replies[i].nWorkId) << "reply " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FileTransSvrManagerGivenUpDigestTest, ::testing::ValuesIn(kGivenUpDigestRows),
                         [](const ::testing::TestParamInfo<GivenUpDigestRow>& row) { return row.param.pszName; });

// A file swapped for a FIFO after its registration was checked, while its
// digest waits behind another, is refused (314) instead of holding the
// digest thread in an open that waits for a writer.
TEST_F(FileTransSvrManagerDigestTest, AFileSwappedForAFifoBeforeItsDigestIsRefused314)
{
    const std::string strPath = PathOf("swapped");
    quv_test::WriteWholeFile(strPath, "data");
    ReqWorkFileSrcCreate req;
    req.workId = 2;
    req.srcFile.ReSet(strPath.data(), strPath.size());
    ASSERT_EQ(0, manager_.CreateTransSvr(req, tovr_lib::md5(std::string("data")), 2));
    ASSERT_EQ(0, unlink(strPath.c_str()));
    ASSERT_EQ(0, mkfifo(strPath.c_str(), 0644));
    OpenGate();
    ASSERT_TRUE(reporter_.WaitCount(2));
    EXPECT_EQ(1u, reporter_.At(0).nWorkId);
    EXPECT_EQ(0, reporter_.At(0).nRet);
    EXPECT_EQ(2u, reporter_.At(1).nWorkId);
    EXPECT_EQ(314, reporter_.At(1).nRet);
}

// A full request of a work replaces the rest of the one before it on the
// connection (a re-get must not wait behind the old window); the blocks
// already queued still come first, and nothing of the old request after.
TEST_F(FileTransSvrManagerTest, AFullRequestReplacesTheRestOfTheWorksOlderOne)
{
    const int32_t kBlock = 1 << 20;
    const int32_t kBlocks = 64;  // four times the peer's send limit
    uint16_t nPort = 0;
    ASSERT_NO_FATAL_FAILURE(StartWithBigAndSmall(static_cast<uint64_t>(kBlock) * kBlocks, nPort));
    ASSERT_TRUE(reporter_.WaitCount(2));

    CScriptedFilePeer peer;
    ASSERT_TRUE(peer.Connect(nPort));
    const uint64_t lReGetPos = 40ULL * kBlock;
    ASSERT_TRUE(peer.SendGet(1, 11, 0, kBlock, kBlocks, false, 1));
    ASSERT_TRUE(peer.SendGet(1, 11, lReGetPos, 51200, 1, false, 2));
    ASSERT_TRUE(peer.SendGet(2, 12, 0, 4096, 1, false, 3));
    int nOldBlocks = 0;
    std::vector<int> vecAfterOld;
    while (vecAfterOld.size() < 2) {
        FileBlockReply reply;
        ASSERT_TRUE(peer.ReadReply(reply, 10000));
        if (reply.nAppend == 1) {
            ASSERT_TRUE(vecAfterOld.empty()) << "a block of the replaced request came after the new one";
            EXPECT_EQ(static_cast<uint64_t>(nOldBlocks) * kBlock, reply.lBeginPos);
            ++nOldBlocks;
            continue;
        }
        vecAfterOld.push_back(reply.nAppend);
        if (reply.nAppend == 2) {
            EXPECT_EQ(lReGetPos, reply.lBeginPos);
        }
    }
    EXPECT_EQ((std::vector<int>{2, 3}), vecAfterOld);
    EXPECT_LT(nOldBlocks, kBlocks);
}

// While one connection is served, the blocks after each step are read and
// hashed ahead. Only the step that asks for exactly those blocks may take
// them: a request from elsewhere, in other block sizes, of another work, or
// for a file changed since gets what the file holds now.
TEST_F(FileTransSvrManagerTest, BlocksReadAheadServeOnlyTheStepThatAsksForThem)
{
    const int32_t kBlock = 65536;
    std::string strFile;
    std::string strOther;
    for (int i = 0; i < 16 * kBlock; ++i) {
        strFile += static_cast<char>(i * 7 + i / kBlock);
        strOther += static_cast<char>(i * 5 + 1);
    }
    const uint16_t nPort = loopback::UnusedPort();
    ASSERT_NO_FATAL_FAILURE(StartManager(std::to_string(nPort), "file_trans_svr_max_file_read_thread = 1\n"));
    quv_test::WriteWholeFile(PathOf("file"), strFile);
    quv_test::WriteWholeFile(PathOf("other"), strOther);
    ASSERT_EQ(0, Register(1, PathOf("file"), 0));
    ASSERT_EQ(0, Register(2, PathOf("other"), 0));
    ASSERT_TRUE(reporter_.WaitCount(2));
    CScriptedFilePeer peer;
    ASSERT_TRUE(peer.Connect(nPort));
    const auto expectBlocks = [&](uint32_t nSrcWorkId, uint64_t lPos, int32_t nSize, int32_t nNum, bool bPreGet) {
        const std::string& strContent = nSrcWorkId == 1 ? strFile : strOther;
        ASSERT_TRUE(peer.SendGet(nSrcWorkId, 11, lPos, nSize, nNum, bPreGet));
        for (int32_t i = 0; i < nNum; ++i) {
            FileBlockReply reply;
            ASSERT_TRUE(peer.ReadReply(reply, 10000));
            ASSERT_EQ(0, reply.nRet);
            ASSERT_EQ(lPos, reply.lBeginPos);
            ASSERT_TRUE(strContent.compare(lPos, static_cast<size_t>(nSize), reply.strContent) == 0)
                << "block at " << lPos;
            ASSERT_EQ(tovr_lib::md5(reply.strContent), reply.strMd5);
            lPos += reply.strContent.size();
        }
    };
    // Each step reads the next four blocks ahead (as many as it asked for).
    expectBlocks(1, 0, kBlock, 4, false);
    expectBlocks(1, 4 * kBlock, kBlock, 4, true);       // a pre-get takes them
    expectBlocks(1, 2 * kBlock, kBlock, 4, false);      // a re-get from further back
    expectBlocks(1, 6 * kBlock, kBlock / 2, 4, false);  // other block sizes
    expectBlocks(2, 8 * kBlock, kBlock / 2, 4, false);  // another work where work 1 stands

    // Rewritten in place after the blocks were read ahead: not served.
    expectBlocks(1, 0, kBlock, 4, false);
    strFile[4 * kBlock + 5] ^= 1;
    quv_test::WriteWholeFile(PathOf("file"), strFile);
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    clock_gettime(CLOCK_REALTIME, &times[1]);
    times[1].tv_sec += 10;  // a modification time the registration cannot have had
    ASSERT_EQ(0, utimensat(AT_FDCWD, PathOf("file").c_str(), times, 0));
    ASSERT_TRUE(peer.SendGet(1, 11, 4 * kBlock, kBlock, 4));
    FileBlockReply reply;
    ASSERT_TRUE(peer.ReadReply(reply, 10000));
    EXPECT_EQ(314, reply.nRet);
    EXPECT_TRUE(reply.strContent.empty());
}

// A delete stops serving the work on every connection that asked for it
// before it is answered: blocks handed on before the reply still arrive,
// none after, and the requests still waiting are dropped. A registration of
// the same work id right behind it is answered after it.
TEST_F(FileTransSvrManagerTest, ADeleteStopsServingTheWorkOnEveryConnectionBeforeItIsAnswered)
{
    const int32_t kBlock = 1 << 20;
    const int32_t kBlocks = 64;  // four times the peer's send limit
    uint16_t nPort = 0;
    ASSERT_NO_FATAL_FAILURE(StartWithBigAndSmall(static_cast<uint64_t>(kBlock) * kBlocks, nPort));
    ASSERT_TRUE(reporter_.WaitCount(2));
    const uint64_t nSentBefore = g_lWorkTransmitSize.load();

    CLogCapture log(PathOf("svr"));
    CScriptedFilePeer slow;
    ASSERT_TRUE(slow.Connect(nPort));
    for (int32_t i = 0; i < kBlocks; ++i) {
        // Pre-gets after the first: a full request would replace the others.
        ASSERT_TRUE(slow.SendGet(1, 11, static_cast<uint64_t>(i) * kBlock, kBlock, 1, i != 0, 1));
    }
    // Every request is on the read thread's hands before the delete: one the
    // manager reads later names the work registered again behind the delete
    // and is served. Sent is not read: the peer's kernel may hold the last
    // ones back for a while.
    const std::string strTaken = "UpdateClientInfo(work id: 1, dst work id: 11,";
    ASSERT_TRUE(test_support::PollUntil([&] { return log.Count(strTaken) == static_cast<size_t>(kBlocks); }, 10000))
        << log.Count(strTaken) << " requests taken";
    // The work's last connection: a keep-alive, then a block of work 2 to
    // know it was taken.
    CScriptedFilePeer other;
    ASSERT_TRUE(other.Connect(nPort));
    ASSERT_TRUE(other.SendGet(1, 12, 0, 0, 0));
    std::string strSmall;
    ASSERT_TRUE(other.FetchFile(2, 4096, 1, strSmall));

    ReqWorkFileSrcDelete del;
    del.workId = 1;
    ASSERT_EQ(0, manager_.DeleteTransSvr(del, 3));
    ASSERT_EQ(0, Register(1, PathOf("big"), 4));
    ASSERT_TRUE(reporter_.WaitCount(4));
    const uint64_t nSentByTheReply = g_lWorkTransmitSize.load() - nSentBefore - strSmall.size();
    EXPECT_EQ(Quv::rspWorkFileSrcDeleteCid, reporter_.At(2).nChoiceId);
    EXPECT_EQ(0, reporter_.At(2).nRet);
    EXPECT_EQ(Quv::rspWorkFileSrcCreateCid, reporter_.At(3).nChoiceId);
    EXPECT_EQ(0, reporter_.At(3).nRet);
    EXPECT_TRUE(other.WaitClosed(10000));

    // A block of work 2 comes after every block of work 1 queued before it.
    ASSERT_TRUE(slow.SendGet(2, 13, 0, 4096, 1, false, 2));
    uint64_t nBigBytes = 0;
    for (;;) {
        FileBlockReply reply;
        ASSERT_TRUE(slow.ReadReply(reply, 10000));
        if (reply.nAppend == 2) {
            break;
        }
        EXPECT_EQ(nBigBytes, reply.lBeginPos & ~(1ULL << 63));
        nBigBytes += reply.strContent.size();
    }
    EXPECT_EQ(nSentByTheReply, nBigBytes);
    EXPECT_LT(nBigBytes, static_cast<uint64_t>(kBlock) * kBlocks);
}

// A destination that reads nothing holds only its own requests: another on
// the same read thread is served meanwhile. After 30 s without room its
// requests are dropped and its connection closed, so what it held unsent no
// longer counts against the other peers (the blocks already in the socket
// still reach it).
TEST_F(FileTransSvrManagerClockTest, APeerThatReadsNothingWaitsAloneAndIsClosedAfter30s)
{
    const int32_t kBlock = 1 << 20;
    const int32_t kBlocks = 64;  // four times the peer's send limit
    uint16_t nPort = 0;
    ASSERT_NO_FATAL_FAILURE(StartWithBigAndSmall(static_cast<uint64_t>(kBlock) * kBlocks, nPort));
    ASSERT_TRUE(reporter_.WaitCount(nReplies_ += 2));

    CScriptedFilePeer stalled;
    ASSERT_TRUE(stalled.Connect(nPort));
    ASSERT_TRUE(stalled.SendGet(1, 11, 0, kBlock, kBlocks, false, 1));
    // Another work's request: one of the same work would replace the first.
    ASSERT_TRUE(stalled.SendGet(1, 12, 0, 10, 1, false, 2));
    CScriptedFilePeer other;
    ASSERT_TRUE(other.Connect(nPort));
    // Each fetch of the other peer is one round of the read thread: once the
    // stalled peer's blocks stop between two of them, it is full.
    const uint64_t nSentBefore = g_lWorkTransmitSize.load();
    uint64_t nOtherBytes = 0;
    uint64_t nLastSent = 0;
    for (int i = 0;; ++i) {
        ASSERT_LT(i, 1000) << "the stalled peer never filled up";
        std::string strContent;
        ASSERT_TRUE(other.FetchFile(2, 4096, 1, strContent));
        ASSERT_EQ("a small file", strContent);
        nOtherBytes += strContent.size();
        const uint64_t nSent = g_lWorkTransmitSize.load() - nSentBefore - nOtherBytes;
        if (nSent == nLastSent && nSent >= kPeerSendLimit) {
            break;
        }
        nLastSent = nSent;
    }

    // The round that serves the other peer after 30 s drops the stalled
    // peer's requests and closes it.
    clock_.Advance(CFileReadThread::PEER_ROOM_MAX_WAIT_MS / 1000);
    std::string strContent;
    ASSERT_TRUE(other.FetchFile(2, 4096, 1, strContent));
    int nBigBlocks = 0;
    FileBlockReply reply;
    while (stalled.ReadReply(reply, 10000)) {
        ASSERT_EQ(1, reply.nAppend) << "a dropped request was answered";
        EXPECT_EQ(static_cast<uint64_t>(nBigBlocks) * kBlock, reply.lBeginPos);
        ++nBigBlocks;
    }
    EXPECT_TRUE(stalled.WaitClosed(10000));
    // What it held unsent went with the connection.
    EXPECT_LT(static_cast<uint64_t>(nBigBlocks) * kBlock, kPeerSendLimit);
}

}  // namespace
