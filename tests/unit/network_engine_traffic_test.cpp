// CTest label: threaded
// Both multi-connection engines under file-transfer traffic, over real
// loopback sockets: shares of a rate limit among many connections, a small
// packet not waiting behind another connection's backlog, stop and start
// under the consumer's lock, bounded memory towards a peer that does not
// read, data before close, the engine's own packet limit and the peer address
// in events. Every wait has a deadline; nothing is timed.

#include <poll.h>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <numeric>

#include "asn_stream_transfer.h"
#include "engine_test_support.h"
#include "log.h"
#include "network_multi_client_tovr.h"
#include "network_server_tovr.h"
#include "poll_until.h"

using namespace tovr_lib;
using namespace engine_test;

namespace {

const int kDeadlineMs = test_support::kMachineWorkDeadlineMs;

// Jain's fairness index of per-connection byte counts: 1 when all are equal,
// 1/n when one connection has everything.
double JainIndex(const std::vector<uint64_t>& bytes)
{
    double dSum = 0;
    double dSquares = 0;
    for (uint64_t n : bytes) {
        dSum += static_cast<double>(n);
        dSquares += static_cast<double>(n) * static_cast<double>(n);
    }
    return dSquares == 0 ? 0 : dSum * dSum / (static_cast<double>(bytes.size()) * dSquares);
}

void ExpectFairShares(const std::vector<uint64_t>& bytes)
{
    const uint64_t nTotal = std::accumulate(bytes.begin(), bytes.end(), uint64_t(0));
    const uint64_t nMin = *std::min_element(bytes.begin(), bytes.end());
    EXPECT_GE(JainIndex(bytes), 0.9) << ::testing::PrintToString(bytes);
    EXPECT_GE(nMin * bytes.size(), nTotal / 4)
        << "a connection got less than a quarter of its share: " << ::testing::PrintToString(bytes);
}

// An engine with connected loopback peers; ids[i] is the engine's id of the
// connection whose other end is peers[i].
struct Rig {
    Rig() : rev(true, 0), send(false, 0) {}
    ~Rig()
    {
        if (engine) {
            engine->Stop();
        }
    }
    CDataBufferSTLDeque rev;
    CDataBufferSTLDeque send;
    CallbackRecorder recorder;
    std::unique_ptr<CNetworkMultiBase> engine;
    CNetworkServerTovr* pListener = nullptr;
    CNetworkMultiClientTovr* pOutgoing = nullptr;
    std::vector<std::unique_ptr<loopback::Peer>> peers;
    std::vector<unsigned int> ids;
};

unsigned short ListenOnFreePort(CNetworkServerTovr& server)
{
    for (int i = 0; i < 5; ++i) {
        const unsigned short nPort = loopback::UnusedPort();
        if (server.CreateServer("127.0.0.1", nPort) == 0) {
            return nPort;
        }
    }
    return 0;
}

// A started listener with nPeers connected peers. configure runs before Start.
void OpenListenerRig(Rig& rig, size_t nPeers, const std::function<void(CNetworkMultiBase&)>& configure)
{
    rig.pListener = new CNetworkServerTovr(rig.rev, rig.send, 4096);
    rig.engine.reset(rig.pListener);
    rig.engine->SetNetClientCallback(&CallbackRecorder::OnEvent, &rig.recorder);
    configure(*rig.engine);
    const unsigned short nPort = ListenOnFreePort(*rig.pListener);
    ASSERT_NE(0, nPort);
    ASSERT_EQ(0, rig.engine->Start());
    for (size_t i = 0; i < nPeers; ++i) {
        rig.peers.emplace_back(new loopback::Peer);
        ASSERT_TRUE(rig.peers.back()->Connect(nPort));
        ASSERT_TRUE(rig.recorder.WaitCount(TOVR_CONNECT_NEW_CLIENT, i + 1, kDeadlineMs));
        rig.ids.push_back(rig.recorder.Events()[i].nConnectId);
    }
}

// A started outgoing engine connected to nPeers peers of a plain listener.
void OpenOutgoingRig(Rig& rig, size_t nPeers, const std::function<void(CNetworkMultiBase&)>& configure)
{
    rig.pOutgoing = new CNetworkMultiClientTovr(rig.rev, rig.send, 131072);
    rig.engine.reset(rig.pOutgoing);
    rig.engine->SetNetClientCallback(&CallbackRecorder::OnEvent, &rig.recorder);
    configure(*rig.engine);
    ASSERT_EQ(0, rig.engine->Start());
    loopback::Listener server(static_cast<int>(nPeers));
    for (size_t i = 0; i < nPeers; ++i) {
        unsigned int nId = 0;
        ASSERT_EQ(0, rig.pOutgoing->ConnectToServerAsync(nId, "127.0.0.1", server.Port(), kDeadlineMs));
        rig.peers.emplace_back(new loopback::Peer(server.Accept(kDeadlineMs)));
        ASSERT_GE(rig.peers.back()->Fd(), 0);
        rig.ids.push_back(nId);
    }
    ASSERT_TRUE(rig.recorder.WaitCount(TOVR_CONNECT_OK, nPeers, kDeadlineMs));
}

// Keeps every peer's socket full of packets, round robin, from one thread:
// each peer offers the engine the same load.
class Flood {
public:
    Flood(const std::vector<std::unique_ptr<loopback::Peer>>& peers, const std::string& packet, uint32_t nPacketsEach)
        : m_thread([this, &peers, packet, nPacketsEach] { Run(peers, packet, nPacketsEach); })
    {}
    ~Flood()
    {
        m_bStop = true;
        m_thread.join();
    }

private:
    void Run(const std::vector<std::unique_ptr<loopback::Peer>>& peers, const std::string& packet,
             uint32_t nPacketsEach)
    {
        const uint64_t nEach = static_cast<uint64_t>(packet.size()) * nPacketsEach;
        std::vector<uint64_t> written(peers.size(), 0);
        bool bMore = true;
        while (!m_bStop && bMore) {
            bMore = false;
            for (size_t i = 0; i < peers.size(); ++i) {
                if (written[i] == nEach) {
                    continue;
                }
                bMore = true;
                const size_t nOffset = written[i] % packet.size();
                const ssize_t n =
                    send(peers[i]->Fd(), packet.data() + nOffset, packet.size() - nOffset, MSG_DONTWAIT | MSG_NOSIGNAL);
                written[i] += n > 0 ? static_cast<uint64_t>(n) : 0;
            }
            std::this_thread::yield();
        }
    }

    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// Reads every peer from one thread and counts the bytes per peer.
class Drain {
public:
    explicit Drain(const std::vector<std::unique_ptr<loopback::Peer>>& peers)
        : m_bytes(peers.size()), m_thread([this, &peers] { Run(peers); })
    {}
    ~Drain()
    {
        m_bStop = true;
        m_thread.join();
    }
    std::vector<uint64_t> Bytes()
    {
        std::vector<uint64_t> result;
        for (const auto& n : m_bytes) {
            result.push_back(n.load());
        }
        return result;
    }
    uint64_t Total()
    {
        const std::vector<uint64_t> bytes = Bytes();
        return std::accumulate(bytes.begin(), bytes.end(), uint64_t(0));
    }
    bool WaitTotal(uint64_t nTotal, int nTimeoutMs)
    {
        return test_support::PollUntil([&] { return Total() >= nTotal; }, nTimeoutMs, 5);
    }

private:
    void Run(const std::vector<std::unique_ptr<loopback::Peer>>& peers)
    {
        std::vector<char> buf(1 << 16);
        std::vector<pollfd> fds;
        for (const auto& peer : peers) {
            fds.push_back(pollfd{peer->Fd(), POLLIN, 0});
        }
        while (!m_bStop) {
            if (poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents & POLLIN) {
                    const ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    m_bytes[i] += n > 0 ? static_cast<uint64_t>(n) : 0;
                }
            }
        }
    }

