// CTest label: threaded
#include "network_client_tovr.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blocked_thread.h"
#include "data_buffer_stl_deque.h"
#include "loopback.h"
#include "octet_examples.h"

using tovr_lib::CDataBufferSTLDeque;
using tovr_lib::CNetworkClientTovr;

namespace {

// Shared deadline for every wait on a client event or an accept in this file; it is large compared
// with the sub-second timings set in SetUp, so it only matters when a test fails.
const int kWaitMs = 5000;

// Records the client's connection callbacks and lets the test wait for them.
class EventLog {
public:
    // One callback as seen by the test: its type and the descriptor it was reported with.
    struct Event {
        tovr_lib::TOVR_NET_CALLBACK_TYPE type;
        int fd;
    };

    // Runs on the client's own thread, so the push and the notify happen under m_mutex; WaitFor's
    // predicate reads the same vector under that lock.
    static void Callback(unsigned int nConnectId, tovr_lib::TOVR_NET_CALLBACK_TYPE nType, void* pAppend, int fd)
    {
        EventLog* self = static_cast<EventLog*>(pAppend);
        // Checks the rule that the connection id passed to the callback is the socket descriptor
        // itself.
        EXPECT_EQ(static_cast<unsigned int>(fd), nConnectId);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_events.push_back(Event{nType, fd});
        self->m_cv.notify_all();
    }

    // Waits until n events of the type have arrived; the fd of the n-th, or -1.
    int WaitFor(tovr_lib::TOVR_NET_CALLBACK_TYPE type, size_t n, int nTimeoutMs = kWaitMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        int fd = -1;
        // The predicate recounts from the first event on every wake-up, so events before the call
        // also count. Example: with OK, CLOSE, OK recorded, WaitFor(OK, 2) returns the fd of the
        // third event at once.
        m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
            size_t seen = 0;
            for (const Event& e : m_events) {
                if (e.type == type && ++seen == n) {
                    fd = e.fd;
                    return true;
                }
            }
            return false;
        });
        // Stays -1 when the deadline passes first, because fd is only set when the n-th match is
        // found.
        return fd;
    }

    // Returns a copy taken under the lock, so the caller can index it while the client thread
    // keeps appending.
    std::vector<Event> All()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

// Each test gets a fresh client; the callbacks it records land in m_events.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Short timings so failover happens in a fraction of a second.
        m_client.SetConnectTimeout(200);
        m_client.SetConnectFailedSleepTime(50);
        m_client.SetConnectFailedSwitchTime(100);  // two attempts per server
        m_client.SetNetCallback(EventLog::Callback, &m_events);
    }

    // Some tests already call Stop themselves; this second Stop must also return 0, so Stop has to
    // be repeatable.
    void TearDown() override { EXPECT_EQ(0, m_client.Stop()); }

    // ASSERT inside a void helper only ends this helper, not the calling test.
    void Push(const std::string& packet)
    {
        ASSERT_EQ(0, m_send.Push(packet.data(), static_cast<uint32_t>(packet.size()), tovr_lib::TOVR_DATA_NORMAL_PRI));
    }

    // The members are declared in this order so that the log and both queues are built before
    // m_client and destroyed after it. m_client is given the queues as arguments and reports into
    // m_events.
    EventLog m_events;
    CDataBufferSTLDeque m_rev{true, 0};
    CDataBufferSTLDeque m_send{false, 2000};
    CNetworkClientTovr m_client{m_rev, m_send, false};
};

// Lists the process's open descriptors by reading /proc/self/fd, skipping "." and "..".
std::set<int> OpenDescriptors()
{
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            fds.insert(atoi(e->d_name));
        }
    }
    // The directory stream holds its own descriptor while it is being listed; that descriptor is
    // dropped so it is not taken for one of the client's.
    fds.erase(dirfd(dir));
    closedir(dir);
    return fds;
}

