// Loopback sockets for the tests and benchmarks: a listener, a connecting
// peer and bounded blocking reads and writes, all on 127.0.0.1 only.
//
// Every wait takes a time-out in milliseconds and gives up after it, so a
// test that expects traffic that never comes fails instead of hanging.
#ifndef QUV_TESTS_SUPPORT_LOOPBACK_H
#define QUV_TESTS_SUPPORT_LOOPBACK_H

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace loopback {

const int kDefaultWaitMs = 5000;

// 127.0.0.1:nPort.
sockaddr_in Address(uint16_t nPort);

// The local port a socket is bound to (0 when it is not).
uint16_t LocalPort(int fd);

// A port on 127.0.0.1 that was free a moment ago: nothing listens there, so
// connects are refused (until something else happens to take it).
uint16_t UnusedPort();

// A connected TCP socket to 127.0.0.1:nPort, bound to strLocalIp first when
// one is given (another loopback address such as 127.0.0.2); -1 on failure.
// A non-blocking socket may return with the connect still in progress.
int Connect(uint16_t nPort, bool bNonBlocking = false, const std::string& strLocalIp = std::string());

// A listening socket on 127.0.0.1; port 0 picks a free one. A backlog of 0
// lets at most one connection wait, so later connects stay pending.
class Listener {
public:
    explicit Listener(int nBacklog = 16, uint16_t nPort = 0);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool Open(int nBacklog, uint16_t nPort);
    void Close();
    // The accepted descriptor (close-on-exec), or -1 when none came in time.
    int Accept(int nTimeoutMs = kDefaultWaitMs);
    // Hands the descriptor over to the caller, who closes it.
    int Release();

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    uint16_t Port() const { return m_nPort; }

private:
    int m_fd = -1;
    uint16_t m_nPort = 0;
};

// A connected pair (client end, server end), or (-1, -1); the client end is
// non-blocking when asked. The caller closes both.
std::pair<int, int> ConnectedPair(bool bClientNonBlocking = false);

// Writes all of the bytes (no SIGPIPE on a closed peer); false on an error.
bool WriteAll(int fd, const void* pData, size_t nSize);
bool WriteAll(int fd, const std::string& data);

// Up to nMax bytes that arrive within the time: the count, 0 on time-out,
// -1 on EOF or an error before any byte.
ssize_t ReadSome(int fd, char* pBuf, size_t nMax, int nTimeoutMs);

// Exactly nSize bytes within the time in all; false when the peer closed or
// the time ran out first.
bool ReadExact(int fd, char* pBuf, size_t nSize, int nTimeoutMs = kDefaultWaitMs);

// Reads nSize bytes, or fewer when the peer closes or no byte comes for
// nIdleTimeoutMs: a long stream may take longer in all, as long as it flows.
std::string ReadExactly(int fd, size_t nSize, int nIdleTimeoutMs = kDefaultWaitMs);

// One BER unit (identifier, definite length, content) within the time; empty
// when it did not come whole. Identifiers of one octet only.
std::string ReadBerUnit(int fd, int nTimeoutMs = kDefaultWaitMs);

// True when poll reports one of nEvents on fd within the time (POLLERR and
// POLLHUP may be asked for: poll reports them unasked).
bool WaitForEvents(int fd, short nEvents, int nTimeoutMs = kDefaultWaitMs);

// True when the peer has closed (EOF or reset) within the time; the bytes
// that come before the close are read and dropped.
bool PeerClosed(int fd, int nTimeoutMs = kDefaultWaitMs);

// A blocking socket that the test owns and closes.
class Peer {
public:
    Peer() = default;
    explicit Peer(int fd) : m_fd(fd) {}
    ~Peer() { Close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    Peer(Peer&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

    bool Connect(uint16_t nPort, const std::string& strLocalIp = std::string());
    void Close();
    int Fd() const { return m_fd; }

    bool SendAll(const std::string& data) { return WriteAll(m_fd, data); }
    ssize_t ReadSome(char* pBuf, size_t nMax, int nTimeoutMs)
    {
        return loopback::ReadSome(m_fd, pBuf, nMax, nTimeoutMs);
    }
    bool ReadExact(char* pBuf, size_t nSize, int nTimeoutMs)
    {
        return loopback::ReadExact(m_fd, pBuf, nSize, nTimeoutMs);
    }
    // One BER unit; false when none came whole within the time.
    bool ReadPacket(std::string& packet, int nTimeoutMs);
    bool WaitClosed(int nTimeoutMs) { return PeerClosed(m_fd, nTimeoutMs); }

private:
    int m_fd = -1;
};

}  // namespace loopback

#endif  // QUV_TESTS_SUPPORT_LOOPBACK_H