    std::vector<std::atomic<uint64_t>> m_bytes;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// Pops the receive queue until nTotal bytes arrived; bytes per connection in
// the order of rig.ids.
bool CountReceived(Rig& rig, uint64_t nTotal, std::vector<uint64_t>& bytes)
{
    bytes.assign(rig.ids.size(), 0);
    uint64_t nSeen = 0;
    const auto begin = Clock::now();
    while (nSeen < nTotal && MsSince(begin) < kDeadlineMs) {
        ReceivedPacket packet;
        if (!PopPacket(rig.rev, packet, 50)) {
            continue;
        }
        const auto it = std::find(rig.ids.begin(), rig.ids.end(), static_cast<unsigned int>(packet.nAppend));
        if (it != rig.ids.end()) {
            bytes[static_cast<size_t>(it - rig.ids.begin())] += packet.data.size();
            nSeen += packet.data.size();
        }
    }
    return nSeen >= nTotal;
}

class EngineTraffic : public ::testing::Test {
protected:
    EngineTraffic() : m_rev(true, 0), m_send(false, 0) { LogLevel(5); }
    ~EngineTraffic() override { LogLevel(4); }

    // Queues of the tests that build their engine themselves (declared
    // first, so they outlive it).
    CDataBufferSTLDeque m_rev;
    CDataBufferSTLDeque m_send;
};

// ------------------------------------------------------------- fairness --

struct ShareCase {
    const char* name;
    size_t nConnections;
    uint32_t nRate;  // bytes per second, 0: no limit
    uint32_t nPacket;
    uint64_t nMeasure;  // bytes over which the shares are compared
};

class ReceiveShares : public EngineTraffic, public ::testing::WithParamInterface<ShareCase> {};
class SendShares : public EngineTraffic, public ::testing::WithParamInterface<ShareCase> {};

std::string ShareCaseName(const ::testing::TestParamInfo<ShareCase>& row)
{
    return row.param.name;
}

// The outgoing engine reads under its limit: before, the connection that the
// resume pass re-armed first took the whole refill and the others nothing;
// without a limit one connection's read went on while its socket had data.
TEST_P(ReceiveShares, EveryReceivingConnectionGetsAShare)
{
    const ShareCase& c = GetParam();
    Rig rig;
    OpenOutgoingRig(rig, c.nConnections, [&](CNetworkMultiBase& engine) { engine.SetNetflowRecvSpeed(c.nRate); });
    const std::string packet = MakePacket(c.nPacket - 6, 1);
    const uint32_t nPacketsEach = static_cast<uint32_t>(2 * c.nMeasure / c.nConnections / c.nPacket + 2);
    Flood flood(rig.peers, packet, nPacketsEach);
    std::vector<uint64_t> bytes;
    ASSERT_TRUE(CountReceived(rig, c.nMeasure, bytes));
    ExpectFairShares(bytes);
}

// The listener writes under its limit with each connection's packets queued
// one connection after another: before, the first connection's backlog went
// out before any byte of the others.
TEST_P(SendShares, EverySendingConnectionGetsAShare)
{
    const ShareCase& c = GetParam();
    Rig rig;
    // A rate below one token per refill holds every byte until all
    // connections have their backlog; then the real limit lets them go.
    OpenListenerRig(rig, c.nConnections, [&](CNetworkMultiBase& engine) { engine.SetNetflowSendSpeed(1); });
    const std::string packet = MakePacket(c.nPacket - 6, 2);
    const uint32_t nPacketsEach = static_cast<uint32_t>(2 * c.nMeasure / c.nConnections / c.nPacket + 2);
    Drain drain(rig.peers);
    for (unsigned int nId : rig.ids) {
        for (uint32_t i = 0; i < nPacketsEach; ++i) {
            PushPacket(rig.send, packet, nId);
        }
    }
    rig.engine->SetNetflowSendSpeed(c.nRate);
    ASSERT_TRUE(drain.WaitTotal(c.nMeasure, kDeadlineMs));
    ExpectFairShares(drain.Bytes());
}

INSTANTIATE_TEST_SUITE_P(Connections, ReceiveShares,
                         ::testing::Values(ShareCase{"c8_limit", 8, 8u << 20, 8192, 6u << 20},
                                           ShareCase{"c64_limit", 64, 16u << 20, 8192, 12u << 20},
                                           ShareCase{"c16_no_limit_large_packets", 16, 0, 512u << 10, 48u << 20}),
                         ShareCaseName);

// Without a limit the test's own pushes would decide the order; the limit
// makes the engine's shares the only order.
INSTANTIATE_TEST_SUITE_P(Connections, SendShares,
                         ::testing::Values(ShareCase{"c8_limit", 8, 8u << 20, 8192, 6u << 20},
                                           ShareCase{"c64_limit", 64, 16u << 20, 8192, 12u << 20}),
                         ShareCaseName);

TEST_F(EngineTraffic, SmallPacketDoesNotWaitBehindAnotherConnectionsBacklog)
{
    Rig rig;
    // Held (below one token per refill) until both connections have their
    // packets, so the order is the engine's, not that of the pushes.
    OpenListenerRig(rig, 2, [](CNetworkMultiBase& engine) { engine.SetNetflowSendSpeed(1); });
    Drain drainBig(rig.peers);  // counts both; the small packet is read from its count
    const uint32_t kBig = 1u << 20;
    const std::string big = MakePacket(kBig - 6, 3);
    for (int i = 0; i < 8; ++i) {
        PushPacket(rig.send, big, rig.ids[0]);  // two seconds at the limit
    }
    const std::string small = MakePacket(94, 4);
    PushPacket(rig.send, small, rig.ids[1]);
    rig.engine->SetNetflowSendSpeed(4u << 20);
    test_support::PollUntil([&] { return drainBig.Bytes()[1] >= small.size(); }, kDeadlineMs, 2);
    const std::vector<uint64_t> bytes = drainBig.Bytes();
    ASSERT_EQ(small.size(), bytes[1]);
    EXPECT_LT(bytes[0], 4u * kBig) << "the small packet waited for half of the other connection's backlog";
}

// ---------------------------------------------------------- stop, start --

// A consumer whose callback takes its own lock, as the file destination's
// manager does, and a test that stops and starts the engine under that lock.
struct LockingConsumer {
    static void OnEvent(unsigned int nConnectId, TOVR_NET_CALLBACK_TYPE nType, void* pAppend, int fd)
    {
        LockingConsumer* pSelf = static_cast<LockingConsumer*>(pAppend);
        ++pSelf->nEntered;
        std::lock_guard<std::mutex> lock(pSelf->mutex);
        CallbackRecorder::OnEvent(nConnectId, nType, &pSelf->recorder, fd);
    }
    bool WaitEntered(int nCount)
    {
        return test_support::PollUntil([&] { return nEntered >= nCount; }, kDeadlineMs, 1);
    }
    std::mutex mutex;
    std::atomic<int> nEntered{0};
    CallbackRecorder recorder;
};

// Runs fun on another thread; false when it has not returned within the
// deadline (a deadlock), in which case it is left running.
bool ReturnsInTime(const std::function<void()>& fun)
{
    auto pDone = std::make_shared<std::promise<void>>();
    std::future<void> done = pDone->get_future();
    std::thread([fun, pDone] {
        fun();
        pDone->set_value();
    }).detach();
    return done.wait_for(std::chrono::milliseconds(kDeadlineMs)) == std::future_status::ready;
}

TEST_F(EngineTraffic, ListenerStopAsyncAndRestartUnderTheCallbacksLock)
{
    LockingConsumer consumer;
    CNetworkServerTovr server(m_rev, m_send, 4096);
    server.SetNetClientCallback(&LockingConsumer::OnEvent, &consumer);
    ASSERT_NE(0, ListenOnFreePort(server));
    ASSERT_EQ(0, server.Start());

    loopback::Peer first;
    unsigned short nNewPort = 0;
    {
        std::unique_lock<std::mutex> lock(consumer.mutex);
        std::string strIp;
        unsigned short nPort = 0;
        server.GetServerBindIpPort(strIp, nPort);
        ASSERT_TRUE(first.Connect(nPort));
        ASSERT_TRUE(consumer.WaitEntered(1));  // the callback now waits for our lock
        ASSERT_TRUE(ReturnsInTime([&] {
            server.StopAsync();
            nNewPort = ListenOnFreePort(server);
            server.Start();
        }));
    }
    ASSERT_NE(0, nNewPort);
    // The old run finishes its callback, then closes its connection; the new
    // run serves the new port.
    EXPECT_TRUE(first.WaitClosed(kDeadlineMs));
    loopback::Peer second;
    ASSERT_TRUE(second.Connect(nNewPort));
    ASSERT_TRUE(consumer.recorder.WaitCount(TOVR_CONNECT_NEW_CLIENT, 2, kDeadlineMs));
    const unsigned int nId = consumer.recorder.Events().back().nConnectId;
    PushPacket(m_send, MakePacket(10, 5), nId);
    std::string echoed;
    EXPECT_TRUE(second.ReadPacket(echoed, kDeadlineMs));
    EXPECT_EQ(0u, consumer.recorder.Count(TOVR_CONNECT_CLOSE));  // teardown reports nothing
    EXPECT_TRUE(ReturnsInTime([&] { server.Stop(); }));
}

TEST_F(EngineTraffic, OutgoingStopAsyncAndRestartUnderTheCallbacksLock)
{
    LockingConsumer consumer;
    CNetworkMultiClientTovr client(m_rev, m_send, 131072);
    client.SetNetClientCallback(&LockingConsumer::OnEvent, &consumer);
    loopback::Listener server;
    ASSERT_EQ(0, client.Start());
    {
        std::unique_lock<std::mutex> lock(consumer.mutex);
        unsigned int nId = 0;
        ASSERT_EQ(0, client.ConnectToServerAsync(nId, "127.0.0.1", server.Port(), kDeadlineMs));
        loopback::Peer first(server.Accept(kDeadlineMs));
        ASSERT_TRUE(consumer.WaitEntered(1));
        ASSERT_TRUE(ReturnsInTime([&] {
            client.StopAsync();
            client.Start();
        }));
    }
    unsigned int nId = 0;
    ASSERT_EQ(0, client.ConnectToServerAsync(nId, "127.0.0.1", server.Port(), kDeadlineMs));
    loopback::Peer second(server.Accept(kDeadlineMs));
    ASSERT_TRUE(consumer.recorder.WaitEvents(nId, 1, kDeadlineMs));
    EXPECT_EQ(TOVR_CONNECT_OK, consumer.recorder.EventsOf(nId)[0].nType);
    ASSERT_TRUE(second.SendAll(MakePacket(20, 6)));
    ReceivedPacket packet;
    ASSERT_TRUE(PopPacket(m_rev, packet, kDeadlineMs));
    EXPECT_EQ(nId, static_cast<unsigned int>(packet.nAppend));
}

TEST_F(EngineTraffic, StopFromTheCallbackDoesNotWaitForItself)
{
    struct Stopper {
        static void OnEvent(unsigned int, TOVR_NET_CALLBACK_TYPE, void* pAppend, int)
        {
            Stopper* pSelf = static_cast<Stopper*>(pAppend);
            pSelf->nRet = pSelf->pEngine->Stop();
            pSelf->bDone = true;
        }
        CNetworkMultiBase* pEngine = nullptr;
        std::atomic<int> nRet{-1};
        std::atomic<bool> bDone{false};
    } stopper;
    CNetworkMultiClientTovr client(m_rev, m_send, 131072);
    stopper.pEngine = &client;
    client.SetNetClientCallback(&Stopper::OnEvent, &stopper);
    loopback::Listener server;
    ASSERT_EQ(0, client.Start());
    unsigned int nId = 0;
    ASSERT_EQ(0, client.ConnectToServerAsync(nId, "127.0.0.1", server.Port(), kDeadlineMs));
    loopback::Peer peer(server.Accept(kDeadlineMs));
    EXPECT_TRUE(test_support::PollUntil([&] { return stopper.bDone.load(); }, kDeadlineMs, 1));
    EXPECT_EQ(0, stopper.nRet);
    EXPECT_FALSE(client.IsRunning());
    EXPECT_TRUE(peer.WaitClosed(kDeadlineMs));
}

// Under ThreadSanitizer two loops over one connection table would race.
TEST_F(EngineTraffic, StartRacingStopRunsOneLoopAtATime)
{
    CallbackRecorder recorder;
    CNetworkMultiClientTovr client(m_rev, m_send, 131072);
    client.SetNetClientCallback(&CallbackRecorder::OnEvent, &recorder);
    loopback::Listener server(64);
    std::atomic<bool> bGo{false};
    auto starter = [&] {
        while (!bGo) {
        }
        for (int i = 0; i < 30; ++i) {
            client.Start();
        }
    };
    auto stopper = [&](bool bAsync) {
        while (!bGo) {
        }
        for (int i = 0; i < 30; ++i) {
            if (bAsync) {
                client.StopAsync();
            } else {
                client.Stop();
            }
        }
    };
    std::thread a(starter);
    std::thread b(stopper, false);
    std::thread c(stopper, true);
    std::thread d([&] {
        while (!bGo) {
        }
        for (int i = 0; i < 10; ++i) {
            unsigned int nId = 0;
            client.ConnectToServerAsync(nId, "127.0.0.1", server.Port(), 1000);
            PushPacket(m_send, MakePacket(10, 7), nId);
            std::this_thread::yield();
        }
    });
    bGo = true;
    a.join();
    b.join();
    c.join();
    d.join();

    // Whatever the interleaving, the engine still works afterwards.
    ASSERT_EQ(0, client.Start());
    unsigned int nId = 0;
    ASSERT_EQ(0, client.ConnectToServerAsync(nId, "127.0.0.1", server.Port(), kDeadlineMs));
    ASSERT_TRUE(recorder.WaitEvents(nId, 1, kDeadlineMs));
    EXPECT_EQ(TOVR_CONNECT_OK, recorder.EventsOf(nId)[0].nType);
    EXPECT_EQ(0, client.Stop());
    EXPECT_FALSE(client.IsRunning());
}

// ------------------------------------------------- bytes towards a peer --

TEST_F(EngineTraffic, PeerThatDoesNotReadHoldsTheProducerAtTheLimit)
{
    const uint64_t kLimit = 1u << 20;
    const uint32_t kBlock = 64u << 10;
    const int kBlocks = 256;  // 16 MiB offered
    Rig rig;
    OpenListenerRig(rig, 1, [&](CNetworkMultiBase& engine) { engine.SetConnectSendQueueLimit(kLimit); });
    const unsigned int nId = rig.ids[0];

    std::atomic<int> nPushed{0};
    std::atomic<int> nTimeouts{0};
    std::thread producer([&] {
        for (int i = 0; i < kBlocks; ++i) {
            const auto begin = Clock::now();
            while (rig.engine->WaitConnectSendRoom(nId, 20) != 0) {
                ++nTimeouts;
                if (MsSince(begin) > kDeadlineMs) {
                    return;
                }
            }
            ASSERT_GE(rig.engine->PushToConnect(nId, MakePacket(kBlock - 6, static_cast<uint32_t>(i)).data(), kBlock),
                      0);
            ++nPushed;
        }
    });
    // The peer reads nothing: the producer ends up waiting at the limit (for
    // good once the kernel's socket buffers are full), with at most the limit
    // plus one block counted.
    ASSERT_TRUE(
        test_support::PollUntil([&] { return nTimeouts >= 5 && rig.engine->IsConnectSendFull(nId); }, kDeadlineMs, 5));
    EXPECT_LE(rig.engine->GetConnectQueuedBytes(nId), kLimit + kBlock);
    EXPECT_LE(rig.send.GetDataSize(), kLimit + kBlock);
    EXPECT_LT(nPushed.load(), kBlocks / 2);

    // Once the peer reads, every block arrives, in order.
    for (int i = 0; i < kBlocks; ++i) {
        std::string packet;
        ASSERT_TRUE(rig.peers[0]->ReadPacket(packet, kDeadlineMs)) << "block " << i;
        ASSERT_EQ(static_cast<uint32_t>(i), PacketTag(packet.data(), static_cast<uint32_t>(packet.size())));
    }
    producer.join();
    EXPECT_EQ(kBlocks, nPushed.load());
    // The count drops just after the last byte is written.
    EXPECT_TRUE(test_support::PollUntil([&] { return rig.engine->GetConnectQueuedBytes(nId) == 0; }, kDeadlineMs, 1));
}

// A packet whose long span stays in its owner's buffer: counted at its size
// on the wire, sent byte for byte, and the buffer let go once it is written.
TEST_F(EngineTraffic, GatherPacketIsSentWholeAndLetsGoOfItsSpan)
{
    Rig rig;
    OpenListenerRig(rig, 1, [](CNetworkMultiBase&) {});
    const unsigned int nId = rig.ids[0];
    const std::string packet = MakePacket(300000, 77);
    std::shared_ptr<std::string> pSpan = std::make_shared<std::string>(packet.substr(100, 299000));
    std::unique_ptr<CGatherPacket> pGather(new CGatherPacket);
    pGather->AppendCopy(packet.data(), 100);
    pGather->AppendShared(pSpan->data(), static_cast<uint32_t>(pSpan->size()));
    pGather->AppendCopy(packet.data() + 299100, static_cast<uint32_t>(packet.size() - 299100));
    pGather->AddOwner(pSpan);
    ASSERT_EQ(0, rig.engine->PushGatherToConnect(nId, std::move(pGather)));
    std::string received;
    ASSERT_TRUE(rig.peers[0]->ReadPacket(received, kDeadlineMs));
    EXPECT_TRUE(received == packet);
    test_support::PollUntil([&] { return rig.engine->GetConnectQueuedBytes(nId) == 0 && pSpan.use_count() == 1; },
                            kDeadlineMs, 1);
    EXPECT_EQ(0u, rig.engine->GetConnectQueuedBytes(nId));
    EXPECT_EQ(1, pSpan.use_count());
    EXPECT_EQ(packet.size(), rig.engine->GetQueuedBytesPeak());
}

TEST_F(EngineTraffic, ClosingAFullConnectionReleasesItsWaitingProducer)
{
    Rig rig;
    OpenListenerRig(rig, 1, [](CNetworkMultiBase& engine) { engine.SetConnectSendQueueLimit(256u << 10); });
    const unsigned int nId = rig.ids[0];
    const std::string block = MakePacket((64u << 10) - 6, 8);
    const auto begin = Clock::now();
    while (rig.engine->PushToConnect(nId, block.data(), static_cast<uint32_t>(block.size())) == 0 ||
           rig.engine->WaitConnectSendRoom(nId, 20) == 0) {
        ASSERT_LT(MsSince(begin), kDeadlineMs);
    }
    rig.engine->CloseClient(nId);
    EXPECT_EQ(0, rig.engine->WaitConnectSendRoom(nId, kDeadlineMs));
    // The producer may find room before the close lands (the socket can
    // still take a little); the close then gives back the rest.
    EXPECT_TRUE(test_support::PollUntil([&] { return rig.engine->GetConnectQueuedBytes(nId) == 0; }, kDeadlineMs, 1));
    EXPECT_FALSE(rig.engine->IsConnectSendFull(nId));
}

// Records the connection ids of the send-room callback.
//
// A test takes Count before it looks whether the limit is reached, and
// waits for a report beyond that count: only the producer (the test) fills
// a queue, so once the limit is seen reached, a further report comes from a
// drain after that moment, however late an earlier drain's report runs.
struct RoomSeen {
    static void On(uint32_t nConnectId, void* pAppend)
    {
        RoomSeen* pSelf = static_cast<RoomSeen*>(pAppend);
        std::lock_guard<std::mutex> lock(pSelf->mutex);
        pSelf->ids.push_back(nConnectId);
        pSelf->cond.notify_all();
    }
    size_t Count(uint32_t nConnectId)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(ids.begin(), ids.end(), nConnectId));
    }
    bool WaitForMoreThan(uint32_t nConnectId, size_t nCount)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [&] {
            return static_cast<size_t>(std::count(ids.begin(), ids.end(), nConnectId)) > nCount;
        });
    }
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<uint32_t> ids;
};

