// CTest label: threaded
// Listener engine over real loopback connections.

#include "network_server_tovr.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "blocked_thread.h"
#include "engine_test_support.h"
#include "log.h"
#include "poll_until.h"
#include "text_shape.h"

using namespace tovr_lib;
using namespace engine_test;

namespace {

class ListenerTest : public ::testing::Test {
protected:
    ListenerTest() : m_rev(true, 0), m_send(false, 0), m_server(m_rev, m_send, 4096)
    {
        LogLevel(5);
        m_server.SetNetClientCallback(&CallbackRecorder::OnEvent, &m_recorder);
    }
    ~ListenerTest() override
    {
        m_server.Stop();
        LogLevel(4);
    }

    void Listen()
    {
        for (int i = 0; i < 5 && m_nPort == 0; ++i) {
            const unsigned short nPort = loopback::UnusedPort();
            if (m_server.CreateServer("127.0.0.1", nPort) == 0) {
                m_nPort = nPort;
            }
        }
        ASSERT_NE(0, m_nPort);
    }
    void ListenAndStart()
    {
        Listen();
        ASSERT_EQ(0, m_server.Start());
    }

    // Connects the peer and returns the id the listener reported for it.
    unsigned int ConnectPeer(loopback::Peer& peer)
    {
        const size_t nBefore = m_recorder.Count(TOVR_CONNECT_NEW_CLIENT);
        EXPECT_TRUE(peer.Connect(m_nPort));
        EXPECT_TRUE(m_recorder.WaitCount(TOVR_CONNECT_NEW_CLIENT, nBefore + 1, 3000));
        unsigned int nId = 0;
        for (const CallbackEvent& event : m_recorder.Events()) {
            if (event.nType == TOVR_CONNECT_NEW_CLIENT) {
                nId = event.nConnectId;
            }
        }
        return nId;
    }

