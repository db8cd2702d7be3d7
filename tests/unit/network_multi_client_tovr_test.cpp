// CTest label: threaded
// Outgoing multi-connection engine over real loopback connections.

#include "network_multi_client_tovr.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "engine_test_support.h"
#include "log.h"

using namespace tovr_lib;
using namespace engine_test;

namespace {

// A loopback address where a connect stays in progress: a listener with
// backlog 0 whose one queue slot is taken, so further SYNs are dropped.
class PendingTarget {
public:
    PendingTarget() : m_listener(0)
    {
        bool bOneConnected = false;
        for (int i = 0; i < 8 && !m_bReady; ++i) {
            const int fd = loopback::Connect(m_listener.Port(), true);
            m_fillers.push_back(fd);
            pollfd pfd{fd, POLLOUT, 0};
            const bool bConnected = poll(&pfd, 1, 200) == 1;
            // Pending for sure once a connect stalls behind one that got in.
            m_bReady = bOneConnected && !bConnected;
            bOneConnected = bOneConnected || bConnected;
        }
    }
    ~PendingTarget()
    {
        for (int fd : m_fillers) {
            close(fd);
        }
    }
    bool Ready() const { return m_bReady; }
    unsigned short Port() const { return m_listener.Port(); }

private:
    loopback::Listener m_listener;
    std::vector<int> m_fillers;
    bool m_bReady = false;
};

class OutgoingTest : public ::testing::Test {
protected:
    OutgoingTest() : m_rev(true, 0), m_send(false, 0)
    {
        LogLevel(5);
        NewEngine();
    }
    ~OutgoingTest() override
    {
        m_engine.reset();
        LogLevel(4);
    }
    void NewEngine()
    {
        m_engine.reset();
        m_recorder.reset(new CallbackRecorder);
        m_engine.reset(new CNetworkMultiClientTovr(m_rev, m_send, 131072));
        m_engine->SetNetClientCallback(&CallbackRecorder::OnEvent, m_recorder.get());
    }
    // Starts the engine, connects it to SERVER and waits until the connect
    // is reported; returns the accepted end, closed (Fd() < 0) on a failure.
    loopback::Peer StartConnected(loopback::Listener& server, unsigned int& nId)
    {
        if (m_engine->Start() != 0 || m_engine->ConnectToServerAsync(nId, "127.0.0.1", server.Port(), 3000) != 0) {
            return loopback::Peer();
        }
        loopback::Peer peer(server.Accept(3000));
        if (!m_recorder->WaitCount(TOVR_CONNECT_OK, 1, 3000)) {
            return loopback::Peer();
        }
        return peer;
    }
    // Two connects, one after the other, that only the engine's time-out
    // check can end: once the second has failed, a whole time-out pass has
    // run since the call, and whatever an earlier connect would still report
    // has been reported. Returns false when the target or a connect failed.
    bool TwoTimeOutPassesLater(std::vector<unsigned int>& vecLaterIds)
    {
        PendingTarget target;
        for (int i = 0; i < 2; ++i) {
            unsigned int nId = 0;
            if (!target.Ready() || m_engine->ConnectToServerAsync(nId, "127.0.0.1", target.Port(), 0) != 0 ||
                !m_recorder->WaitEvents(nId, 1, 5000)) {
                return false;
            }
            vecLaterIds.push_back(nId);
        }
        return true;
    }
    // Every event recorded belongs to one of the given connects.
    bool OnlyEventsOf(const std::vector<unsigned int>& vecIds)
    {
        for (const CallbackEvent& event : m_recorder->Events()) {
            if (std::find(vecIds.begin(), vecIds.end(), event.nConnectId) == vecIds.end()) {
                return false;
            }
        }
        return true;
    }
    std::vector<TOVR_NET_CALLBACK_TYPE> TypesOf(unsigned int nConnectId)
    {
        std::vector<TOVR_NET_CALLBACK_TYPE> types;
        for (const CallbackEvent& event : m_recorder->EventsOf(nConnectId)) {
            types.push_back(event.nType);
        }
        return types;
    }