TEST_F(EngineTraffic, AConnectionWithRoomAgainCallsTheRoomCallback)
{
    RoomSeen seen;
    Rig rig;
    OpenListenerRig(rig, 1, [&](CNetworkMultiBase& engine) {
        engine.SetConnectSendQueueLimit(256u << 10);
        engine.SetSendRoomCallback(&RoomSeen::On, &seen);
    });
    const unsigned int nId = rig.ids[0];
    const std::string block = MakePacket((64u << 10) - 6, 9);
    int nPushed = 0;
    size_t nSeenBefore = 0;
    for (;; ++nPushed) {
        ASSERT_LT(nPushed, 4096) << "the connection never filled up";
        nSeenBefore = seen.Count(nId);
        if (rig.engine->IsConnectSendFull(nId)) {
            break;
        }
        ASSERT_NE(-1, rig.engine->PushToConnect(nId, block.data(), static_cast<uint32_t>(block.size())));
    }
    for (int i = 0; i < nPushed; ++i) {
        std::string packet;
        ASSERT_TRUE(rig.peers[0]->ReadPacket(packet, kDeadlineMs));
    }
    EXPECT_TRUE(seen.WaitForMoreThan(nId, nSeenBefore));
    EXPECT_EQ(0u, seen.Count(0)) << "no total limit is set";
}