    CDataBufferSTLDeque m_rev;
    CDataBufferSTLDeque m_send;
    CallbackRecorder m_recorder;
    CNetworkServerTovr m_server;
    unsigned short m_nPort = 0;
};

TEST_F(ListenerTest, ManyConnectionsArePacketsRoutedByConnectionId)
{
    ListenAndStart();
    const uint32_t kPeers = 200;
    std::vector<std::unique_ptr<loopback::Peer>> peers;
    std::vector<unsigned int> ids;
    for (uint32_t i = 0; i < kPeers; ++i) {
        peers.emplace_back(new loopback::Peer);
        ids.push_back(ConnectPeer(*peers.back()));
    }
    EXPECT_EQ(kPeers, std::set<unsigned int>(ids.begin(), ids.end()).size());
    EXPECT_EQ(0u, std::count(ids.begin(), ids.end(), 0u));

    // In: every packet arrives tagged with its sender's id.
    for (uint32_t i = 0; i < kPeers; ++i) {
        ASSERT_TRUE(peers[i]->SendAll(MakePacket(16 + i, i)));
    }
    for (uint32_t n = 0; n < kPeers; ++n) {
        ReceivedPacket packet;
        ASSERT_TRUE(PopPacket(m_rev, packet, 3000));
        const uint32_t nTag = PacketTag(packet.data.data(), packet.data.size());
        ASSERT_LT(nTag, kPeers);
        EXPECT_EQ(ids[nTag], static_cast<unsigned int>(packet.nAppend));
        EXPECT_EQ(MakePacket(16 + nTag, nTag), packet.data);
    }

    // Out: a packet pushed for an id reaches that peer only.
    for (uint32_t i = kPeers; i-- > 0;) {
        PushPacket(m_send, MakePacket(100 + i, i), ids[i]);
    }
    for (uint32_t i = 0; i < kPeers; ++i) {
        std::string packet;
        ASSERT_TRUE(peers[i]->ReadPacket(packet, 3000)) << "peer " << i;
        EXPECT_EQ(MakePacket(100 + i, i), packet);
    }
    EXPECT_EQ(0u, m_recorder.Count(TOVR_CONNECT_CLOSE));
}

TEST_F(ListenerTest, LargePacketsCrossIntact)
{
    ListenAndStart();
    loopback::Peer peer;
    const unsigned int nId = ConnectPeer(peer);
    // Larger than the 4096-byte receive buffer: it must grow, and the whole
    // packet is written although the socket takes it in pieces.
    const std::string big = MakePacket(3 * 1024 * 1024, 7);
    std::thread writer([&] { peer.SendAll(big); });
    ReceivedPacket packet;
    ASSERT_TRUE(PopPacket(m_rev, packet, 5000));
    writer.join();
    EXPECT_EQ(nId, static_cast<unsigned int>(packet.nAppend));
    EXPECT_TRUE(packet.data == big);

    PushPacket(m_send, big, nId);
    std::string echoed;
    ASSERT_TRUE(peer.ReadPacket(echoed, 5000));
    EXPECT_TRUE(echoed == big);
}

TEST_F(ListenerTest, BadByteStreamClosesOnlyThatConnection)
{
    const struct {
        const char* name;
        std::string bytes;
    } kBadStreams[] = {
        {"first octet not a SEQUENCE", std::string("\x31\x02\x00\x00", 4)},
        {"five length octets", std::string("\x30\x85\x00\x00\x00\x00\x01", 7)},
        {"longer than 128 MiB", std::string("\x30\x84\x08\x00\x00\x01", 6)},
        {"garbage after a good packet", MakePacket(8, 1) + std::string("\x00\x01\x02\x03", 4)},
    };
    ListenAndStart();
    loopback::Peer steady;
    const unsigned int nSteadyId = ConnectPeer(steady);

    for (const auto& bad : kBadStreams) {
        SCOPED_TRACE(bad.name);
        loopback::Peer offender;
        const unsigned int nBadId = ConnectPeer(offender);
        ASSERT_TRUE(offender.SendAll(bad.bytes));
        EXPECT_TRUE(offender.WaitClosed(3000));
        ASSERT_TRUE(m_recorder.WaitEvents(nBadId, 2, 3000));
        // A good packet before the bad bytes may have been delivered.
        ReceivedPacket packet;
        while (PopPacket(m_rev, packet, 0)) {
            EXPECT_EQ(nBadId, static_cast<unsigned int>(packet.nAppend));
        }
        const std::vector<CallbackEvent> events = m_recorder.EventsOf(nBadId);
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ(TOVR_CONNECT_CLOSE, events[1].nType);

        // The other connection goes on both ways.
        ASSERT_TRUE(steady.SendAll(MakePacket(10, 99)));
        ASSERT_TRUE(PopPacket(m_rev, packet, 3000));
        EXPECT_EQ(nSteadyId, static_cast<unsigned int>(packet.nAppend));
        PushPacket(m_send, MakePacket(12, 98), nSteadyId);
        std::string reply;
        ASSERT_TRUE(steady.ReadPacket(reply, 3000));
        EXPECT_EQ(MakePacket(12, 98), reply);
    }
    EXPECT_TRUE(m_recorder.EventsOf(nSteadyId).size() == 1u);
}

TEST_F(ListenerTest, CloseClientClosesOnceAndIgnoresUnknownIds)
{
    ListenAndStart();
    loopback::Peer closed;
    loopback::Peer kept;
    const unsigned int nClosedId = ConnectPeer(closed);
    const unsigned int nKeptId = ConnectPeer(kept);

    EXPECT_EQ(0, m_server.CloseClient(nClosedId));
    EXPECT_TRUE(closed.WaitClosed(3000));
    ASSERT_TRUE(m_recorder.WaitCount(TOVR_CONNECT_CLOSE, 1, 3000));

    // Again, and for ids that never existed (0 included): nothing happens.
    EXPECT_EQ(0, m_server.CloseClient(nClosedId));
    EXPECT_EQ(0, m_server.CloseClient(0));
    EXPECT_EQ(0, m_server.CloseClient(nKeptId + 100000));
    // A packet for the closed id, and one with id 0 that is no control
    // entry, are dropped without holding up the queue.
    PushPacket(m_send, MakePacket(8, 1), nClosedId);
    PushPacket(m_send, MakePacket(8, 2), 0);
    PushPacket(m_send, MakePacket(8, 3), nKeptId);
    std::string packet;
    ASSERT_TRUE(kept.ReadPacket(packet, 3000));
    EXPECT_EQ(MakePacket(8, 3), packet);

    const std::vector<CallbackEvent> events = m_recorder.EventsOf(nClosedId);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(TOVR_CONNECT_CLOSE, events[1].nType);
    EXPECT_EQ(1u, m_recorder.EventsOf(nKeptId).size());
}

TEST_F(ListenerTest, IdleConnectionIsClosedWhileActiveOneStays)
{
    m_server.SetAutoCloseNoAccessConnectTime(2);
    ListenAndStart();
    loopback::Peer idle;
    loopback::Peer active;
    const unsigned int nIdleId = ConnectPeer(idle);
    const unsigned int nActiveId = ConnectPeer(active);

    const auto begin = Clock::now();
    bool bIdleClosed = false;
    while (!bIdleClosed && MsSince(begin) < 8000) {
        ASSERT_TRUE(active.SendAll(MakePacket(4, 1)));
        bIdleClosed = idle.WaitClosed(200);
    }
    EXPECT_TRUE(bIdleClosed);
    ASSERT_TRUE(m_recorder.WaitCount(TOVR_CONNECT_CLOSE, 1, 1000));
    EXPECT_EQ(TOVR_CONNECT_CLOSE, m_recorder.EventsOf(nIdleId).back().nType);
    EXPECT_EQ(1u, m_recorder.EventsOf(nActiveId).size());
    PushPacket(m_send, MakePacket(4, 2), nActiveId);
    std::string packet;
    EXPECT_TRUE(active.ReadPacket(packet, 3000));
}

TEST_F(ListenerTest, SendLimitHoldsTheRateAndLiftsWhenSwitchedOff)
{
    const uint32_t kRate = 2 * 1024 * 1024;
    m_server.SetNetflowSendSpeed(kRate);
    ListenAndStart();
    loopback::Peer peer;
    const unsigned int nId = ConnectPeer(peer);

    const uint32_t kPacket = 64 * 1024;
    const uint32_t kPackets = 64;  // 4 MiB: more than the measured window takes
    std::vector<std::string> packets;
    for (uint32_t i = 0; i < kPackets; ++i) {
        packets.push_back(MakePacket(kPacket - 6, i));
    }
    // Timed from before the first push, so bytes that pile up in the socket
    // buffers before the peer reads cannot inflate the rate; the window lasts
    // a second past the pushes however long a loaded machine takes for them.
    const auto begin = Clock::now();
    for (const std::string& packet : packets) {
        PushPacket(m_send, packet, nId);
    }
    const auto pushed = Clock::now();
    std::vector<char> buf(1 << 20);
    uint64_t nBytes = 0;
    while (MsSince(begin) < 1500 || MsSince(pushed) < 1000) {
        const ssize_t n = peer.ReadSome(buf.data(), buf.size(), 100);
        ASSERT_GE(n, 0);
        nBytes += static_cast<uint64_t>(n);
    }
    const double dRate = nBytes * 1000.0 / MsSince(begin);
    EXPECT_LE(dRate, kRate * 1.1);
    EXPECT_GE(dRate, kRate * 0.3);

    // Switched off while paused: interest and the queue come back by themselves.
    m_server.SetNetflowSendSpeed(0);
    const uint64_t nTotal = static_cast<uint64_t>(kPacket) * kPackets;
    const auto rest = Clock::now();
    while (nBytes < nTotal && MsSince(rest) < 5000) {
        const ssize_t n = peer.ReadSome(buf.data(), buf.size(), 100);
        ASSERT_GE(n, 0);
        nBytes += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(nTotal, nBytes);
}

// A send-queue pass that runs out of tokens leaves entries on the queue after
// its pops cleared the queue's signal; they must go out once tokens return,
// also when the next refill comes at once and sending never pauses.
TEST_F(ListenerTest, QueueEntriesLeftByAStarvedPassAreSentWithoutANewPush)
{
    m_server.SetNetflowSendSpeed(200000);  // 10000 tokens per 50 ms
    ListenAndStart();
    loopback::Peer peer;
    const unsigned int nId = ConnectPeer(peer);
    std::string packet;
    PushPacket(m_send, MakePacket(5000 - 6, 1), nId);  // leaves 5000 tokens
    ASSERT_TRUE(peer.ReadPacket(packet, 3000));
    usleep(300 * 1000);  // the next refill is due as soon as it is asked for

    // The first pass writes 5000 bytes of B and stops short of tokens with C
    // still queued; the refill of the next pass finishes B.
    PushPacket(m_send, MakePacket(12000 - 6, 2), nId);
    PushPacket(m_send, MakePacket(100 - 6, 3), nId);
    ASSERT_TRUE(peer.ReadPacket(packet, 3000));
    EXPECT_EQ(MakePacket(12000 - 6, 2), packet);
    ASSERT_TRUE(peer.ReadPacket(packet, 3000));
    EXPECT_EQ(MakePacket(100 - 6, 3), packet);
}

TEST_F(ListenerTest, RestartKeepsIdsFreshAndStopReportsNothing)
{
    ListenAndStart();
    loopback::Peer first;
    const unsigned int nFirstId = ConnectPeer(first);
    PushPacket(m_send, MakePacket(1024, 1), nFirstId);
    ASSERT_EQ(0, m_server.Stop());
    EXPECT_TRUE(first.WaitClosed(3000));
    EXPECT_EQ(0u, m_recorder.Count(TOVR_CONNECT_CLOSE));

    // The listening socket went with the stop: a new one precedes the start.
    ASSERT_EQ(0, m_server.CreateServer("127.0.0.1", m_nPort));
    ASSERT_EQ(0, m_server.Start());
    loopback::Peer second;
    const unsigned int nSecondId = ConnectPeer(second);
    EXPECT_GT(nSecondId, nFirstId);
    ASSERT_TRUE(second.SendAll(MakePacket(4, 5)));
    ReceivedPacket packet;
    ASSERT_TRUE(PopPacket(m_rev, packet, 3000));
    EXPECT_EQ(nSecondId, static_cast<unsigned int>(packet.nAppend));
}

// The engine sleeps until its next timer; the first idle check of a run
// comes ten seconds after its start. A request from another thread that
// failed to wake the loop would wait for that check, so each must close the
// peer's connection well before it.
TEST_F(ListenerTest, RequestsFromAnotherThreadWakeAnIdleLoop)
{
    struct Case {
        const char* pszName;
        std::function<void(CNetworkServerTovr&, unsigned int)> request;
    };
    const Case cases[] = {
        {"StopAsync", [](CNetworkServerTovr& server, unsigned int) { server.StopAsync(); }},
        {"Stop", [](CNetworkServerTovr& server, unsigned int) { server.Stop(); }},
        {"CloseClient", [](CNetworkServerTovr& server, unsigned int nId) { server.CloseClient(nId); }},
        {"shorter auto-close time",
         [](CNetworkServerTovr& server, unsigned int) { server.SetAutoCloseNoAccessConnectTime(1); }},
    };
    const int kWellBeforeTheIdleCheckMs = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_server.Stop();
        m_server.SetAutoCloseNoAccessConnectTime(600);
        m_nPort = 0;
        ListenAndStart();
        loopback::Peer peer;
        const unsigned int nId = ConnectPeer(peer);
        // Stop returns only after the teardown: the peer is watched meanwhile.
        std::thread requester([&] { c.request(m_server, nId); });
        EXPECT_TRUE(peer.WaitClosed(kWellBeforeTheIdleCheckMs));
        requester.join();
    }
}

// Index of the first event of this type for the connection, or -1.
int IndexOf(const std::vector<CallbackEvent>& events, unsigned int nConnectId, TOVR_NET_CALLBACK_TYPE nType)
{
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].nConnectId == nConnectId && events[i].nType == nType) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// At the cap a new connection takes the place of the oldest one that sent
// no valid request; when all have, it waits in the backlog until one
// closes. A burst of either is logged once.
TEST_F(ListenerTest, AtTheCapTheOldestUnconfirmedConnectionMakesRoom)
{
    m_server.SetMaxConnections(3);
    ListenAndStart();
    testing::internal::CaptureStdout();
    loopback::Peer peers[6];
    unsigned int ids[6] = {};
    for (int i = 0; i < 3; ++i) {
        ids[i] = ConnectPeer(peers[i]);
    }
    m_server.ConfirmConnect(ids[1]);
    ids[3] = ConnectPeer(peers[3]);  // the first goes
    EXPECT_TRUE(peers[0].WaitClosed(3000));
    ids[4] = ConnectPeer(peers[4]);  // the third: the second is confirmed
    EXPECT_TRUE(peers[2].WaitClosed(3000));
    m_server.ConfirmConnect(ids[3]);
    m_server.ConfirmConnect(ids[4]);

    // All three confirmed: the sixth waits until the second closes.
    ASSERT_TRUE(peers[5].Connect(m_nPort));
    peers[1].Close();
    ASSERT_TRUE(m_recorder.WaitCount(TOVR_CONNECT_NEW_CLIENT, 6, 3000));
    const std::vector<CallbackEvent> events = m_recorder.Events();
    ids[5] = events.back().nConnectId;
    EXPECT_LT(IndexOf(events, ids[1], TOVR_CONNECT_CLOSE), IndexOf(events, ids[5], TOVR_CONNECT_NEW_CLIENT));
    for (int i : {0, 2}) {
        EXPECT_NE(-1, IndexOf(events, ids[i], TOVR_CONNECT_CLOSE)) << i;
    }
    for (int i : {3, 4, 5}) {
        EXPECT_EQ(-1, IndexOf(events, ids[i], TOVR_CONNECT_CLOSE)) << i;
    }
    m_server.Stop();
    const std::string strOutput = testing::internal::GetCapturedStdout();
    // Two closes and one wait within the burst: one line.
    EXPECT_EQ(1u, CountOf(strOutput, "connections are at the cap")) << strOutput;
}

