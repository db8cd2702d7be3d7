/*
 * Wraps one IPv4 TCP descriptor, with -1 meaning none; it is closed by Close, by destruction, or
 * when Attach brings in another descriptor. Errors come back as errno, or as -1 or -2 for the
 * class's own checks. Connecting and server set-up build a temporary CSocket, so a failure closes
 * only that temporary and this object's descriptor changes only on success. Every socket made here
 * is close-on-exec, and accepted and connecting sockets get TCP_NODELAY.
 */
#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "address_util.h"
#include "log.h"

namespace tovr_lib {

namespace {

// Pending connections queue here while the server pauses accepting.
const int kListenBacklog = 32;
// TestConnected waits in slices of this length so that it can check nContinueRun between them.
const unsigned int kWaitSliceMilliSecond = 50;

bool FillAddress(sockaddr_in& addr, const std::string& strIp, unsigned short nPort)
{
    addr = sockaddr_in();
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    uint32_t nIp = 0;
    if (IpStringToInt(nIp, strIp) != 0) {
        return false;
    }
    // IpStringToInt returns the address in network order, so there is no htonl here, unlike
    // INADDR_ANY in Bind.
    addr.sin_addr.s_addr = nIp;  // already in network order
    return true;
}

// Our traffic is small requests each waiting for a small answer: with Nagle's
// algorithm on, a message written while an earlier one is unacknowledged sits
// until the peer's delayed ACK (about 40 ms). A failure only costs latency.
void SetNoDelay(int fd)
{
    const int nOne = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
}

}  // namespace

CSocket::CSocket() : m_sockFd(-1) {}

CSocket::~CSocket()
{
    Close();
}

int CSocket::Create()
{
    // Any descriptor already held is closed first.
    Close();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    m_sockFd = fd;
    return 0;
}

// Returns -1 with no socket and -2 when the IP does not parse. An empty IP binds every local
// address.
int CSocket::Bind(const std::string& strIp, unsigned short nPort)
{
    if (m_sockFd < 0) {
        return -1;
    }
    sockaddr_in addr;
    if (strIp.empty()) {
        addr = sockaddr_in();
        addr.sin_family = AF_INET;
        addr.sin_port = htons(nPort);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (!FillAddress(addr, strIp, nPort)) {
        return -2;
    }
    if (bind(m_sockFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return errno;
    }
    return 0;
}

int CSocket::Listen()
{
    if (m_sockFd < 0) {
        return -1;
    }
    return listen(m_sockFd, kListenBacklog) == 0 ? 0 : errno;
}

int CSocket::Accept(CSocket& client)
{
    // The peer address is not requested here; the caller reads it with GetPeerName. On success,
    // client.Attach closes any descriptor the client held before.
    const int fd = accept4(m_sockFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    SetNoDelay(fd);
    client.Attach(fd);
    return 0;
}

int CSocket::Connect(const std::string& strIp, unsigned short nPort)
{
    sockaddr_in addr;
    // An empty IP is refused here, unlike in Bind. On a non-blocking socket, the result is
    // EINPROGRESS while the connection is still under way.
    if (strIp.empty() || !FillAddress(addr, strIp, nPort)) {
        return -1;
    }
    SetNoDelay(m_sockFd);
    if (connect(m_sockFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return errno;
    }
    return 0;
}

int CSocket::Send(int& nSendLen, const void* pBuf, unsigned int nSize)
{
    nSendLen = 0;
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a broken peer into an EPIPE return instead of SIGPIPE. A partial send
        // still returns 0, with the count in nSendLen.
        n = send(m_sockFd, pBuf, nSize, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return errno;
    }
    nSendLen = static_cast<int>(n);
    return 0;
}

int CSocket::Receive(int& nReceiveLen, void* pBuf, unsigned int nBufSize)
{
    nReceiveLen = 0;
    ssize_t n;
    do {
        // A return of 0 with nReceiveLen 0 means the peer closed its side.
        n = recv(m_sockFd, pBuf, nBufSize, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return errno;
    }
    nReceiveLen = static_cast<int>(n);
    return 0;
}

void CSocket::Close()
{
    if (m_sockFd >= 0) {
        close(m_sockFd);
        m_sockFd = -1;
    }
}

int CSocket::Shutdown()
{
    return shutdown(m_sockFd, SHUT_RDWR) == 0 ? 0 : errno;
}

int CSocket::Attach(int newFd)
{
    // Attaching the descriptor already held does not close it.
    if (m_sockFd >= 0 && m_sockFd != newFd) {
        close(m_sockFd);
    }
    m_sockFd = newFd;
    return 0;
}

int CSocket::Detach()
{
    // Forgets the descriptor without closing it, so whoever took it now owns it.
    m_sockFd = -1;
    return 0;
}

int CSocket::SetBlockOrNon(bool bBlock)
{
    const int nFlags = fcntl(m_sockFd, F_GETFL);
    if (nFlags < 0) {
        return errno;
    }
    const int nWanted = bBlock ? (nFlags & ~O_NONBLOCK) : (nFlags | O_NONBLOCK);
    // F_SETFL is called only when the flag actually changes.
    if (nWanted != nFlags && fcntl(m_sockFd, F_SETFL, nWanted) != 0) {
        return errno;
    }
    return 0;
}

int CSocket::SetReuseAddrOrNon(bool bReuse)
{
    const int nValue = bReuse ? 1 : 0;
    if (setsockopt(m_sockFd, SOL_SOCKET, SO_REUSEADDR, &nValue, sizeof(nValue)) != 0) {
        return errno;
    }
    return 0;
}

int CSocket::GetPeerName(std::string& strAddress, unsigned short& nPort) const
{
    if (m_sockFd < 0) {
        return -1;
    }
    return tovr_lib::GetPeerName(strAddress, nPort, m_sockFd);
}

int CSocket::GetSockName(std::string& strAddress, unsigned short& nPort) const
{
    if (m_sockFd < 0) {
        return -1;
    }
    return tovr_lib::GetSockName(strAddress, nPort, m_sockFd);
}

int CSocket::TestConnected(const std::atomic<uint32_t>& nContinueRun, unsigned int nTimeoutMilliSecond)
{
    // Example: 1000 ms gives 21 slices of 50 ms, so the wait lasts up to about 1050 ms; a timeout
    // of 0 still waits one slice.
    unsigned int nWaitsLeft = nTimeoutMilliSecond / kWaitSliceMilliSecond + 1;

    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
        const int nErr = errno;
        Log(LOG_LEVEL_ERROR, "CSocket::TestConnected(epoll_create is error, errno: %d)", nErr);
        return nErr;
    }
    epoll_event ev = epoll_event();
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.fd = m_sockFd;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, m_sockFd, &ev) != 0) {
        const int nErr = errno;
        Log(LOG_LEVEL_ERROR, "CSocket::TestConnected(epoll_ctl is error, errno: %d)", nErr);
        close(epfd);
        return nErr;
    }

    int nResult = -1;
    for (;;) {
        // Timing out or being stopped through nContinueRun both return -1.
        if (nContinueRun == 0 || nWaitsLeft == 0) {
            nResult = -1;
            break;
        }
        --nWaitsLeft;
        epoll_event got = epoll_event();
        const int n = epoll_wait(epfd, &got, 1, static_cast<int>(kWaitSliceMilliSecond));
        if (n == 0) {
            continue;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            nResult = errno;
            Log(LOG_LEVEL_ERROR, "CSocket::TestConnected(epoll_wait is error, errno: %d)", nResult);
            break;
        }
        // Readable or writable with no error bits means the connection completed. Otherwise the
        // pending socket error becomes the result.
        if ((got.events & ~static_cast<uint32_t>(EPOLLIN | EPOLLOUT)) == 0) {
            nResult = 0;
            break;
        }
        int nSoError = 0;
        socklen_t nLen = sizeof(nSoError);
        if (getsockopt(m_sockFd, SOL_SOCKET, SO_ERROR, &nSoError, &nLen) != 0) {
            nSoError = errno;
        }
        nResult = nSoError;
        break;
    }
    close(epfd);
    return nResult;
}

int CSocket::ConnectToServerBlock(const std::string& strIp, unsigned short nPort, unsigned int nTimeoutMilliSecond)
{
    std::atomic<uint32_t> nRun(1);
    // The socket is blocking, so connect itself waits, and the timeout is not used.
    return ConnectToServerPrivate(strIp, nPort, true, nRun, true, nTimeoutMilliSecond);
}

int CSocket::ConnectToServerNonBlock(const std::string& strIp, unsigned short nPort,
                                     const std::atomic<uint32_t>& nContinueRun, unsigned int nTimeoutMilliSecond)
{
    return ConnectToServerPrivate(strIp, nPort, false, nContinueRun, true, nTimeoutMilliSecond);
}

int CSocket::ConnectToServerAsync(const std::string& strIp, unsigned short nPort)
{
    std::atomic<uint32_t> nRun(1);
    // Returns while a non-blocking connect may still be in progress; whether it succeeded must be
    // checked later.
    return ConnectToServerPrivate(strIp, nPort, false, nRun, false, 0);
}

int CSocket::ConnectToServerPrivate(const std::string& strIp, unsigned short nPort, bool bBlockOrNon,
                                    const std::atomic<uint32_t>& nContinueRun, bool bSync,
                                    unsigned int nTimeoutMilliSecond)
{
    CSocket attempt;
    int nRet = attempt.Create();
    if (nRet != 0) {
        Log(LOG_LEVEL_LOWEST, "ConnectToServerPrivate 1 ret: %d", nRet);
        return nRet;
    }
    nRet = attempt.SetBlockOrNon(bBlockOrNon);
    if (nRet != 0) {
        Log(LOG_LEVEL_LOWEST, "ConnectToServerPrivate 2 ret: %d", nRet);
        return nRet;
    }
    nRet = attempt.Connect(strIp, nPort);
    if (nRet != 0 && nRet != EINPROGRESS) {
        Log(LOG_LEVEL_LOWEST, "ConnectToServerPrivate 3 ret: %d", nRet);
        return nRet;
    }
    // A blocking connect has already finished inside Connect, so only the non-blocking synchronous
    // form waits here.
    if (bSync && !bBlockOrNon) {
        nRet = attempt.TestConnected(nContinueRun, nTimeoutMilliSecond);
        if (nRet != 0) {
            Log(LOG_LEVEL_LOWEST, "ConnectToServerPrivate 4 ret: %d", nRet);
            return nRet;
        }
    }
    // The old descriptor of this object is replaced only now that the attempt has succeeded.
    Attach(attempt.GetSocket());
    attempt.Detach();
    return 0;
}

int CSocket::CreateServer(const std::string& strIp, unsigned short nPort, bool bBlockOrNon, bool bSetReuseAddr)
{
    // Each step runs only if the previous one succeeded. On any failure the temporary closes its
    // socket and the first error is returned.
    CSocket server;
    int nRet = server.Create();
    if (nRet == 0) {
        nRet = server.SetBlockOrNon(bBlockOrNon);
    }
    if (nRet == 0) {
        nRet = server.SetReuseAddrOrNon(bSetReuseAddr);
    }
    if (nRet == 0) {
        nRet = server.Bind(strIp, nPort);
    }
    if (nRet == 0) {
        nRet = server.Listen();
    }
    if (nRet != 0) {
        return nRet;
    }
    Attach(server.GetSocket());
    server.Detach();
    return 0;
}

}  // namespace tovr_lib
