#ifndef TESTS_UNIT_LOOPBACK_TCP_H
#define TESTS_UNIT_LOOPBACK_TCP_H

// Small blocking helpers for tests that need a real TCP peer on 127.0.0.1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace loopback {

inline sockaddr_in Address(uint16_t nPort)
{
    sockaddr_in addr = sockaddr_in();
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

inline uint16_t LocalPort(int fd)
{
    sockaddr_in addr = sockaddr_in();
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// A listening socket on 127.0.0.1; port 0 picks a free one.
class Listener {
public:
    explicit Listener(int nBacklog = 16, uint16_t nPort = 0) { Open(nBacklog, nPort); }
    ~Listener() { Close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool Open(int nBacklog, uint16_t nPort)
    {
        Close();
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr = Address(nPort);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(m_fd, nBacklog) != 0) {
            Close();
            return false;
        }
        m_nPort = LocalPort(m_fd);
        return true;
    }

    void Close()
    {
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }

    // The accepted descriptor, or -1 when none came within the time.
    int Accept(int nTimeoutMs = 5000)
    {
        pollfd p = {m_fd, POLLIN, 0};
        if (poll(&p, 1, nTimeoutMs) != 1) {
            return -1;
        }
        return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    int Fd() const { return m_fd; }
    uint16_t Port() const { return m_nPort; }

private:
    int m_fd = -1;
    uint16_t m_nPort = 0;
};

// A port on 127.0.0.1 where nothing listens (connects are refused).
inline uint16_t RefusingPort()
{
    Listener l(1);
    return l.Port();
}

// A connected pair (client end, server end); the client end is non-blocking
// when asked.
inline std::pair<int, int> ConnectedPair(bool bClientNonBlocking)
{
    Listener l;
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Address(l.Port());
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    const int s = l.Accept();
    if (bClientNonBlocking) {
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
    }
    return std::make_pair(c, s);
}

inline bool WriteAll(int fd, const std::string& data)
{
    size_t nDone = 0;
    while (nDone < data.size()) {
        const ssize_t n = send(fd, data.data() + nDone, data.size() - nDone, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly nSize bytes, or fewer when the peer closes or the time runs out.
inline std::string ReadExactly(int fd, size_t nSize, int nTimeoutMs = 5000)
{
    std::string out;
    char buf[65536];
    while (out.size() < nSize) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, nTimeoutMs) != 1) {
            break;
        }
        const size_t nWant = nSize - out.size() < sizeof(buf) ? nSize - out.size() : sizeof(buf);
        const ssize_t n = recv(fd, buf, nWant, 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// True when the peer has closed (EOF or reset) within the time.
inline bool PeerClosed(int fd, int nTimeoutMs = 5000)
{
    char c;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, nTimeoutMs) != 1) {
            return false;
        }
        const ssize_t n = recv(fd, &c, 1, 0);
        if (n <= 0) {
            return true;
        }
    }
}

// A BER SEQUENCE of nContent octets of `fill` (short or long length form).
inline std::string BerPacket(size_t nContent, char fill = 'a')
{
    std::string h("\x30", 1);
    if (nContent < 0x80) {
        h += static_cast<char>(nContent);
    } else {
        std::string len;
        for (size_t v = nContent; v != 0; v >>= 8) {
            len.insert(len.begin(), static_cast<char>(v & 0xFF));
        }
        h += static_cast<char>(0x80 | len.size());
        h += len;
    }
    return h + std::string(nContent, fill);
}

}  // namespace loopback

#endif  // TESTS_UNIT_LOOPBACK_TCP_H
