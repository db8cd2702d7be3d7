#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace loopback {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, never below zero.
int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline already passed gives 0, which poll treats as a check without waiting; a negative
    // value would make poll wait with no end.
    return left > 0 ? static_cast<int>(left) : 0;
}

Clock::time_point DeadlineIn(int nTimeoutMs)
{
    return Clock::now() + std::chrono::milliseconds(nTimeoutMs);
}

bool WaitReadable(int fd, int nTimeoutMs)
{
    pollfd p = {fd, POLLIN, 0};
    for (;;) {
        const int n = poll(&p, 1, nTimeoutMs);
        // A signal restarts the poll with the whole time-out again; any other error, or 0 on
        // time-out, gives false.
        if (n >= 0 || errno != EINTR) {
            return n == 1;
        }
    }
}

// Longest BER unit ReadBerUnit accepts: no test sends more.
const uint64_t kMaxUnitContent = 256u << 20;

}  // namespace

sockaddr_in Address(uint16_t nPort)
{
    sockaddr_in addr = sockaddr_in();
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

uint16_t LocalPort(int fd)
{
    sockaddr_in addr = sockaddr_in();
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 0;
    }
    return ntohs(addr.sin_port);
}

uint16_t UnusedPort()
{
    // Port 0 makes the kernel pick a free port; the Listener's destructor then closes the socket,
    // so nothing listens there any more.
    Listener listener(1);
    return listener.Port();
}

int Connect(uint16_t nPort, bool bNonBlocking, const std::string& strLocalIp)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (bNonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        return -1;
    }
    if (!strLocalIp.empty()) {
        sockaddr_in local = sockaddr_in();
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, strLocalIp.c_str(), &local.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            close(fd);
            return -1;
        }
    }
    const sockaddr_in addr = Address(nPort);
    // On a non-blocking socket EINPROGRESS means the handshake goes on in the background; the
    // caller learns how it ended later, for example through WaitForEvents with POLLOUT.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 &&
        !(bNonBlocking && errno == EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

Listener::Listener(int nBacklog, uint16_t nPort)
{
    Open(nBacklog, nPort);
}

Listener::~Listener()
{
    Close();
}

bool Listener::Open(int nBacklog, uint16_t nPort)
{
    // Any earlier socket is closed first, so Open may be called again on the same Listener.
    Close();
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        return false;
    }
    const int one = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const sockaddr_in addr = Address(nPort);
    if (bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_fd, nBacklog) != 0) {
        Close();
        return false;
    }
    // The port is read back after bind, so port 0 yields the port the kernel chose.
    m_nPort = LocalPort(m_fd);
    return true;
}

void Listener::Close()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