TEST_F(ListenerTest, AConnectionThatSendsNoValidRequestInTimeIsClosed)
{
    m_server.SetUnconfirmedCloseSecond(1);
    ListenAndStart();
    loopback::Peer idle;
    loopback::Peer valid;
    const unsigned int nIdle = ConnectPeer(idle);
    const unsigned int nValid = ConnectPeer(valid);
    m_server.ConfirmConnect(nValid);
    EXPECT_TRUE(idle.WaitClosed(5000));
    // The confirmed one stays: a packet it sends after the other's close
    // still arrives.
    ASSERT_TRUE(m_recorder.WaitCount(TOVR_CONNECT_CLOSE, 1, 3000));
    ASSERT_TRUE(valid.SendAll(MakePacket(10, 5)));
    uint32_t nSize = 0;
    int nAppend = 0;
    char* pData = m_rev.GetFrontAndPop2(nSize, nAppend, 3000);
    ASSERT_NE(nullptr, pData);
    EXPECT_EQ(nValid, static_cast<unsigned int>(nAppend));
    CDataBufferSTLDeque::FreePopData(pData);
    EXPECT_EQ(1u, m_recorder.Count(TOVR_CONNECT_CLOSE));
    EXPECT_EQ(1u, m_recorder.EventsOf(nIdle).size() - 1);
}