// Two peers that read nothing share the total limit: the producer sees it
// reached on a connection with room of its own, the peak stays within the
// limit plus a packet, and the room callback says (with id 0) when reading
// brought the total under it again.
TEST_F(EngineTraffic, TheTotalLimitHoldsForAllConnectionsTogether)
{
    RoomSeen seen;
    const uint64_t kTotal = 1u << 20;
    const uint32_t kBlock = 64u << 10;
    Rig rig;
    OpenListenerRig(rig, 2, [&](CNetworkMultiBase& engine) {
        engine.SetConnectSendQueueLimit(2 * kTotal);  // never reached: the total comes first
        engine.SetSendQueueTotalLimit(kTotal);
        engine.SetSendRoomCallback(&RoomSeen::On, &seen);
    });
    const std::string block = MakePacket(kBlock - 6, 5);
    int nPushed[2] = {0, 0};
    size_t nSeenBefore = 0;
    for (int i = 0;; ++i) {
        ASSERT_LT(i, 4096) << "the total never filled up";
        nSeenBefore = seen.Count(0);
        if (rig.engine->IsSendQueueTotalFull()) {
            break;
        }
        ASSERT_EQ(0, rig.engine->PushToConnect(rig.ids[i % 2], block.data(), kBlock));
        ++nPushed[i % 2];
    }
    EXPECT_FALSE(rig.engine->IsConnectSendFull(rig.ids[0]));
    EXPECT_FALSE(rig.engine->IsConnectSendFull(rig.ids[1]));
    EXPECT_LE(rig.engine->GetQueuedBytesPeak(), kTotal + kBlock);
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < nPushed[c]; ++i) {
            std::string packet;
            ASSERT_TRUE(rig.peers[c]->ReadPacket(packet, kDeadlineMs));
        }
    }
    EXPECT_TRUE(seen.WaitForMoreThan(0, nSeenBefore));
    EXPECT_FALSE(rig.engine->IsSendQueueTotalFull());
}