int Listener::Accept(int nTimeoutMs)
{
    // Polling first keeps accept4 on a blocking listener from waiting past the time-out.
    if (m_fd < 0 || !WaitReadable(m_fd, nTimeoutMs)) {
        return -1;
    }
    return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int Listener::Release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

std::pair<int, int> ConnectedPair(bool bClientNonBlocking)
{
    Listener listener;
    // A blocking connect to loopback completes against the listen backlog before any accept, so
    // connecting and then accepting in one thread does not deadlock.
    const int c = Connect(listener.Port());
    const int s = c >= 0 ? listener.Accept() : -1;
    if (s < 0) {
        if (c >= 0) {
            close(c);
        }
        return std::make_pair(-1, -1);
    }
    if (bClientNonBlocking) {
        // The client end is made non-blocking only after the connect, so the connect itself
        // completed synchronously.
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
    }
    return std::make_pair(c, s);
}

bool WriteAll(int fd, const void* pData, size_t nSize)
{
    const char* p = static_cast<const char*>(pData);
    size_t nDone = 0;
    while (nDone < nSize) {
        const ssize_t n = send(fd, p + nDone, nSize - nDone, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A short send only advances nDone. A return of 0, or an error other than EINTR, gives
        // false, and the caller cannot tell how much was sent.
        if (n <= 0) {
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const std::string& data)
{
    return WriteAll(fd, data.data(), data.size());
}

ssize_t ReadSome(int fd, char* pBuf, size_t nMax, int nTimeoutMs)
{
    if (!WaitReadable(fd, nTimeoutMs)) {
        return 0;
    }
    ssize_t n;
    do {
        n = recv(fd, pBuf, nMax, 0);
    } while (n < 0 && errno == EINTR);
    // EOF (recv returning 0) is reported as -1, so 0 keeps meaning a time-out.
    return n > 0 ? n : -1;
}

bool ReadExact(int fd, char* pBuf, size_t nSize, int nTimeoutMs)
{
    const Clock::time_point deadline = DeadlineIn(nTimeoutMs);
    size_t nDone = 0;
    while (nDone < nSize) {
        // Each pass gets only what is left of one deadline. With 1000 ms in all, if the first 3 of
        // 10 bytes take 600 ms, the next wait is at most 400 ms.
        const int nLeft = MsLeft(deadline);
        const ssize_t n = nLeft > 0 ? ReadSome(fd, pBuf + nDone, nSize - nDone, nLeft) : 0;
        if (n <= 0) {
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return true;
}

std::string ReadExactly(int fd, size_t nSize, int nIdleTimeoutMs)
{
    std::string out;
    char buf[65536];
    while (out.size() < nSize) {
        // Each read is at most 64 KiB: a request for 100000 bytes reads 65536 and then 34464.
        const size_t nWant = nSize - out.size() < sizeof(buf) ? nSize - out.size() : sizeof(buf);
        const ssize_t n = ReadSome(fd, buf, nWant, nIdleTimeoutMs);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string ReadBerUnit(int fd, int nTimeoutMs)
{
    const Clock::time_point deadline = DeadlineIn(nTimeoutMs);
    std::string unit(2, '\0');
    if (!ReadExact(fd, &unit[0], 2, MsLeft(deadline))) {
        return std::string();
    }
    uint64_t nContent = static_cast<unsigned char>(unit[1]);
    // Long form: the low seven bits count the length octets that follow. 0 (indefinite length) and
    // more than 8 are refused. For example, 82 01 00 means 256 content octets.
    if (nContent & 0x80) {
        const size_t nLenOctets = nContent & 0x7F;
        if (nLenOctets == 0 || nLenOctets > 8) {
            return std::string();
        }
        unit.resize(2 + nLenOctets);
        if (!ReadExact(fd, &unit[2], nLenOctets, MsLeft(deadline))) {
            return std::string();
        }
        nContent = 0;
        for (size_t i = 0; i < nLenOctets; ++i) {
            nContent = nContent << 8 | static_cast<unsigned char>(unit[2 + i]);
        }
    }
    // The cap is checked before the resize, so a hostile length near 2^64 is refused without any
    // allocation.
    if (nContent > kMaxUnitContent) {
        return std::string();
    }
    // The header octets stay in the result, so "30 03 02 01 05" comes back as all five octets.
    const size_t nHeader = unit.size();
    unit.resize(nHeader + nContent);
    if (!ReadExact(fd, &unit[nHeader], nContent, MsLeft(deadline))) {
        return std::string();
    }
    return unit;
}

bool WaitForEvents(int fd, short nEvents, int nTimeoutMs)
{
    const Clock::time_point deadline = DeadlineIn(nTimeoutMs);
    for (;;) {
        pollfd p = {fd, nEvents, 0};
        const int n = poll(&p, 1, MsLeft(deadline));
        if (n == 1) {
            // poll may report only events that were not asked for, such as POLLHUP when POLLIN was
            // asked; that gives false at once.
            return (p.revents & nEvents) != 0;
        }
        if ((n < 0 && errno != EINTR) || MsLeft(deadline) == 0) {
            return false;
        }
    }
}

bool PeerClosed(int fd, int nTimeoutMs)
{
    const Clock::time_point deadline = DeadlineIn(nTimeoutMs);
    char buf[4096];
    for (;;) {
        const int nLeft = MsLeft(deadline);
        if (nLeft <= 0 || !WaitReadable(fd, nLeft)) {
            return false;
        }
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // Bytes that came before the close are dropped. EAGAIN keeps a non-blocking descriptor
        // waiting; a reset shows as another error and counts as closed.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
}

bool Peer::Connect(uint16_t nPort, const std::string& strLocalIp)
{
    Close();
    m_fd = loopback::Connect(nPort, false, strLocalIp);
    return m_fd >= 0;
}

void Peer::Close()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

bool Peer::ReadPacket(std::string& packet, int nTimeoutMs)
{
    // A whole unit is at least two octets, so an empty string can only mean failure.
    packet = ReadBerUnit(m_fd, nTimeoutMs);
    return !packet.empty();
}

}  // namespace loopback