// A peer that takes nothing of what waits for it is closed after the stall
// time, however busily it sends meanwhile, and what it held unsent is no
// longer counted; a peer with nothing to take stays.
TEST_F(ListenerTest, APeerThatTakesNothingIsClosedWhateverItSends)
{
    m_server.SetSendStallCloseSecond(1);
    ListenAndStart();
    loopback::Peer stalled;
    loopback::Peer idle;
    const unsigned int nStalledId = ConnectPeer(stalled);
    const unsigned int nIdleId = ConnectPeer(idle);
    const std::string block = MakePacket(4 * 1024 * 1024, 1);
    for (int i = 0; i < 8; ++i) {  // far more than the sockets between us hold
        ASSERT_NE(-1, m_server.PushToConnect(nStalledId, block.data(), static_cast<uint32_t>(block.size())));
    }
    const std::string heartbeat = MakePacket(4, 2);
    bool bClosed = false;
    for (const auto begin = Clock::now(); !bClosed && MsSince(begin) < 10000;) {
        stalled.SendAll(heartbeat);  // fails once the listener has closed it
        bClosed = m_recorder.WaitEvents(nStalledId, 2, 100);
    }
    ASSERT_TRUE(bClosed);
    EXPECT_EQ(TOVR_CONNECT_CLOSE, m_recorder.EventsOf(nStalledId).back().nType);
    // Blocks still on the send queue at the close go as they are taken.
    EXPECT_TRUE(test_support::PollUntil([&] { return m_server.GetQueuedBytesTotal() == 0; }, 3000))
        << m_server.GetQueuedBytesTotal() << " bytes still counted";
    EXPECT_TRUE(stalled.WaitClosed(3000));

    PushPacket(m_send, MakePacket(8, 3), nIdleId);
    std::string packet;
    ASSERT_TRUE(idle.ReadPacket(packet, 3000));
    EXPECT_EQ(MakePacket(8, 3), packet);
    EXPECT_EQ(1u, m_recorder.EventsOf(nIdleId).size());
}

