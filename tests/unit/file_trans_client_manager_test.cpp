// CTest label: threaded
// The destination manager's checks of a create and its routing of later
// requests, over a real engine and pool, with the replies caught by a
// reporter of the test; a write thread's timers on an injected clock.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "address_util.h"
#include "asn_parse.h"
#include "fake_clock.h"
#include "file_trans_client_manager.h"
#include "loopback.h"
#include "poll_until.h"
#include "scripted_source_peer.h"
#include "temp_dir.h"
#include "work_reporter.h"

namespace {

std::string RandomBytes(size_t nLen, uint32_t nSeed)
{
    std::mt19937 gen(nSeed);
    std::string str(nLen, '\0');
    for (char& c : str) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return str;
}

// Collects the create replies and the results the write threads send.
class CCatchingReporter final : public CWorkReporter {
public:
    void SendEncodedToServer(const char* pData, uint32_t nLen) override
    {
        QuvPacket packet;
        size_t nUsed = 0;
        if (tovr_lib::ParseFromBuffer(packet, nUsed, pData, nLen) != 0 || packet.body == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (packet.body->choiceId == Quv::rspWorkFileDstCreateCid) {
            m_mapCreateRet[static_cast<uint32_t>(static_cast<int>(packet.body->rspWorkFileDstCreate->workId))] =
                packet.body->rspWorkFileDstCreate->ret;
        } else if (packet.body->choiceId == Quv::rspWorkFileDstQueryCid &&
                   static_cast<int>(packet.body->rspWorkFileDstQuery->status) == 2) {
            m_mapResult[static_cast<uint32_t>(static_cast<int>(packet.body->rspWorkFileDstQuery->workId))] =
                packet.body->rspWorkFileDstQuery->ret;
        }
        m_cond.notify_all();
    }
    bool WaitCreate(uint32_t nWorkId, int& nRet) { return WaitIn(m_mapCreateRet, nWorkId, nRet); }
    bool WaitResult(uint32_t nWorkId, int& nRet) { return WaitIn(m_mapResult, nWorkId, nRet); }
    bool HasResult(uint32_t nWorkId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mapResult.count(nWorkId) != 0;
    }

private:
    bool WaitIn(std::map<uint32_t, int>& map, uint32_t nWorkId, int& nRet)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cond.wait_for(lock, std::chrono::seconds(8), [&] { return map.count(nWorkId) != 0; })) {
            return false;
        }
        nRet = map[nWorkId];
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<uint32_t, int> m_mapCreateRet;
    std::map<uint32_t, int> m_mapResult;
};

class FileClientManagerTest : public ::testing::Test {
protected:
    FileClientManagerTest() : m_dir("file_client_manager"), m_manager(m_reporter) {}
    void SetUp() override
    {
        quv_test::WriteWholeFile(m_dir.File("config"), "file_trans_client_max_concurrent = 2\n");
        m_manager.SetCfgFile(m_dir.File("config"));
        ASSERT_EQ(0, m_manager.Start());
    }
    void TearDown() override { m_manager.Stop(); }

    int Create(uint32_t nWorkId, uint32_t nIp, uint32_t nFlag = 0, uint16_t nPort = 0,
               const std::string& strDstName = "f.bin")
    {
        ReqWorkFileDstCreate req;
        req.flag = static_cast<int>(nFlag);
        req.workId = static_cast<int>(nWorkId);
        const std::string strSrc = "/src/f.bin";
        const std::string strDst = m_dir.File(strDstName);
        req.srcFile.ReSet(strSrc.data(), strSrc.size());
        req.dstPath.ReSet(strDst.data(), strDst.size());
        req.srcServerIp = static_cast<int>(nIp);
        req.srcServerPort = nPort != 0 ? nPort : m_listener.Port();
        return m_manager.CreateTransClient(req, 0);
    }
    int SetAction(uint32_t nWorkId)
    {
        ReqWorkFileDstSetAction action;
        action.workId = static_cast<int>(nWorkId);
        action.action = 1;
        return m_manager.SetActionWork(action, 0);
    }
    int Query(uint32_t nWorkId)
    {
        ReqWorkFileDstQuery query;
        query.workId = static_cast<int>(nWorkId);
        return m_manager.QueryWork(query, 0);
    }