    CDataBufferSTLDeque m_rev;
    CDataBufferSTLDeque m_send;
    std::unique_ptr<CallbackRecorder> m_recorder;
    std::unique_ptr<CNetworkMultiClientTovr> m_engine;
};

TEST_F(OutgoingTest, ConnectExchangesPacketsAndReportsThePeerClosing)
{
    loopback::Listener server;
    unsigned int nId = 0;
    loopback::Peer peer = StartConnected(server, nId);
    ASSERT_GE(peer.Fd(), 0);
    EXPECT_NE(0u, nId);
    const CallbackEvent ok = m_recorder->Events()[0];
    EXPECT_EQ(nId, ok.nConnectId);
    EXPECT_TRUE(ok.bCloseOnExec);

    PushPacket(m_send, MakePacket(300, 1), nId);
    std::string packet;
    ASSERT_TRUE(peer.ReadPacket(packet, 3000));
    EXPECT_EQ(MakePacket(300, 1), packet);

    ASSERT_TRUE(peer.SendAll(MakePacket(200000, 2)));  // grows the receive buffer
    ReceivedPacket received;
    ASSERT_TRUE(PopPacket(m_rev, received, 3000));
    EXPECT_EQ(nId, static_cast<unsigned int>(received.nAppend));
    EXPECT_TRUE(MakePacket(200000, 2) == received.data);

    peer.Close();
    ASSERT_TRUE(m_recorder->WaitCount(TOVR_CONNECT_CLOSE, 1, 3000));
    EXPECT_EQ((std::vector<TOVR_NET_CALLBACK_TYPE>{TOVR_CONNECT_OK, TOVR_CONNECT_CLOSE}), TypesOf(nId));
}

// Once its connect has ended, a pass reads the clock twice for the loop
// itself (its idle check, and how long it may sleep): nothing for connect
// time-outs, nor for a stall time while nothing waits to be sent.
TEST_F(OutgoingTest, AnIdlePassReadsTheClockOnlyForTheLoop)
{
    m_engine->SetClock(&EngineClock::Now);
    m_engine->SetSendStallCloseSecond(30);
    loopback::Listener server;
    unsigned int nId = 0;
    loopback::Peer peer = StartConnected(server, nId);
    ASSERT_GE(peer.Fd(), 0);
    const pid_t nTid = m_recorder->Events()[0].nEngineTid;
    EXPECT_EQ(2, ClockReadsOfAWokenPass(*m_engine, nTid));
}

TEST_F(OutgoingTest, ConnectToClosedPortFails)
{
    const unsigned short nClosedPort = loopback::UnusedPort();
    ASSERT_EQ(0, m_engine->Start());
    unsigned int nId = 0;
    const int nRet = m_engine->ConnectToServerAsync(nId, "127.0.0.1", nClosedPort, 3000);
    if (nRet != 0) {
        // Refused at once: nothing was created and no callback follows.
        EXPECT_EQ(ECONNREFUSED, nRet);
        std::vector<unsigned int> vecLater;
        ASSERT_TRUE(TwoTimeOutPassesLater(vecLater));
        EXPECT_TRUE(OnlyEventsOf(vecLater));
        return;
    }
    ASSERT_TRUE(m_recorder->WaitEvents(nId, 1, 3000));
    std::vector<unsigned int> vecLater;
    ASSERT_TRUE(TwoTimeOutPassesLater(vecLater));
    EXPECT_EQ(std::vector<TOVR_NET_CALLBACK_TYPE>{TOVR_CONNECT_FAILED}, TypesOf(nId));
}

TEST_F(OutgoingTest, InvalidAddressCreatesNothing)
{
    ASSERT_EQ(0, m_engine->Start());
    unsigned int nId = 0;
    EXPECT_NE(0, m_engine->ConnectToServerAsync(nId, "", 80, 1000));
    EXPECT_NE(0, m_engine->ConnectToServerAsync(nId, "127.0.0", 80, 1000));
    std::vector<unsigned int> vecLater;
    ASSERT_TRUE(TwoTimeOutPassesLater(vecLater));
    EXPECT_TRUE(OnlyEventsOf(vecLater));
}

// However a connect in progress ends, it is reported exactly once, and the
// engine keeps no entry of it: the time-out checks that run afterwards (for
// later connects) must not touch the closed record (run under ASan).
TEST_F(OutgoingTest, PendingConnectEndsExactlyOnce)
{
    const struct {
        const char* name;
        unsigned int nTimeoutMs;
        bool bCloseClient;
        unsigned int nIdleSeconds;  // 0: default
        TOVR_NET_CALLBACK_TYPE nExpected;
    } kCases[] = {
        {"time-out", 200, false, 0, TOVR_CONNECT_FAILED},
        {"time-out 0", 0, false, 0, TOVR_CONNECT_FAILED},
        {"CloseClient", 10000, true, 0, TOVR_CONNECT_CLOSE},
        {"idle check", 10000, false, 1, TOVR_CONNECT_CLOSE},
    };
    PendingTarget target;
    ASSERT_TRUE(target.Ready());
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        NewEngine();
        if (c.nIdleSeconds != 0) {
            m_engine->SetAutoCloseNoAccessConnectTime(c.nIdleSeconds);
        }
        ASSERT_EQ(0, m_engine->Start());
        unsigned int nId = 0;
        ASSERT_EQ(0, m_engine->ConnectToServerAsync(nId, "127.0.0.1", target.Port(), c.nTimeoutMs));
        // Dropped: the connection is not established.
        PushPacket(m_send, MakePacket(10, 1), nId);
        if (c.bCloseClient) {
            m_engine->CloseClient(nId);
        }
        ASSERT_TRUE(m_recorder->WaitEvents(nId, 1, 5000));
        std::vector<unsigned int> vecLater;
        ASSERT_TRUE(TwoTimeOutPassesLater(vecLater));
        EXPECT_EQ(std::vector<TOVR_NET_CALLBACK_TYPE>{c.nExpected}, TypesOf(nId));
        m_engine->Stop();
    }
}