// A peer that reads, however slowly, stays: what its socket acknowledges
// gives it the time again, also when that is too little for the socket to
// take more.
TEST_F(ListenerTest, APeerThatReadsSlowlyStays)
{
    m_server.SetSendStallCloseSecond(4);
    ListenAndStart();
    loopback::Peer slow;
    const unsigned int nId = ConnectPeer(slow);
    const int nSmallBuffer = 64 * 1024;  // so that the listener's writes are refused early
    ASSERT_EQ(0, setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &nSmallBuffer, sizeof(nSmallBuffer)));
    const std::string block = MakePacket(1024 * 1024, 1);
    const int kBlocks = 16;
    for (int i = 0; i < kBlocks; ++i) {
        ASSERT_NE(-1, m_server.PushToConnect(nId, block.data(), static_cast<uint32_t>(block.size())));
    }
    // At most about 3 MB/s: longer in all than the stall time, and each
    // pause far shorter.
    const uint64_t nTotal = block.size() * kBlocks;
    std::vector<char> buf(64 * 1024);
    uint64_t nRead = 0;
    for (const auto begin = Clock::now(); nRead < nTotal && MsSince(begin) < 60000;) {
        const ssize_t n = slow.ReadSome(buf.data(), buf.size(), 1000);
        ASSERT_GE(n, 0) << "closed after " << nRead << " bytes";
        nRead += static_cast<uint64_t>(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pace of a slow reader
    }
    EXPECT_EQ(nTotal, nRead);
    EXPECT_EQ(0u, m_recorder.Count(TOVR_CONNECT_CLOSE));
}

// ---------------------------------------------- on the engines' test clock --

// The listener on EngineClock, which stands still until a test moves it: a
// stall time of 30 s passes at once, and nothing else of the engine's times
// passes meanwhile (its rate bucket refills only when the clock moves).
class ListenerOnTestClock : public ListenerTest {
protected:
    static const uint32_t kStallSecond = 30;

    ListenerOnTestClock() { m_server.SetClock(&EngineClock::Now); }

    pid_t EngineTid() { return m_recorder.Events().front().nEngineTid; }
    // Moves the clock past the stall time of every connection watched so
    // far and has the engine look at them at once.
    void PassTheStallTime()
    {
        EngineClock::Advance((kStallSecond + 1) * 1000);
        m_server.WakeLoop();
    }
};

bool Writable(int fd)
{
    pollfd pfd = {fd, POLLOUT, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT) != 0;
}