    quv_test::TempDir m_dir;
    CCatchingReporter m_reporter;
    loopback::Listener m_listener;  // never accepts: connects succeed and stay open
    CFileTransClientManager m_manager;
    const uint32_t m_nLoopback = tovr_lib::IpStringToInt("127.0.0.1");
};

TEST_F(FileClientManagerTest, BadAddressComesBeforeEveryOtherCheck)
{
    EXPECT_EQ(1000, Create(1, 0, 0x8000));
}

TEST_F(FileClientManagerTest, LimitAndDuplicateWorkIds)
{
    int nRet = -1;
    ASSERT_EQ(0, Create(1, m_nLoopback));
    ASSERT_TRUE(m_reporter.WaitCreate(1, nRet));
    EXPECT_EQ(0, nRet);
    EXPECT_EQ(323, Create(1, m_nLoopback));
    ASSERT_EQ(0, Create(2, m_nLoopback));
    EXPECT_EQ(302, Create(3, m_nLoopback));
    ReqWorkFileDstDelete del;
    del.workId = 1;
    EXPECT_EQ(0, m_manager.DeleteWork(del, 0));
    int nCreate = 302;
    test_support::PollUntil(
        [&] {
            nCreate = Create(3, m_nLoopback);
            return nCreate != 302;
        },
        8000, 10);
    EXPECT_EQ(0, nCreate);
}

TEST_F(FileClientManagerTest, UnknownWorksAre300)
{
    ReqWorkFileDstSetAction set;
    set.workId = 77;
    ReqWorkFileDstQuery query;
    query.workId = 77;
    ReqWorkFileDstDelete del;
    del.workId = 77;
    EXPECT_EQ(300, m_manager.SetActionWork(set, 0));
    EXPECT_EQ(300, m_manager.QueryWork(query, 0));
    EXPECT_EQ(300, m_manager.DeleteWork(del, 0));
}

TEST_F(FileClientManagerTest, TransitWorkOutsideTheCacheDirectoryIsRefused)
{
    ReqWorkFileDstCreate2 req;
    req.workId = 5;
    const std::string strDst = m_dir.File("elsewhere.bin");
    req.dstPath.ReSet(strDst.data(), strDst.size());
    *req.srcServerIp.Append() = static_cast<int>(m_nLoopback);
    req.srcServerPort = m_listener.Port();
    req.flag = 0x400;
    req.totalSizeLow = 10;
    EXPECT_EQ(320, m_manager.CreateTransClient2(req, 0));
}

TEST_F(FileClientManagerTest, EmptyOrBadAddressListIs1000)
{
    ReqWorkFileDstCreate2 req;
    req.workId = 6;
    EXPECT_EQ(1000, m_manager.CreateTransClient2(req, 0));
    *req.srcServerIp.Append() = static_cast<int>(m_nLoopback);
    *req.srcServerIp.Append() = 0;
    EXPECT_EQ(1000, m_manager.CreateTransClient2(req, 0));
}

// Entry operations may come while the manager stops and starts again.
TEST_F(FileClientManagerTest, StopAndStartAgainServeCreates)
{
    m_manager.Stop();
    ASSERT_EQ(0, m_manager.Start());
    int nRet = -1;
    ASSERT_EQ(0, Create(9, m_nLoopback));
    ASSERT_TRUE(m_reporter.WaitCreate(9, nRet));
    EXPECT_EQ(0, nRet);
}

// The manager and one write thread on a clock of the test's, which moves
// only when told; the thread sleeps in between and is woken to look at it.
class FileClientManagerClockTest : public FileClientManagerTest {
protected:
    void SetUp() override
    {
        SetAgentClock(&m_clock);
        quv_test::WriteWholeFile(m_dir.File("config"),
                                 "file_trans_client_max_concurrent = 2\n"
                                 "file_trans_client_max_file_write_thread = 1\n");
        m_manager.SetCfgFile(m_dir.File("config"));
        ASSERT_EQ(0, m_manager.Start());
    }
    void TearDown() override
    {
        FileClientManagerTest::TearDown();
        SetAgentClock(nullptr);
    }

    void CreateStarted(uint32_t nWorkId)
    {
        int nRet = -1;
        ASSERT_EQ(0, Create(nWorkId, m_nLoopback));
        ASSERT_TRUE(m_reporter.WaitCreate(nWorkId, nRet));
        ASSERT_EQ(0, nRet);
    }
    // Whether the manager forgets the work within the time.
    bool WaitForgotten(uint32_t nWorkId)
    {
        return test_support::PollUntil([&] { return Query(nWorkId) == 300; }, 8000, 10);
    }