TEST_F(ClientTest, DescriptorsOfTheClientAreCloseOnExec)
{
    // Commands forked later must not inherit the connection or the epoll set.
    loopback::Listener server;
    const std::set<int> before = OpenDescriptors();
    const std::set<pid_t> threadsBefore = blocked_thread::ThreadIds();
    ASSERT_EQ(0, m_client.AddServer("127.0.0.1", server.Port()));
    ASSERT_EQ(0, m_client.Start(true));
    // peer belongs to the test, not the client, which is why the loop below skips it.
    const int peer = server.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_GE(m_events.WaitFor(tovr_lib::TOVR_CONNECT_OK, 1), 0);
    // Waiting on the connection: its epoll set is made by now.
    ASSERT_TRUE(blocked_thread::WaitUntilNewThreadsBlocked(threadsBefore));
    int nNew = 0;
    for (int fd : OpenDescriptors()) {
        if (before.count(fd) == 0 && fd != peer) {
            ++nNew;
            // Any descriptor opened since the snapshot, other than peer, must carry FD_CLOEXEC.
            EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
        }
    }
    EXPECT_GE(nNew, 2) << "the socket and the epoll set";
    close(peer);
}

TEST_F(ClientTest, ServerListKeepsValidDistinctEntries)
{
    EXPECT_EQ(-1, m_client.AddServer("1.2.3", 80));
    EXPECT_EQ(-1, m_client.AddServer("", 80));
    EXPECT_EQ(-1, m_client.DelServer("1.2.3", 80));
    EXPECT_EQ(0, m_client.AddServer("127.0.0.1", 80));
    // Adding a duplicate still reports success; the next lines show it is not stored a second
    // time.
    EXPECT_EQ(0, m_client.AddServer("127.0.0.1", 80));
    EXPECT_EQ(0, m_client.AddServer("127.0.0.1", 81));
    EXPECT_EQ(0, m_client.DelServer("127.0.0.1", 80));
    EXPECT_EQ(-1, m_client.DelServer("127.0.0.1", 80)) << "the duplicate was never stored";
    m_client.ClearServer();
    // ClearServer empties the list, so the remaining entry can no longer be deleted.
    EXPECT_EQ(-1, m_client.DelServer("127.0.0.1", 81));
}

TEST_F(ClientTest, AddressesWhileDisconnectedConnectedAndStopped)
{
    // Non-empty starting values show that a failed lookup overwrites both outputs with "" and 0.
    std::string ip = "junk";
    uint16_t port = 99;
    EXPECT_EQ(-1, m_client.GetRemoteIpPort(ip, port));
    EXPECT_EQ("", ip);
    EXPECT_EQ(0, port);
    EXPECT_FALSE(m_client.IsConnected());

    loopback::Listener server;
    ASSERT_EQ(0, m_client.AddServer("127.0.0.1", server.Port()));
    ASSERT_EQ(0, m_client.Start(true));
    const int peer = server.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_GE(m_events.WaitFor(tovr_lib::TOVR_CONNECT_OK, 1), 0);
    EXPECT_TRUE(m_client.IsConnected());
    ASSERT_EQ(0, m_client.GetRemoteIpPort(ip, port));
    EXPECT_EQ("127.0.0.1", ip);
    EXPECT_EQ(server.Port(), port);
    ASSERT_EQ(0, m_client.GetLocalIpPort(ip, port));
    EXPECT_EQ("127.0.0.1", ip);
    // Any nonzero value is accepted, since the local port of the outgoing socket is chosen by the
    // system.
    EXPECT_NE(0, port);

    ASSERT_EQ(0, m_client.Stop());
    EXPECT_FALSE(m_client.IsConnected());
    EXPECT_EQ(-1, m_client.GetRemoteIpPort(ip, port));
    EXPECT_EQ("", ip);
    EXPECT_EQ(0, port);
    // After Stop, the server end sees the connection closed.
    EXPECT_TRUE(loopback::PeerClosed(peer));
    close(peer);
}