// The bytes a socket holds that its peer has not acknowledged.
int Unacknowledged(int fd)
{
    int nBytes = -1;
    ioctl(fd, SIOCOUTQ, &nBytes);
    return nBytes;
}

// The engine's socket is full and stays full: its peer reads a little at a
// time, far too little for the socket to take more, so the engine writes
// nothing for the whole stall time. What the peer took gives it the time
// again; a listener that closed it would leave it short of the blocks.
TEST_F(ListenerOnTestClock, APeerThatReadsALittleWhileItsSocketIsFullStays)
{
    m_server.SetSendStallCloseSecond(kStallSecond);
    ListenAndStart();
    loopback::Peer slow;
    const unsigned int nId = ConnectPeer(slow);
    const int nSmallBuffer = 64 * 1024;
    ASSERT_EQ(0, setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &nSmallBuffer, sizeof(nSmallBuffer)));
    // The engine's socket of a fixed size (the kernel doubles it), so that
    // the reads below free far less than it takes to make it writable (a
    // third of it).
    const int fd = m_recorder.EventsOf(nId).front().fd;
    const int nSendBuffer = 1024 * 1024;
    ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &nSendBuffer, sizeof(nSendBuffer)));
    const std::string block = MakePacket(1024 * 1024, 1);
    const int kBlocks = 8;  // far more than both sockets hold
    for (int i = 0; i < kBlocks; ++i) {
        ASSERT_NE(-1, m_server.PushToConnect(nId, block.data(), static_cast<uint32_t>(block.size())));
    }
    // Full: the engine wrote until its socket took no more and sleeps.
    ASSERT_TRUE(test_support::PollUntil([&] { return !Writable(fd); }, 5000));
    ASSERT_TRUE(blocked_thread::WaitUntilBlocked(EngineTid()));
    const int nFullOutq = Unacknowledged(fd);

    // A little at a time, until the peer has taken bytes from the socket.
    std::vector<char> buf(4096);
    uint64_t nRead = 0;
    ASSERT_TRUE(test_support::PollUntil(
        [&] {
            const ssize_t n = slow.ReadSome(buf.data(), buf.size(), 100);
            nRead += static_cast<uint64_t>(std::max<ssize_t>(n, 0));
            return Unacknowledged(fd) < nFullOutq;
        },
        10000, 0));
    ASSERT_FALSE(Writable(fd)) << "read " << nRead << " bytes";

    PassTheStallTime();
    const uint64_t nTotal = block.size() * kBlocks;
    EXPECT_EQ(nTotal - nRead, loopback::ReadExactly(slow.Fd(), nTotal - nRead, 5000).size());
    EXPECT_EQ(0u, m_recorder.Count(TOVR_CONNECT_CLOSE));
}

// The engine's own rate limit holds it back for the whole stall time while
// the peer takes all it was sent: its socket takes more, so it gets the
// time again and the next refill reaches it.
TEST_F(ListenerOnTestClock, APeerThatTheRateLimitHoldsBackStays)
{
    const uint32_t kRate = 200000;
    const size_t kRefill = kRate / 20;  // what a 50 ms period of the bucket lets out
    m_server.SetSendStallCloseSecond(kStallSecond);
    m_server.SetNetflowSendSpeed(kRate);
    ListenAndStart();
    loopback::Peer peer;
    const unsigned int nId = ConnectPeer(peer);
    const std::string block = MakePacket(8 * kRefill, 1);
    ASSERT_NE(-1, m_server.PushToConnect(nId, block.data(), static_cast<uint32_t>(block.size())));

    // The clock stands still: the bucket's first refill goes out, and the
    // write that emptied it started the stall clock before the engine slept.
    ASSERT_EQ(kRefill, loopback::ReadExactly(peer.Fd(), kRefill, 5000).size());
    ASSERT_TRUE(blocked_thread::WaitUntilBlocked(EngineTid()));

    // The pass that finds the stall time over refills the bucket too.
    PassTheStallTime();
    EXPECT_EQ(kRefill, loopback::ReadExactly(peer.Fd(), kRefill, 5000).size());
    EXPECT_EQ(0u, m_recorder.Count(TOVR_CONNECT_CLOSE));
}