// ------------------------------------------------ bytes from a peer, unprocessed --

const uint32_t kFloodPacket = 16u << 10;

// Writes nPackets tagged packets from a thread; stops early when the
// connection fails.
struct Flooder {
    Flooder(loopback::Peer& peer, int nPackets, uint32_t nFirstTag)
        : thread([&peer, nPackets, nFirstTag, this] {
              for (int i = 0; i < nPackets && peer.SendAll(MakePacket(kFloodPacket - 6, nFirstTag + i)); ++i) {
                  ++nSent;
              }
          })
    {}
    ~Flooder() { thread.join(); }
    std::atomic<int> nSent{0};
    std::thread thread;
};

// Pops one packet of the receive queue and releases it; its connection and
// tag, or false on time-out.
bool PopAndRelease(Rig& rig, unsigned int& nConnectId, uint32_t& nTag, int nTimeoutMs = kDeadlineMs)
{
    uint32_t nSize = 0;
    int nAppend = 0;
    char* pData = rig.rev.GetFrontAndPop2(nSize, nAppend, static_cast<uint32_t>(nTimeoutMs));
    if (pData == nullptr) {
        return false;
    }
    nConnectId = static_cast<unsigned int>(nAppend);
    nTag = PacketTag(pData, nSize);
    CDataBufferSTLDeque::FreePopData(pData);
    rig.engine->ReleaseReceived(nConnectId, nSize);
    return true;
}