    CFakeClock m_clock;
};

// A work created but never started is forgotten the not-begun keep time
// (600 s) after its create, by the pass of a write thread that slept until
// then. Both works live in the one thread and so meet the same passes: the
// pass that forgets the first finds the second, created 5 s later, not due.
TEST_F(FileClientManagerClockTest, AWorkNeverStartedIsForgottenAfterItsKeepTime)
{
    CreateStarted(1);
    m_clock.Advance(5);
    CreateStarted(2);

    m_clock.Advance(595);
    m_manager.Wake();
    EXPECT_TRUE(WaitForgotten(1));
    EXPECT_EQ(0, Query(2)) << "forgotten before its keep time";

    m_clock.Advance(5);
    m_manager.Wake();
    EXPECT_TRUE(WaitForgotten(2));
}

// A work that waits for room in the window budget asks for nothing, so it
// sends a keep-alive (an empty get) at once on each of its connections; a
// source that closes the connection all the same costs the work neither its
// place nor one of its reconnect attempts (one, with a retry time of 5 s).
class FileClientWaitingWorkTest : public FileClientManagerClockTest {
protected:
    void SetUp() override { StartWithWindow(524288, 2); }

    // One write thread, a budget of 1 MiB, windows of nGetNum blocks of
    // nGetSize bytes.
    void StartWithWindow(uint32_t nGetSize, uint32_t nGetNum)
    {
        SetAgentClock(&m_clock);
        quv_test::WriteWholeFile(m_dir.File("config"),
                                 "file_trans_client_max_file_write_thread = 1\n"
                                 "file_trans_client_window_budget_mb = 1\n"
                                 "file_trans_client_get_size_per_req = " +
                                     std::to_string(nGetSize) +
                                     "\n"
                                     "file_trans_client_get_num_per_req = " +
                                     std::to_string(nGetNum) +
                                     "\n"
                                     "file_trans_client_enable_auto_adjust_speed = 0\n"
                                     "file_trans_client_retry_connect_second = 5\n");
        m_manager.SetCfgFile(m_dir.File("config"));
        ASSERT_EQ(0, m_manager.Start());
    }

