// CTest label: threaded
#include "socket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "blocked_thread.h"
#include "loopback.h"

using tovr_lib::CSocket;

namespace {

// True only when F_GETFD succeeds and reports FD_CLOEXEC, so a closed descriptor counts as not
// close-on-exec.
bool IsCloseOnExec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// F_GETFD fails with EBADF on a descriptor that is not open, so this probes the descriptor without
// changing anything.
bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

bool IsNoDelay(int fd)
{
    int nValue = 0;
    socklen_t nLen = sizeof(nValue);
    // A failed getsockopt, for example on a non-TCP descriptor, reads as Nagle still being on.
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nValue, &nLen) == 0 && nValue != 0;
}

double SecondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Covers the four ways the class makes a descriptor: listening, connecting, accepting and a plain
// Create.
TEST(CSocket, EveryDescriptorItMakesIsCloseOnExec)
{
    CSocket server;
    ASSERT_EQ(0, server.CreateServer("127.0.0.1", 0, false, true));
    EXPECT_TRUE(IsCloseOnExec(server.GetSocket()));
    std::string ip;
    unsigned short port = 0;
    ASSERT_EQ(0, server.GetSockName(ip, port));

    std::atomic<uint32_t> run(1);
    CSocket client;
    ASSERT_EQ(0, client.ConnectToServerNonBlock("127.0.0.1", port, run, 2000));
    EXPECT_TRUE(IsCloseOnExec(client.GetSocket()));

    CSocket accepted;
    // Accept runs only after poll shows the listener readable, so a connection is already queued.
    // The 5 s bound only stops a hang.
    pollfd p = {server.GetSocket(), POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    ASSERT_EQ(0, server.Accept(accepted));
    EXPECT_TRUE(IsCloseOnExec(accepted.GetSocket()));

    CSocket plain;
    ASSERT_EQ(0, plain.Create());
    EXPECT_TRUE(IsCloseOnExec(plain.GetSocket()));
}

// With Nagle's algorithm on, a small request written while the previous one
// is unacknowledged waits for the peer's delayed ACK (about 40 ms).
TEST(CSocket, EverySocketItConnectsOrAcceptsHasNagleOff)
{
    CSocket server;
    ASSERT_EQ(0, server.CreateServer("127.0.0.1", 0, false, true));
    std::string ip;
    unsigned short port = 0;
    ASSERT_EQ(0, server.GetSockName(ip, port));
    std::atomic<uint32_t> run(1);

    const struct {
        const char* pszPath;
        std::function<int(CSocket&)> connect;
    } paths[] = {
        {"blocking", [&](CSocket& s) { return s.ConnectToServerBlock("127.0.0.1", port, 2000); }},
        {"non-blocking", [&](CSocket& s) { return s.ConnectToServerNonBlock("127.0.0.1", port, run, 2000); }},
        {"async", [&](CSocket& s) { return s.ConnectToServerAsync("127.0.0.1", port); }},
        {"Create and Connect", [&](CSocket& s) { return s.Create() != 0 ? -1 : s.Connect("127.0.0.1", port); }},
    };
    // Each path connects a fresh client to the same listener and accepts it in the same pass, so
    // the accepted side of every path is checked as well.
    for (const auto& path : paths) {
        SCOPED_TRACE(path.pszPath);
        CSocket client;
        ASSERT_EQ(0, path.connect(client));
        EXPECT_TRUE(IsNoDelay(client.GetSocket()));

        CSocket accepted;
        pollfd p = {server.GetSocket(), POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 5000));
        ASSERT_EQ(0, server.Accept(accepted));
        EXPECT_TRUE(IsNoDelay(accepted.GetSocket()));
    }
}