// Bytes on the receive queue that came from one connection (a peek through
// a copy of the queue is not possible, so the engine's count is used, which
// the test checks against the queue's total where only that peer sends).
uint64_t QueuedFrom(Rig& rig, size_t nPeer)
{
    return rig.engine->GetRecvBacklogBytes(rig.ids[nPeer]);
}

// Another peer's packet is read: the engine has made passes since, with the
// flooding peer's socket readable all along. The packet stays queued.
void ReadOfAnotherPeer(Rig& rig, size_t nPeer, uint32_t nTag)
{
    const uint64_t nBefore = QueuedFrom(rig, nPeer);
    ASSERT_TRUE(rig.peers[nPeer]->SendAll(MakePacket(100, nTag)));
    ASSERT_TRUE(test_support::PollUntil([&] { return QueuedFrom(rig, nPeer) != nBefore; }, kDeadlineMs, 1));
}

struct BacklogEngineCase {
    const char* name;
    bool bListener;
};

class RecvBacklog : public EngineTraffic, public ::testing::WithParamInterface<BacklogEngineCase> {
protected:
    void Open(Rig& rig, size_t nPeers, uint64_t nPerConnect, uint64_t nTotal)
    {
        auto configure = [&](CNetworkMultiBase& engine) { engine.SetRecvBacklogLimits(nPerConnect, nTotal); };
        GetParam().bListener ? OpenListenerRig(rig, nPeers, configure) : OpenOutgoingRig(rig, nPeers, configure);
    }
};