    void CreateAndStart(uint32_t nWorkId, const CScriptedSourcePeer& peer, const std::string& strName)
    {
        int nRet = -1;
        ASSERT_EQ(0, Create(nWorkId, m_nLoopback, 0, peer.Port(), strName));
        ASSERT_TRUE(m_reporter.WaitCreate(nWorkId, nRet));
        ASSERT_EQ(0, nRet);
        ASSERT_EQ(0, SetAction(nWorkId));
    }
    static size_t KeepAlives(CScriptedSourcePeer& peer)
    {
        size_t nCount = 0;
        for (const PeerGetRequest& req : peer.Requests()) {
            nCount += req.nGetSize == 0 && req.nGetNum == 0 ? 1 : 0;
        }
        return nCount;
    }
    // A work whose source holds back the first block it asks for, keeping
    // the room that block takes.
    void StartHeldBack(uint32_t nWorkId, CScriptedSourcePeer& peer, const std::string& strContent,
                       const std::string& strName)
    {
        peer.SetFile(strContent);
        SourcePeerBehaviour hold;
        hold.lHoldAtPos = 0;
        peer.SetBehaviour(hold);
        CreateAndStart(nWorkId, peer, strName);
        ASSERT_TRUE(peer.WaitHolding(8000));
    }
    // A work that finds no room, waits, and whose source cuts the connection
    // at its keep-alive.
    void StartWaitingAndCut(uint32_t nWorkId, CScriptedSourcePeer& peer, const std::string& strContent,
                            const std::string& strName)
    {
        peer.SetFile(strContent);
        SourcePeerBehaviour cut;
        cut.bCutOnKeepAlive = true;
        peer.SetBehaviour(cut);
        CreateAndStart(nWorkId, peer, strName);
        ASSERT_TRUE(test_support::PollUntil([&] { return KeepAlives(peer) == 1; }, 8000, 5))
            << "no keep-alive while the work waits";
    }
    // The connection the source cut reconnected at a pass of the write
    // thread (the close reaches the thread a moment after the peer made
    // it: a pass before that finds the work connected, and the next one
    // comes 5 s later). Each step gives the reconnect as long as a loaded
    // sanitizer build may take; a step more is harmless.
    bool Reconnected(CScriptedSourcePeer& peer)
    {
        for (int i = 0; i < 4; ++i) {
            m_clock.Advance(5);
            m_manager.Wake();
            if (peer.WaitForConnections(2, 8000)) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(FileClientWaitingWorkTest, AWaitingWorkKeepsItsConnectionAndAClosedOneCostsItNothing)
{
    // The first work fills the budget with a window its source holds back.
    CScriptedSourcePeer holder;
    const std::string strFirst = RandomBytes(1048576, 1);
    ASSERT_NO_FATAL_FAILURE(StartHeldBack(1, holder, strFirst, "first.bin"));

    CScriptedSourcePeer closer;
    const std::string strSecond = RandomBytes(300000, 2);
    ASSERT_NO_FATAL_FAILURE(StartWaitingAndCut(2, closer, strSecond, "second.bin"));
    EXPECT_EQ(1u, closer.Requests().size()) << "a waiting work asks for no block";

    // The pass after the close reconnects it; a counted attempt would have
    // ended it with 317 instead (all the steps here stay below the first
    // work's re-get time, 30 s).
    closer.SetBehaviour(SourcePeerBehaviour());
    ASSERT_TRUE(Reconnected(closer));
    ASSERT_TRUE(test_support::PollUntil([&] { return KeepAlives(closer) >= 2; }, 8000, 5))
        << "no keep-alive on the new connection";
    // While it waits, one more every 5 s.
    m_clock.Advance(5);
    m_manager.Wake();
    EXPECT_TRUE(test_support::PollUntil([&] { return KeepAlives(closer) >= 3; }, 8000, 5)) << "no repeated keep-alive";
    EXPECT_FALSE(m_reporter.HasResult(2));

    holder.SetBehaviour(SourcePeerBehaviour());
    int nRet = -1;
    ASSERT_TRUE(m_reporter.WaitResult(1, nRet));
    EXPECT_EQ(0, nRet);
    ASSERT_TRUE(m_reporter.WaitResult(2, nRet));
    EXPECT_EQ(0, nRet);
    EXPECT_TRUE(quv_test::ReadWholeFile(m_dir.File("first.bin")) == strFirst);
    EXPECT_TRUE(quv_test::ReadWholeFile(m_dir.File("second.bin")) == strSecond);
    EXPECT_EQ(2, closer.ConnectionCount());
}

// The line for the budget keeps the place of a waiting work whose source
// cut its connection: A holds the whole budget (one block of 1 MiB), B
// waits and is cut, C waits behind it; B reconnects and asks again, and
// once A is done its room goes to B while C still waits. B has the higher
// work id, so the order in which the write thread looks at its works does
// not favour it.
class FileClientWaitingLineTest : public FileClientWaitingWorkTest {
protected:
    void SetUp() override { StartWithWindow(1048576, 1); }
};

TEST_F(FileClientWaitingLineTest, AWorkCutWhileItWaitsIsServedBeforeThoseBehindIt)
{
    CScriptedSourcePeer peerA;
    ASSERT_NO_FATAL_FAILURE(StartHeldBack(1, peerA, RandomBytes(1048576, 1), "a.bin"));

    CScriptedSourcePeer peerB;
    const std::string strB = RandomBytes(300000, 2);
    ASSERT_NO_FATAL_FAILURE(StartWaitingAndCut(3, peerB, strB, "b.bin"));

    CScriptedSourcePeer peerC;
    const std::string strC = RandomBytes(200000, 3);
    peerC.SetFile(strC);
    CreateAndStart(2, peerC, "c.bin");
    ASSERT_TRUE(test_support::PollUntil([&] { return KeepAlives(peerC) == 1; }, 8000, 5)) << "C does not wait";

    // B's new connection holds the block it will ask for, so that B keeps
    // the room it gets.
    SourcePeerBehaviour hold;
    hold.lHoldAtPos = 0;
    peerB.SetBehaviour(hold);
    ASSERT_TRUE(Reconnected(peerB));
    ASSERT_TRUE(test_support::PollUntil([&] { return KeepAlives(peerB) >= 2; }, 8000, 5))
        << "B did not ask again on its new connection";

    peerA.SetBehaviour(SourcePeerBehaviour());
    int nRet = -1;
    ASSERT_TRUE(m_reporter.WaitResult(1, nRet));
    EXPECT_EQ(0, nRet);
    ASSERT_TRUE(peerB.WaitHolding(8000)) << "B was not served";
    for (const PeerGetRequest& req : peerC.Requests()) {
        EXPECT_EQ(0u, req.nGetNum) << "C was served before B, which came before it";
    }

    peerB.SetBehaviour(SourcePeerBehaviour());
    ASSERT_TRUE(m_reporter.WaitResult(3, nRet));
    EXPECT_EQ(0, nRet);
    ASSERT_TRUE(m_reporter.WaitResult(2, nRet));
    EXPECT_EQ(0, nRet);
    EXPECT_TRUE(quv_test::ReadWholeFile(m_dir.File("b.bin")) == strB);
    EXPECT_TRUE(quv_test::ReadWholeFile(m_dir.File("c.bin")) == strC);
}

}  // namespace