// A pass reads the clock twice for the loop itself (its idle check, and how
// long it may sleep). A deadline adds a read only while it watches a
// connection: an engine without a stall time or an unconfirmed close, or
// whose connections give them nothing to watch, pays nothing for them.
TEST_F(ListenerOnTestClock, APassReadsTheClockOnlyForTheDeadlinesThatWatchAConnection)
{
    const struct {
        const char* pszName;
        uint32_t nStallSecond;
        uint32_t nUnconfirmedSecond;
        bool bConfirm;
        bool bPeerTakesNothing;
        int64_t nReads;
    } cases[] = {
        {"no times set, an unconfirmed peer that takes nothing", 0, 0, false, true, 2},
        {"both times set, a confirmed peer with nothing to take", kStallSecond, 60, true, false, 2},
        {"an unconfirmed peer", 0, 60, false, false, 3},
        {"a confirmed peer that takes nothing", kStallSecond, 60, true, true, 3},
        {"an unconfirmed peer that takes nothing", kStallSecond, 60, false, true, 4},
    };
    const std::string block = MakePacket(1024 * 1024, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_server.Stop();
        m_server.SetSendStallCloseSecond(c.nStallSecond);
        m_server.SetUnconfirmedCloseSecond(c.nUnconfirmedSecond);
        m_nPort = 0;
        ListenAndStart();
        loopback::Peer peer;
        const unsigned int nId = ConnectPeer(peer);
        const int fd = m_recorder.EventsOf(nId).front().fd;
        if (c.bConfirm) {
            m_server.ConfirmConnect(nId);
        }
        if (c.bPeerTakesNothing) {
            for (int i = 0; i < 16; ++i) {  // far more than the sockets between us hold
                ASSERT_NE(-1, m_server.PushToConnect(nId, block.data(), static_cast<uint32_t>(block.size())));
            }
            ASSERT_TRUE(test_support::PollUntil([&] { return !Writable(fd); }, 5000));
        }
        // The first pass takes the confirmation in; the second is measured.
        const pid_t nTid = m_recorder.EventsOf(nId).front().nEngineTid;
        ASSERT_NE(-1, ClockReadsOfAWokenPass(m_server, nTid));
        EXPECT_EQ(c.nReads, ClockReadsOfAWokenPass(m_server, nTid));
    }
}

// A cap lowered while connections are open holds from the next accept on:
// the oldest unconfirmed connections close until the new one fits.
TEST_F(ListenerTest, ALoweredCapHoldsFromTheNextConnectionOn)
{
    m_server.SetMaxConnections(5);
    ListenAndStart();
    loopback::Peer peers[6];
    unsigned int ids[6] = {};
    for (int i = 0; i < 5; ++i) {
        ids[i] = ConnectPeer(peers[i]);
    }
    m_server.ConfirmConnect(ids[4]);
    m_server.SetMaxConnections(2);
    ids[5] = ConnectPeer(peers[5]);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(peers[i].WaitClosed(3000)) << i;
    }
    ASSERT_TRUE(m_recorder.WaitCount(TOVR_CONNECT_CLOSE, 4, 3000));
    const std::vector<CallbackEvent> events = m_recorder.Events();
    for (int i = 0; i < 4; ++i) {
        EXPECT_LT(IndexOf(events, ids[i], TOVR_CONNECT_CLOSE), IndexOf(events, ids[5], TOVR_CONNECT_NEW_CLIENT));
    }
    for (int i : {4, 5}) {
        EXPECT_EQ(-1, IndexOf(events, ids[i], TOVR_CONNECT_CLOSE)) << i;
    }
}

// A quarter of the descriptor limit stays for the rest of the process, at
// least 256 where the limit allows it, and one connection is always allowed.
TEST(ListenerDescriptorReserve, CapOfALimit)
{
    const struct {
        uint64_t nLimit;
        uint32_t nCap;
    } cases[] = {{100000, 75000}, {4096, 3072}, {1024, 768}, {512, 256}, {300, 150}, {8, 4}, {1, 1}, {0, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.nCap, CNetworkServerTovr::ConnectCapOfDescriptorLimit(c.nLimit)) << "limit " << c.nLimit;
    }
}

TEST_F(ListenerTest, CreateServerOnBusyPortFailsAndRetryWorks)
{
    loopback::Listener busy;
    EXPECT_NE(0, m_server.CreateServer("127.0.0.1", busy.Port()));
    std::string strIp;
    unsigned short nPort = 0;
    m_server.GetServerBindIpPort(strIp, nPort);
    EXPECT_EQ("127.0.0.1", strIp);
    EXPECT_EQ(busy.Port(), nPort);

    ListenAndStart();
    loopback::Peer peer;
    EXPECT_NE(0u, ConnectPeer(peer));
}

using ListenerDeathTest = ListenerTest;

TEST_F(ListenerDeathTest, StartWithoutListeningSocketEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            m_server.Start();
            test_support::AwaitEndOfProcess();
        },
        ::testing::ExitedWithCode(255), "");
}