TEST(CSocket, AddressChecks)
{
    CSocket s;
    // Before Create there is no descriptor, so Bind, Listen and GetPeerName all return -1.
    EXPECT_EQ(-1, s.Bind("", 0)) << "no descriptor yet";
    EXPECT_EQ(-1, s.Listen());
    std::string ip = "x";
    unsigned short port = 1;
    EXPECT_EQ(-1, s.GetPeerName(ip, port));

    ASSERT_EQ(0, s.Create());
    // Malformed dotted text makes Bind return -2, which tells it apart from the -1 of a missing
    // descriptor. Three parts and an octet of 256 both count as malformed.
    EXPECT_EQ(-2, s.Bind("1.2.3", 0));
    EXPECT_EQ(-2, s.Bind("256.1.1.1", 0));
    EXPECT_EQ(-1, s.Connect("", 80)) << "empty address: no connect tried";
    EXPECT_EQ(-1, s.Connect("not an address", 80));
    // Port 0 lets the kernel pick a free port, which is why the port read back must be non-zero.
    EXPECT_EQ(0, s.Bind("", 0)) << "empty address binds every local address";
    ASSERT_EQ(0, s.GetSockName(ip, port));
    EXPECT_EQ("0.0.0.0", ip);
    EXPECT_NE(0, port);
}

TEST(CSocket, CreateServerOnEveryAddressReportsItsPort)
{
    const uint16_t nPort = loopback::UnusedPort();  // free right now
    CSocket server;
    ASSERT_EQ(0, server.CreateServer("", nPort, true, true));
    std::string ip;
    unsigned short port = 0;
    ASSERT_EQ(0, server.GetSockName(ip, port));
    EXPECT_EQ(nPort, port);
    EXPECT_EQ("0.0.0.0", ip);

    // A second listener on the same port fails and keeps what it held.
    CSocket other;
    ASSERT_EQ(0, other.Create());
    const int held = other.GetSocket();
    // The failure comes back as the errno value, not -1, and the object still holds the descriptor
    // that Create made.
    EXPECT_EQ(EADDRINUSE, other.CreateServer("", nPort, true, false));
    EXPECT_EQ(held, other.GetSocket());
}

TEST(CSocket, ConnectToRefusingPortGivesConnRefusedNeverMinusOne)
{
    const uint16_t nPort = loopback::UnusedPort();
    std::atomic<uint32_t> run(1);
    CSocket s;
    // The refusal shows up as ECONNREFUSED from both the non-blocking and the blocking connect.
    EXPECT_EQ(ECONNREFUSED, s.ConnectToServerNonBlock("127.0.0.1", nPort, run, 2000));
    EXPECT_EQ(-1, s.GetSocket()) << "a failed connect leaves the object as it was";
    EXPECT_EQ(ECONNREFUSED, s.ConnectToServerBlock("127.0.0.1", nPort, 2000));
}