TEST_F(OutgoingTest, SyncConnectDeliversAPacketPushedRightAfter)
{
    loopback::Listener server;
    ASSERT_EQ(0, m_engine->Start());
    const std::atomic<uint32_t> nRun(1);
    unsigned int nId = 0;
    ASSERT_EQ(0, m_engine->ConnectToServer(nId, nRun, "127.0.0.1", server.Port(), 3000));
    PushPacket(m_send, MakePacket(64, 3), nId);
    loopback::Peer peer(server.Accept(3000));
    std::string packet;
    ASSERT_TRUE(peer.ReadPacket(packet, 3000));
    EXPECT_EQ(MakePacket(64, 3), packet);
    EXPECT_TRUE(m_recorder->Events().empty());
}

TEST_F(OutgoingTest, ConnectsBeforeStartAreTakenInInCallOrder)
{
    loopback::Listener server;
    std::vector<unsigned int> ids(3);
    for (unsigned int& nId : ids) {
        ASSERT_EQ(0, m_engine->ConnectToServerAsync(nId, "127.0.0.1", server.Port(), 3000));
    }
    ASSERT_EQ(0, m_engine->Start());
    ASSERT_TRUE(m_recorder->WaitCount(TOVR_CONNECT_OK, 3, 3000));
    std::vector<unsigned int> reported;
    for (const CallbackEvent& event : m_recorder->Events()) {
        reported.push_back(event.nConnectId);
    }
    EXPECT_EQ(ids, reported);
}

TEST_F(OutgoingTest, StoppingWithWaitingRecordsReleasesThemOnce)
{
    loopback::Listener server;
    unsigned int nId = 0;
    ASSERT_EQ(0, m_engine->ConnectToServerAsync(nId, "127.0.0.1", server.Port(), 3000));
    ASSERT_EQ(0, m_engine->ConnectToServerAsync(nId, "127.0.0.1", server.Port(), 3000));
    // Never started: destruction releases both records and their sockets.
    m_engine.reset();
    for (int i = 0; i < 2; ++i) {
        loopback::Peer peer(server.Accept(3000));
        ASSERT_GE(peer.Fd(), 0);
        EXPECT_TRUE(peer.WaitClosed(3000));
    }
    EXPECT_TRUE(m_recorder->Events().empty());
}

TEST_F(OutgoingTest, ReceiveLimitHoldsTheRate)
{
    const uint32_t kRate = 2 * 1024 * 1024;
    m_engine->SetNetflowRecvSpeed(kRate);
    loopback::Listener server;
    unsigned int nId = 0;
    loopback::Peer peer = StartConnected(server, nId);
    ASSERT_GE(peer.Fd(), 0);

    const uint32_t kPacket = 16 * 1024;
    std::atomic<bool> bStop(false);
    // Timed from before the first byte is written, so packets that pile up
    // in the queue before they are popped cannot inflate the rate.
    const auto begin = Clock::now();
    std::thread writer([&] {
        const std::string packet = MakePacket(kPacket - 6, 0);
        for (int i = 0; i < 512 && !bStop; ++i) {  // at most 8 MiB
            if (!peer.SendAll(packet)) {
                break;
            }
        }
    });
    uint64_t nBytes = 0;
    while (MsSince(begin) < 1500) {
        ReceivedPacket packet;
        if (PopPacket(m_rev, packet, 50)) {
            EXPECT_EQ(nId, static_cast<unsigned int>(packet.nAppend));
            nBytes += packet.data.size();
        }
    }
    const double dRate = nBytes * 1000.0 / MsSince(begin);
    EXPECT_LE(dRate, kRate * 1.1);
    EXPECT_GE(dRate, kRate * 0.3);

    bStop = true;
    m_engine->Stop();  // closes the connection, so the writer's send fails
    writer.join();
}

}  // namespace