// A peer that sends faster than its packets are processed is read up to its
// bound (plus at most one read), while another peer is served all along;
// once the packets are processed it is read again, with nothing lost.
TEST_P(RecvBacklog, APeerIsNotReadPastItsBoundUntilItsPacketsAreProcessed)
{
    const uint64_t kPerConnect = 256u << 10;
    const uint64_t kOneRead = 256u << 10;  // the most one pass reads of a connection
    const int kPackets = 2048;             // 32 MiB, far more than the socket buffers hold
    Rig rig;
    Open(rig, 2, kPerConnect, 0);
    Flooder flood(*rig.peers[0], kPackets, 0);
    ASSERT_TRUE(test_support::PollUntil([&] { return QueuedFrom(rig, 0) >= kPerConnect; }, kDeadlineMs, 1));
    const uint32_t kOtherPackets = 20;
    for (uint32_t i = 0; i < kOtherPackets; ++i) {
        ReadOfAnotherPeer(rig, 1, 1000000 + i);
    }
    EXPECT_LE(QueuedFrom(rig, 0), kPerConnect + kOneRead);
    EXPECT_LE(rig.rev.GetDataSize(), kPerConnect + kOneRead + 4096);

    uint32_t nNextTag = 0;
    for (uint32_t i = 0; i < kPackets + kOtherPackets; ++i) {
        unsigned int nId = 0;
        uint32_t nTag = 0;
        ASSERT_TRUE(PopAndRelease(rig, nId, nTag)) << "packet " << i;
        if (nId == rig.ids[0]) {
            ASSERT_EQ(nNextTag++, nTag);
        }
    }
    EXPECT_EQ(static_cast<uint32_t>(kPackets), nNextTag);
    EXPECT_EQ(0u, rig.engine->GetRecvBacklogBytes());
}

// Over the engine's bound, a connection with unprocessed packets waits; one
// with none is still read (its first packets), so a peer that is served as
// it asks never waits behind another's backlog for long.
TEST_P(RecvBacklog, OverTheEngineBoundOnlyPeersWithABacklogWait)
{
    const uint64_t kTotal = 256u << 10;
    Rig rig;
    Open(rig, 3, 0, kTotal);
    {
        Flooder flood(*rig.peers[0], static_cast<int>(kTotal / kFloodPacket) + 1, 0);
    }
    ASSERT_TRUE(test_support::PollUntil([&] { return rig.engine->GetRecvBacklogBytes() >= kTotal; }, kDeadlineMs, 1));
    // Peer 1 has nothing waiting: its packet is read and stays unprocessed.
    ASSERT_TRUE(rig.peers[1]->SendAll(MakePacket(100, 7001)));
    ASSERT_TRUE(test_support::PollUntil([&] { return QueuedFrom(rig, 1) != 0; }, kDeadlineMs, 1));
    // Now it has: its next packet waits, while peer 2's passes through.
    ASSERT_TRUE(rig.peers[1]->SendAll(MakePacket(100, 7002)));
    const uint64_t nPeer1 = QueuedFrom(rig, 1);
    ASSERT_TRUE(rig.peers[2]->SendAll(MakePacket(100, 7003)));
    ASSERT_TRUE(test_support::PollUntil([&] { return QueuedFrom(rig, 2) != 0; }, kDeadlineMs, 1));
    EXPECT_EQ(nPeer1, QueuedFrom(rig, 1));

    // Processing everything lets peer 1's second packet in.
    std::vector<uint32_t> vecPeer1Tags;
    while (vecPeer1Tags.size() < 2) {
        unsigned int nId = 0;
        uint32_t nTag = 0;
        ASSERT_TRUE(PopAndRelease(rig, nId, nTag));
        if (nId == rig.ids[1]) {
            vecPeer1Tags.push_back(nTag);
        }
    }
    EXPECT_EQ((std::vector<uint32_t>{7001, 7002}), vecPeer1Tags);
}

INSTANTIATE_TEST_SUITE_P(Engines, RecvBacklog,
                         ::testing::Values(BacklogEngineCase{"listener", true}, BacklogEngineCase{"outgoing", false}),
                         [](const ::testing::TestParamInfo<BacklogEngineCase>& row) { return row.param.name; });

// -------------------------------------------------------- data, then close --

// The consumer looks at the receive queue at the moment of the CLOSE.
struct CloseWatcher {
    static void OnEvent(unsigned int nConnectId, TOVR_NET_CALLBACK_TYPE nType, void* pAppend, int fd)
    {
        CloseWatcher* pSelf = static_cast<CloseWatcher*>(pAppend);
        if (nType == TOVR_CONNECT_CLOSE) {
            pSelf->nQueuedAtClose = static_cast<int>(pSelf->pRev->GetDataNum());
        }
        CallbackRecorder::OnEvent(nConnectId, nType, &pSelf->recorder, fd);
    }
    CDataBufferSTLDeque* pRev = nullptr;
    std::atomic<int> nQueuedAtClose{-1};
    CallbackRecorder recorder;
};

struct CloseCase {
    const char* name;
    unsigned int nRecvRate;  // below 20 B/s the bucket never refills: receiving stays paused
    bool bReset;             // the peer resets instead of closing in order
};

class DataBeforeClose : public EngineTraffic, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(DataBeforeClose, IsQueuedBeforeTheCloseIsReported)
{
    const CloseCase& c = GetParam();
    CloseWatcher watcher;
    watcher.pRev = &m_rev;
    CNetworkServerTovr server(m_rev, m_send, 4096);
    server.SetNetClientCallback(&CloseWatcher::OnEvent, &watcher);
    server.SetNetflowRecvSpeed(c.nRecvRate);
    const unsigned short nPort = ListenOnFreePort(server);
    ASSERT_NE(0, nPort);
    ASSERT_EQ(0, server.Start());
    loopback::Peer peer;
    ASSERT_TRUE(peer.Connect(nPort));
    ASSERT_TRUE(watcher.recorder.WaitCount(TOVR_CONNECT_NEW_CLIENT, 1, kDeadlineMs));
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer.SendAll(MakePacket(100, i)));
    }
    if (c.bReset) {
        const linger reset{1, 0};
        setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    peer.Close();
    ASSERT_TRUE(watcher.recorder.WaitCount(TOVR_CONNECT_CLOSE, 1, kDeadlineMs));
    EXPECT_EQ(3, watcher.nQueuedAtClose.load());
    for (uint32_t i = 0; i < 3; ++i) {
        ReceivedPacket packet;
        ASSERT_TRUE(PopPacket(m_rev, packet, 0));
        EXPECT_EQ(MakePacket(100, i), packet.data);
    }
    server.Stop();
}