TEST(CSocket, AsyncConnectReturnsAtOnceAndBecomesWritable)
{
    loopback::Listener l;
    CSocket s;
    // The async connect returns 0 before the handshake is known to be done. Writability plus a
    // zero SO_ERROR is what shows it succeeded.
    ASSERT_EQ(0, s.ConnectToServerAsync("127.0.0.1", l.Port()));
    ASSERT_GE(s.GetSocket(), 0);
    pollfd p = {s.GetSocket(), POLLOUT, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    int err = -1;
    socklen_t len = sizeof(err);
    getsockopt(s.GetSocket(), SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(0, err);
    std::string ip;
    unsigned short port = 0;
    ASSERT_EQ(0, s.GetPeerName(ip, port));
    EXPECT_EQ("127.0.0.1", ip);
    EXPECT_EQ(l.Port(), port);
}

TEST(CSocket, TestConnectedStopsOnRunFlagAndBoundsItsWait)
{
    // A listener with a full backlog never completes a further connect.
    loopback::Listener blackhole(0);
    CSocket filler1, filler2;
    filler1.ConnectToServerAsync("127.0.0.1", blackhole.Port());
    // The first filler's handshake completes and fills the backlog; the
    // second one's is left pending from then on.
    ASSERT_TRUE(loopback::WaitForEvents(filler1.GetSocket(), POLLOUT)) << "the first filler did not connect";
    filler2.ConnectToServerAsync("127.0.0.1", blackhole.Port());

    std::atomic<uint32_t> stopped(0);
    CSocket a;
    auto t0 = std::chrono::steady_clock::now();
    // With the run flag already 0, the call gives up at once with -1, even with a 10 s timeout.
    EXPECT_EQ(-1, a.ConnectToServerNonBlock("127.0.0.1", blackhole.Port(), stopped, 10000));
    EXPECT_LT(SecondsSince(t0), 1.0) << "a cleared flag returns without waiting";

    std::atomic<uint32_t> run(1);
    CSocket b;
    t0 = std::chrono::steady_clock::now();
    // A timeout also ends in -1, the same value a cleared flag gives.
    EXPECT_EQ(-1, b.ConnectToServerNonBlock("127.0.0.1", blackhole.Port(), run, 120));
    EXPECT_LT(SecondsSince(t0), 2.0) << "120 ms is at most three 50 ms slices";

    // Another thread clears the flag during a long wait.
    CSocket c;
    // Read on the connecting thread before the stopper starts, so the stopper watches this thread
    // and not its own.
    const pid_t connectingTid = blocked_thread::CurrentTid();
    std::thread stopper([&] {
        // Cleared only once the connect sleeps in its wait.
        blocked_thread::WaitUntilBlocked(connectingTid);
        run = 0;
    });
    t0 = std::chrono::steady_clock::now();
    // The timeout is 60 s, so returning within 5 s can only come from the flag being cleared.
    EXPECT_EQ(-1, c.ConnectToServerNonBlock("127.0.0.1", blackhole.Port(), run, 60000));
    stopper.join();
    EXPECT_LT(SecondsSince(t0), 5.0);
}

TEST(CSocket, TestConnectedWithoutDescriptorFailsAtRegistration)
{
    std::atomic<uint32_t> run(1);
    CSocket s;
    // With no descriptor the result is EBADF, not -1 and not a timeout.
    EXPECT_EQ(EBADF, s.TestConnected(run, 0));
}

TEST(CSocket, AttachClosesTheOldDescriptorAndDetachLeavesItOpen)
{
    // Raw descriptors are used so the test can still check them after the object is gone.
    const int a = socket(AF_INET, SOCK_STREAM, 0);
    const int b = socket(AF_INET, SOCK_STREAM, 0);
    {
        CSocket s;
        s.Attach(a);
        // Attaching b closes a, the descriptor the object held before.
        s.Attach(b);
        EXPECT_FALSE(IsOpen(a));
        EXPECT_EQ(b, s.GetSocket());
        // Detach gives up b without closing it, so the destructor at the end of the block leaves
        // it open and the test closes it itself.
        s.Detach();
        EXPECT_EQ(-1, s.GetSocket());
    }
    EXPECT_TRUE(IsOpen(b));
    close(b);
}

TEST(CSocket, SendAndReceiveOverLoopback)
{
    std::pair<int, int> pair = loopback::ConnectedPair(false);
    CSocket c, s;
    c.Attach(pair.first);
    s.Attach(pair.second);
    int n = -1;
    // Send and Receive return 0 for success and pass the byte count out through n.
    ASSERT_EQ(0, c.Send(n, "hello", 5));
    EXPECT_EQ(5, n);
    char buf[16];
    ASSERT_EQ(0, s.Receive(n, buf, sizeof(buf)));
    EXPECT_EQ("hello", std::string(buf, n));
    // Shutting down the client's side makes the server's next Receive succeed with n equal to 0.
    ASSERT_EQ(0, c.Shutdown());
    ASSERT_EQ(0, s.Receive(n, buf, sizeof(buf)));
    EXPECT_EQ(0, n) << "0 bytes means the peer closed";

    // Passing false selects non-blocking: it sets O_NONBLOCK, and passing true clears it.
    ASSERT_EQ(0, s.SetBlockOrNon(false));
    EXPECT_NE(0, fcntl(s.GetSocket(), F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(0, s.SetBlockOrNon(true));
    EXPECT_EQ(0, fcntl(s.GetSocket(), F_GETFL) & O_NONBLOCK);
}

}  // namespace