TEST_F(ClientTest, FailsOverToTheSlaveAndRetriesTheSlaveAfterABreak)
{
    loopback::Listener master;
    const uint16_t nMasterPort = master.Port();
    // Closing the listener makes connects to its port get refused, so every attempt on the master
    // fails fast and the client moves to the next entry.
    master.Close();  // refuses from now on
    loopback::Listener slave;
    ASSERT_EQ(0, m_client.AddServer("127.0.0.1", nMasterPort));
    ASSERT_EQ(0, m_client.AddServer("127.0.0.1", slave.Port()));
    ASSERT_EQ(0, m_client.Start(true));

    const int first = slave.Accept();
    ASSERT_GE(first, 0) << "the client moved on to the slave";
    ASSERT_GE(m_events.WaitFor(tovr_lib::TOVR_CONNECT_OK, 1), 0);

    // The master comes back, but a broken connection is retried on the same server.
    ASSERT_TRUE(master.Open(16, nMasterPort));
    close(first);
    ASSERT_GE(m_events.WaitFor(tovr_lib::TOVR_CONNECT_CLOSE, 1), 0);
    const int second = slave.Accept();
    EXPECT_GE(second, 0);
    // Expects no connection on the master within 300 ms, which shows the reconnect went back to
    // the slave it had been on.
    EXPECT_EQ(-1, master.Accept(300));
    close(second);
}

TEST_F(ClientTest, ServerThatNeverAnswersIsGivenUpForTheNext)
{
    // A full backlog: further SYNs are dropped, so connects time out.
    loopback::Listener blackhole(0);
    tovr_lib::CSocket filler1, filler2;
    filler1.ConnectToServerAsync("127.0.0.1", blackhole.Port());
    // filler2 is only started once filler1 is known to be connected, so the two fill the backlog
    // one after the other.
    ASSERT_TRUE(loopback::WaitForEvents(filler1.GetSocket(), POLLOUT)) << "the first filler did not connect";
    filler2.ConnectToServerAsync("127.0.0.1", blackhole.Port());

    loopback::Listener good;
    ASSERT_EQ(0, m_client.AddServer("127.0.0.1", blackhole.Port()));
    ASSERT_EQ(0, m_client.AddServer("127.0.0.1", good.Port()));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, m_client.Start(true));
    const int peer = good.Accept();
    ASSERT_GE(peer, 0);
    // Two attempts of 200 ms each plus their pauses; no attempt hangs.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
    close(peer);
}

TEST_F(ClientTest, ReceivedPacketsAreTaggedWithTheSocketAndABadStreamReconnects)
{
    loopback::Listener server;
    ASSERT_EQ(0, m_client.AddServer("127.0.0.1", server.Port()));
    ASSERT_EQ(0, m_client.Start(true));
    const int peer = server.Accept();
    ASSERT_GE(peer, 0);
    const int fd = m_events.WaitFor(tovr_lib::TOVR_CONNECT_OK, 1);
    ASSERT_GE(fd, 0);

    const std::string a = octet_examples::FilledSequence(3, 'a');
    const std::string b = octet_examples::FilledSequence(20000, 'b');
    // One write carries both packets, so the split below comes from the client's framing, not from
    // how the bytes were written.
    ASSERT_TRUE(loopback::WriteAll(peer, a + b));
    for (const std::string& expected : {a, b}) {
        uint32_t nSize = 0;
        int nAppend = 0;
        char* p = m_rev.GetFrontAndPop2(nSize, nAppend, kWaitMs);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(expected, std::string(p, nSize));
        // Each popped packet is tagged with the connection's descriptor, the same fd reported with
        // CONNECT_OK.
        EXPECT_EQ(fd, nAppend);
        CDataBufferSTLDeque::FreePopData(p);
    }

    // These four bytes are something the client does not accept as a stream; the lines below
    // expect it to drop the connection.
    ASSERT_TRUE(loopback::WriteAll(peer, std::string("\x31\x00\x00\x00", 4)));
    EXPECT_TRUE(loopback::PeerClosed(peer)) << "a bad stream closes the connection";
    EXPECT_EQ(fd, m_events.WaitFor(tovr_lib::TOVR_CONNECT_CLOSE, 1));
    const int again = server.Accept();
    EXPECT_GE(again, 0) << "and the client reconnects";
    EXPECT_GE(m_events.WaitFor(tovr_lib::TOVR_CONNECT_OK, 2), 0);
    // Nothing from the rejected bytes reached the receive queue.
    EXPECT_EQ(0u, m_rev.GetDataNum());
    close(peer);
    close(again);
}

