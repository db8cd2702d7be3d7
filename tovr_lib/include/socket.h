#ifndef TOVR_LIB_SOCKET_H
#define TOVR_LIB_SOCKET_H

#include <atomic>
#include <cstdint>
#include <string>

namespace tovr_lib {

// One IPv4 TCP socket descriptor and the operations every network part needs.
//
// Results: 0 success, a positive errno of the failed system call, or a small
// negative library code (-1 no descriptor / bad address / timed out or
// stopped, -2 address text that is not dotted IPv4 in Bind).
//
// Thread ownership: an object is used by one thread at a time. The only value
// read across threads is the caller's run flag passed to the connect waits.
//
// Every descriptor made here is close-on-exec, so commands forked later by the
// process inherit none of them. Every socket connected (Connect and the
// ConnectToServer calls) or accepted here has Nagle's algorithm off.
class CSocket {
public:
    CSocket();
    virtual ~CSocket();

    // Two objects must never close one descriptor, so copying is not offered.
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    int Create();
    int Bind(const std::string& strIp, unsigned short nPort);
    int Listen();
    // The new descriptor goes into `client`, which callers pass empty.
    int Accept(CSocket& client);
    int Connect(const std::string& strIp, unsigned short nPort);
    int Send(int& nSendLen, const void* pBuf, unsigned int nSize);
    int Receive(int& nReceiveLen, void* pBuf, unsigned int nBufSize);
    void Close();
    int Shutdown();
    int Attach(int newFd);
    int Detach();
    int SetBlockOrNon(bool bBlock);
    int SetReuseAddrOrNon(bool bReuse);
    int GetPeerName(std::string& strAddress, unsigned short& nPort) const;
    int GetSockName(std::string& strAddress, unsigned short& nPort) const;
    int GetSocket() const { return m_sockFd; }

    // Waits in 50 ms slices for a non-blocking connect to finish.
    int TestConnected(const std::atomic<uint32_t>& nContinueRun, unsigned int nTimeoutMilliSecond);

    // The time-out is not applied: a blocking connect waits as long as the
    // system's own connect does.
    int ConnectToServerBlock(const std::string& strIp, unsigned short nPort, unsigned int nTimeoutMilliSecond);
    int ConnectToServerNonBlock(const std::string& strIp, unsigned short nPort,
                                const std::atomic<uint32_t>& nContinueRun, unsigned int nTimeoutMilliSecond);
    // Returns 0 while the connect may still be under way; the caller watches
    // the descriptor for writability and reads SO_ERROR itself.
    int ConnectToServerAsync(const std::string& strIp, unsigned short nPort);

    int CreateServer(const std::string& strIp, unsigned short nPort, bool bBlockOrNon, bool bSetReuseAddr);

private:
    // Connects on a temporary socket and takes its descriptor only on success,
    // so a failed attempt leaves the descriptor held before untouched.
    int ConnectToServerPrivate(const std::string& strIp, unsigned short nPort, bool bBlockOrNon,
                               const std::atomic<uint32_t>& nContinueRun, bool bSync, unsigned int nTimeoutMilliSecond);

    int m_sockFd;
};

}  // namespace tovr_lib

#endif  // TOVR_LIB_SOCKET_H