// Every descriptor that the engine and its queues opened must stay out of
// commands that the process forks later.
TEST(ListenerDescriptors, AreCloseOnExec)
{
    auto listFds = [] {
        std::map<int, std::string> fds;
        DIR* pDir = opendir("/proc/self/fd");
        while (dirent* pEntry = readdir(pDir)) {
            const int fd = atoi(pEntry->d_name);
            char target[256] = {0};
            const std::string path = std::string("/proc/self/fd/") + pEntry->d_name;
            if (fd != dirfd(pDir) && readlink(path.c_str(), target, sizeof(target) - 1) > 0) {
                fds[fd] = target;
            }
        }
        closedir(pDir);
        return fds;
    };
    const std::map<int, std::string> before = listFds();

    CDataBufferSTLDeque rev(true, 0);
    CDataBufferSTLDeque send(false, 0);
    CallbackRecorder recorder;
    CNetworkServerTovr server(rev, send, 4096);
    server.SetNetClientCallback(&CallbackRecorder::OnEvent, &recorder);
    const unsigned short nPort = loopback::UnusedPort();
    ASSERT_EQ(0, server.CreateServer("127.0.0.1", nPort));
    ASSERT_EQ(0, server.Start());
    loopback::Peer peer;
    ASSERT_TRUE(peer.Connect(nPort));
    ASSERT_TRUE(recorder.WaitCount(TOVR_CONNECT_NEW_CLIENT, 1, 3000));
    EXPECT_TRUE(recorder.Events()[0].bCloseOnExec);

    size_t nChecked = 0;
    for (const auto& item : listFds()) {
        if (before.count(item.first) != 0) {
            continue;
        }
        ++nChecked;
        EXPECT_TRUE(fcntl(item.first, F_GETFD) & FD_CLOEXEC) << "fd " << item.first << " " << item.second;
    }
    // Queue pipes and epoll sets, the listening and accepted sockets, the peer.
    EXPECT_GE(nChecked, 5u);
    server.Stop();
}

// Out of descriptors, accept fails while the connection waits in the
// backlog: the listener must back off and log rate-limited instead of
// spinning, and accept the waiting connections once descriptors return.
// Runs in a child process, whose descriptor limit it lowers once the engine
// holds every descriptor of its own (it has accepted a first connection),
// and raises again once the parent has seen the failure logged.
TEST(ListenerDescriptorShortage, BacksOffAndRecovers)
{
    const unsigned short nPort = loopback::UnusedPort();
    int out[2];
    int go[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(go, O_CLOEXEC));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        setvbuf(stdout, nullptr, _IOLBF, 0);  // each log line reaches the parent as it is written
        LogLevel(5);
        CDataBufferSTLDeque rev(true, 0);
        CDataBufferSTLDeque send(false, 0);
        CallbackRecorder recorder;
        CNetworkServerTovr server(rev, send, 4096);
        server.SetNetClientCallback(&CallbackRecorder::OnEvent, &recorder);
        if (server.CreateServer("127.0.0.1", nPort) != 0 || server.Start() != 0) {
            _exit(2);
        }
        loopback::Peer first;
        if (!first.Connect(nPort) || !recorder.WaitCount(TOVR_CONNECT_NEW_CLIENT, 1, 5000)) {
            _exit(4);
        }
        rlimit saved;
        getrlimit(RLIMIT_NOFILE, &saved);
        const int nLowestFree = dup(0);
        close(nLowestFree);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(nLowestFree);
        setrlimit(RLIMIT_NOFILE, &lowered);
        printf("READY\n");
        fflush(stdout);
        pollfd pfd{go[0], POLLIN, 0};
        const bool bFailureSeen = poll(&pfd, 1, 10000) == 1;
        setrlimit(RLIMIT_NOFILE, &saved);
        const bool bAccepted = recorder.WaitCount(TOVR_CONNECT_NEW_CLIENT, 4, 5000);
        server.Stop();
        fflush(stdout);
        _exit(!bFailureSeen ? 5 : bAccepted ? 0 : 3);
    }
    close(out[1]);

    std::string output;
    std::vector<std::unique_ptr<loopback::Peer>> peers;
    bool bToldChild = false;
    const auto begin = Clock::now();
    char buf[4096];
    while (MsSince(begin) < 15000) {
        pollfd pfd{out[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) != 1) {
            continue;
        }
        const ssize_t n = read(out[0], buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        output.append(buf, static_cast<size_t>(n));
        if (peers.empty() && output.find("READY\n") != std::string::npos) {
            for (int i = 0; i < 3; ++i) {
                peers.emplace_back(new loopback::Peer);
                EXPECT_TRUE(peers.back()->Connect(nPort));
            }
        }
        if (!bToldChild && output.find("accept new client is failed") != std::string::npos) {
            EXPECT_EQ(1, write(go[1], "x", 1));
            bToldChild = true;
        }
    }
    close(out[0]);
    close(go[0]);  // kept open until now, so that a late write never meets a closed pipe
    close(go[1]);
    int nStatus = 0;
    ASSERT_EQ(pid, waitpid(pid, &nStatus, 0));
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(0, WEXITSTATUS(nStatus)) << output;

    const size_t nFailLines = CountOf(output, "accept new client is failed");
    EXPECT_GE(nFailLines, 1u) << output;
    EXPECT_LE(nFailLines, 3u) << output.substr(0, 2000);
}

}  // namespace