INSTANTIATE_TEST_SUITE_P(Closes, DataBeforeClose,
                         ::testing::Values(CloseCase{"orderly_close", 0, false},
                                           CloseCase{"reset_while_receiving_is_paused", 10, true}),
                         [](const ::testing::TestParamInfo<CloseCase>& row) { return std::string(row.param.name); });

// ------------------------------------------------- the engine's own limit --

struct LimitCase {
    const char* name;
    std::string sent;  // what the peer sends
    bool bDelivered;   // else the connection is closed
};

class EnginePacketLimit : public EngineTraffic, public ::testing::WithParamInterface<LimitCase> {};

const unsigned int kEngineLimit = 64u << 10;

std::string HeaderAnnouncing(uint32_t nContent)
{
    // The header and four content octets of MakePacket(nContent, 0), without
    // making the whole packet: every process of this file builds the table.
    return "\x30" + octet_examples::BerLongLength(nContent) + std::string(4, '\0');
}

TEST_P(EnginePacketLimit, RefusesByTheAnnouncedLength)
{
    const LimitCase& c = GetParam();
    SetTovrRecvPacketMaxSize(0);  // the work-server link's limit stays off
    Rig rig;
    OpenListenerRig(rig, 1, [](CNetworkMultiBase& engine) { engine.SetRecvPacketMaxSize(kEngineLimit); });
    ASSERT_TRUE(rig.peers[0]->SendAll(c.sent));
    if (c.bDelivered) {
        ReceivedPacket packet;
        ASSERT_TRUE(PopPacket(rig.rev, packet, kDeadlineMs));
        EXPECT_TRUE(packet.data == c.sent);
    } else {
        // Refused at the header: the peer never has to send the body.
        EXPECT_TRUE(rig.peers[0]->WaitClosed(kDeadlineMs));
        EXPECT_TRUE(rig.recorder.WaitCount(TOVR_CONNECT_CLOSE, 1, kDeadlineMs));
        EXPECT_EQ(0u, rig.rev.GetDataNum());
    }
}

INSTANTIATE_TEST_SUITE_P(Announced, EnginePacketLimit,
                         ::testing::Values(LimitCase{"exactly_the_limit", MakePacket(kEngineLimit - 6, 1), true},
                                           LimitCase{"one_octet_over", HeaderAnnouncing(kEngineLimit - 5), false},
                                           LimitCase{"128_MiB_announced", HeaderAnnouncing((128u << 20) - 6), false}),
                         [](const ::testing::TestParamInfo<LimitCase>& row) { return std::string(row.param.name); });

// ------------------------------------------------- peer address in events --

struct EventLog {
    static void OnEvent(const TovrNetEvent& event, void* pAppend)
    {
        EventLog* pSelf = static_cast<EventLog*>(pAppend);
        std::lock_guard<std::mutex> lock(pSelf->mutex);
        pSelf->events.push_back(event);
    }
    bool WaitCount(size_t nCount)
    {
        return test_support::PollUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return events.size() >= nCount;
            },
            kDeadlineMs, 2);
    }
    std::mutex mutex;
    std::vector<TovrNetEvent> events;
};

TEST_F(EngineTraffic, EventsCarryThePeerAddress)
{
    CDataBufferSTLDeque listenerRev(true, 0);
    CDataBufferSTLDeque listenerSend(false, 0);
    CDataBufferSTLDeque outgoingRev(true, 0);
    CDataBufferSTLDeque outgoingSend(false, 0);
    EventLog listenerLog;
    EventLog outgoingLog;
    CNetworkServerTovr server(listenerRev, listenerSend, 4096);
    CNetworkMultiClientTovr client(outgoingRev, outgoingSend, 131072);
    server.SetNetEventCallback(&EventLog::OnEvent, &listenerLog);
    client.SetNetEventCallback(&EventLog::OnEvent, &outgoingLog);
    const unsigned short nPort = ListenOnFreePort(server);
    ASSERT_NE(0, nPort);
    ASSERT_EQ(0, server.Start());
    ASSERT_EQ(0, client.Start());

    loopback::Peer peer;
    ASSERT_TRUE(peer.Connect(nPort));
    ASSERT_TRUE(listenerLog.WaitCount(1));
    const uint16_t nPeerPort = loopback::LocalPort(peer.Fd());
    peer.Close();
    ASSERT_TRUE(listenerLog.WaitCount(2));

    unsigned int nId = 0;
    loopback::Listener target;
    ASSERT_EQ(0, client.ConnectToServerAsync(nId, "127.0.0.1", target.Port(), kDeadlineMs));
    ASSERT_TRUE(outgoingLog.WaitCount(1));

    std::lock_guard<std::mutex> lockListener(listenerLog.mutex);
    EXPECT_EQ(TOVR_CONNECT_NEW_CLIENT, listenerLog.events[0].nType);
    EXPECT_EQ(TOVR_CONNECT_CLOSE, listenerLog.events[1].nType);
    for (const TovrNetEvent& event : listenerLog.events) {
        EXPECT_EQ("127.0.0.1", event.strIp);
        EXPECT_EQ(nPeerPort, event.nPort);
    }
    std::lock_guard<std::mutex> lockOutgoing(outgoingLog.mutex);
    EXPECT_EQ(TOVR_CONNECT_OK, outgoingLog.events[0].nType);
    EXPECT_EQ(nId, outgoingLog.events[0].nConnectId);
    EXPECT_EQ("127.0.0.1", outgoingLog.events[0].strIp);
    EXPECT_EQ(target.Port(), outgoingLog.events[0].nPort);
}

}  // namespace