TEST_F(ClientTest, PendingAndQueuedPacketsGoOutAsSoonAsItReconnects)
{
    loopback::Listener server;
    ASSERT_EQ(0, m_client.AddServer("127.0.0.1", server.Port()));
    const std::set<pid_t> threadsBefore = blocked_thread::ThreadIds();
    ASSERT_EQ(0, m_client.Start(true));
    const int first = server.Accept();
    ASSERT_GE(first, 0);

    // The server does not read: the big packet is left half written.
    std::string big = octet_examples::FilledSequence(16u << 20, 'B');
    for (size_t i = 0; i < big.size(); i += 4099) {
        // Marks the content at each position, so a resend that began at any offset other than zero
        // would fail the comparison below.
        big[i] = static_cast<char>(i >> 12);
    }
    const std::string small = octet_examples::FilledSequence(10, 's');
    Push(big);
    Push(small);
    // The client has written what the socket takes and waits for room.
    ASSERT_TRUE(blocked_thread::WaitUntilNewThreadsBlocked(threadsBefore));

    // Break the connection with a reset; nothing is pushed afterwards.
    linger lin = {1, 0};
    // Linger on with a zero timeout makes close reset the connection instead of closing it in
    // order.
    setsockopt(first, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
    close(first);

    const int second = server.Accept();
    ASSERT_GE(second, 0);
    // The only pushes were made before the reset, so every byte read here is a resend by the
    // client after it reconnects.
    const std::string got = loopback::ReadExactly(second, big.size() + small.size());
    close(second);
    ASSERT_EQ(big.size() + small.size(), got.size()) << "sent without a further push";
    EXPECT_TRUE(got.substr(0, big.size()) == big) << "the broken packet again, from its first byte";
    EXPECT_EQ(small, got.substr(big.size()));
}

TEST_F(ClientTest, FlagsMoveBetweenServers)
{
    loopback::Listener master;
    loopback::Listener slave;
    ASSERT_EQ(0, m_client.AddServer("127.0.0.1", master.Port()));
    ASSERT_EQ(0, m_client.AddServer("127.0.0.1", slave.Port()));
    ASSERT_EQ(0, m_client.Start(true));
    const int onMaster = master.Accept();
    ASSERT_GE(onMaster, 0);
    const int fdMaster = m_events.WaitFor(tovr_lib::TOVR_CONNECT_OK, 1);

    // This flag drops the current connection and reports CONNECT_CLOSE with the master's fd before
    // the next entry is tried.
    m_client.SetFlag(CNetworkClientTovr::NET_FLAG_CONNECT_NEXT_SERVER);
    EXPECT_EQ(fdMaster, m_events.WaitFor(tovr_lib::TOVR_CONNECT_CLOSE, 1));
    const int onSlave = slave.Accept();
    ASSERT_GE(onSlave, 0);
    ASSERT_GE(m_events.WaitFor(tovr_lib::TOVR_CONNECT_OK, 2), 0);
    EXPECT_TRUE(loopback::PeerClosed(onMaster));

    m_client.SetFlag(CNetworkClientTovr::NET_FLAG_CONNECT_NEW_SERVER);
    const int backOnMaster = master.Accept();
    EXPECT_GE(backOnMaster, 0) << "the new-server flag starts again at the first entry";

    const std::vector<EventLog::Event> events = m_events.All();
    // Only the first four events are checked; the reconnect to the master may add more after them.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(tovr_lib::TOVR_CONNECT_OK, events[0].type);
    EXPECT_EQ(tovr_lib::TOVR_CONNECT_CLOSE, events[1].type);
    EXPECT_EQ(tovr_lib::TOVR_CONNECT_OK, events[2].type);
    EXPECT_EQ(tovr_lib::TOVR_CONNECT_CLOSE, events[3].type);
    close(onMaster);
    close(onSlave);
    close(backOnMaster);
}

TEST_F(ClientTest, FlagCutsALongPauseShort)
{
    loopback::Listener master;
    const uint16_t nMasterPort = master.Port();
    master.Close();
    // Failed attempts now pause for 30 s, far longer than kWaitMs, so the accept below can only
    // succeed if the flag ends the pause.
    m_client.SetConnectFailedSleepTime(30000);
    m_client.SetConnectFailedSwitchTime(60000);
    ASSERT_EQ(0, m_client.AddServer("127.0.0.1", nMasterPort));
    const std::set<pid_t> threadsBefore = blocked_thread::ThreadIds();
    ASSERT_EQ(0, m_client.Start(true));
    ASSERT_TRUE(blocked_thread::WaitUntilNewThreadsBlocked(threadsBefore));  // now in the 30 s pause

    ASSERT_TRUE(master.Open(16, nMasterPort));
    m_client.SetFlag(CNetworkClientTovr::NET_FLAG_CONNECT_NEW_SERVER);
    const int peer = master.Accept(kWaitMs);
    EXPECT_GE(peer, 0);
    close(peer);
}

TEST_F(ClientTest, EmptyListWaitsUntilAServerIsAdded)
{
    loopback::Listener server;
    const std::set<pid_t> threadsBefore = blocked_thread::ThreadIds();
    ASSERT_EQ(0, m_client.Start(true));
    // With no servers in the list, the client thread waits without trying to connect.
    ASSERT_TRUE(blocked_thread::WaitUntilNewThreadsBlocked(threadsBefore));
    EXPECT_FALSE(m_client.IsConnected());
    // Adding a server while the client runs is enough to wake it up and make it connect.
    ASSERT_EQ(0, m_client.AddServer("127.0.0.1", server.Port()));
    const int peer = server.Accept();
    EXPECT_GE(peer, 0);
    close(peer);
}

TEST_F(ClientTest, StopEndsALongConnectWaitPromptly)
{
    loopback::Listener blackhole(0);
    tovr_lib::CSocket filler1, filler2;
    filler1.ConnectToServerAsync("127.0.0.1", blackhole.Port());
    ASSERT_TRUE(loopback::WaitForEvents(filler1.GetSocket(), POLLOUT)) << "the first filler did not connect";
    filler2.ConnectToServerAsync("127.0.0.1", blackhole.Port());
    // A 60 s connect timeout: a prompt return from Stop can only come from Stop cutting the wait
    // short.
    m_client.SetConnectTimeout(60000);
    ASSERT_EQ(0, m_client.AddServer("127.0.0.1", blackhole.Port()));
    const std::set<pid_t> threadsBefore = blocked_thread::ThreadIds();
    ASSERT_EQ(0, m_client.Start(true));
    ASSERT_TRUE(blocked_thread::WaitUntilNewThreadsBlocked(threadsBefore));  // in the connect's wait
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, m_client.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(ClientTest, StartInTheCallerBlocksUntilStop)
{
    loopback::Listener server;
    ASSERT_EQ(0, m_client.AddServer("127.0.0.1", server.Port()));
    std::atomic<bool> returned(false);
    // Atomic because the runner thread writes it and the main thread reads it in WaitUntilBlocked.
    std::atomic<pid_t> runnerTid{0};
    std::thread runner([&] {
        runnerTid = blocked_thread::CurrentTid();
        // With false, Start runs the client in the calling thread and only returns after Stop.
        EXPECT_EQ(0, m_client.Start(false));
        returned = true;
    });
    const int peer = server.Accept();
    ASSERT_GE(peer, 0);
    // Connected and waiting in the caller's thread, not returned.
    EXPECT_TRUE(blocked_thread::WaitUntilBlocked(runnerTid));
    EXPECT_FALSE(returned.load());
    // Called from the main thread; this Stop is what lets the runner's Start return, so join below
    // does not hang.
    EXPECT_EQ(0, m_client.Stop());
    runner.join();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(loopback::PeerClosed(peer));
    close(peer);
}

}  // namespace
