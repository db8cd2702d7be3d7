#ifndef TOVR_LIB_NETWORK_SERVER_TOVR_H
#define TOVR_LIB_NETWORK_SERVER_TOVR_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "burst_log.h"
#include "connect_deadlines.h"
#include "network_multi_base.h"
#include "socket.h"

namespace tovr_lib {

// The multi-connection engine with a listening socket: every accepted
// connection gets an id, is registered in the engine's epoll set and is
// reported with TOVR_CONNECT_NEW_CLIENT; the base serves it from then on.
//
// Calling order: construct; SetNetClientCallback and the rate setters;
// CreateServer (repeated with other ports until it returns 0); Start. After
// a stop the listening socket is closed, so CreateServer precedes every Start
// (a Start without one ends the process, as the first Start would).
//
// Peers the listener cannot trust are kept from using up the process's
// descriptors: at most SetMaxConnections connections are open at once (and,
// with SetReserveDescriptors, no more than the descriptor limit in force
// leaves to the rest of the process), and a connection that its user has
// not confirmed (ConfirmConnect: it sent a valid request) within
// SetUnconfirmedCloseSecond is closed. At the cap the oldest unconfirmed
// connections make room for the new one; when every open connection is
// confirmed, accepting waits until one closes. Each of these is logged once
// per burst, not once per connection.
//
// Thread ownership: CreateServer and GetServerBindIpPort belong to the owner's
// thread; the socket they make waits in m_sockTcpListen (m_listenLock) until a
// run takes it over at its start, so CreateServer may also follow a StopAsync
// while the old run is still being torn down. The limits are atomic words;
// confirmations wait in m_vecConfirmed (the base's m_lock) for the next pass.
// The socket of the run, its special record, the unconfirmed connections and
// the accept back-off state belong to the engine thread, like everything of
// the base.
class CNetworkServerTovr : public CNetworkMultiBase {
public:
    CNetworkServerTovr(CDataBufferSTLDeque& revBuffer, CDataBufferSTLDeque& sendBuffer,
                       unsigned int nReceiveBufDefaultSize);
    virtual ~CNetworkServerTovr();

    // Stores the address and port, then opens a non-blocking listening
    // socket with address reuse (an empty address listens on every local
    // address). 0, or the socket's error; a failure keeps an old socket.
    int CreateServer(const std::string& strBindIp, unsigned short nBindPort);
    // What the last CreateServer was asked for (not what the kernel chose).
    void GetServerBindIpPort(std::string& strIp, unsigned short& nPort);
    // Engine thread: accepts one connection. 0, -1 or an errno.
    int AcceptNewClient(int epfd, bool bRecvNoToken);

    // Any thread: most connections open at once (0, the default: no cap).
    void SetMaxConnections(uint32_t nMax);
    // Any thread: whether the connections also stay within what the
    // descriptor limit leaves to the rest of the process (off by default).
    // The limit is read whenever the listener decides on a new connection,
    // so a limit lowered while it runs (prlimit) holds from the next one on.
    void SetReserveDescriptors(bool bReserve);
    // The most connections a descriptor limit (a soft RLIMIT_NOFILE) leaves
    // room for: a quarter of it stays for the rest of the process, at least
    // 256 where the limit allows it. At least 1.
    static uint32_t ConnectCapOfDescriptorLimit(uint64_t nLimit);
    // Any thread: seconds a connection may stay unconfirmed (0, the
    // default: for ever).
    void SetUnconfirmedCloseSecond(uint32_t nSecond);
    // Any thread: the connection has sent a valid request; it is no longer
    // closed for the time-out above nor to make room at the cap.
    void ConfirmConnect(uint32_t nConnectId);

protected:
    virtual void Run() override;
    virtual const char* EngineName() const override { return "CNetworkServerTovr"; }
    virtual void RegisterOwnFds(int epfd) override;
    virtual void BeginPass(int epfd) override;
    virtual uint64_t NextOwnDeadlineMs() override;
    virtual bool DealOwnEvent(int epfd, ConnectInfo* pInfo, uint32_t nEvent, bool bRecvNoToken) override;
    virtual void TeardownOwn() override;
    virtual void OnConnectRemoved(uint32_t nConnectId) override;

private:
    // Out of descriptors or memory, accept fails again at once while the
    // connection waits in the backlog: stop watching the listening socket
    // for a while instead of spinning, and log such failures rate-limited.
    static bool IsResourceShortage(int nError);
    void PauseAccept(int epfd);
    void LogAcceptFailure(int nError);
    void SetListenInterest(int epfd, uint32_t nEvent);

    // The cap and the unconfirmed connections (engine thread). The cap in
    // force (0: none), and whether the open connections reach it.
    uint32_t CurrentCap() const;
    bool AtCap(uint32_t nCap) const;
    // Makes room for one more connection: true when there is room now.
    bool MakeRoomAtCap(int epfd);
    void ApplyConfirmations();
    void CloseUnconfirmedPastTime(int epfd);

    CLock m_listenLock;
    CSocket m_sockTcpListen GUARDED_BY(m_listenLock);  // made by CreateServer, taken by the next run
    std::string m_strBindIp GUARDED_BY(m_listenLock);
    unsigned short m_nBindPort GUARDED_BY(m_listenLock);

    CSocket m_runListen;  // the socket the running loop listens on

    std::atomic<uint32_t> m_nMaxConnections;
    std::atomic<bool> m_bReserveDescriptors;
    std::vector<uint32_t> m_vecConfirmed GUARDED_BY(m_lock);

    ConnectInfo m_listenInfo;    // special record of the listening socket
    bool m_bAcceptPaused;        // shortage: the listening socket's interest is off
    uint64_t m_nAcceptResumeMs;  // monotonic ms when accepting resumes
    bool m_bAcceptPausedAtCap;   // at the cap with every connection confirmed
    // Unconfirmed connections from their accept, the oldest first; the
    // period is the time they may stay unconfirmed.
    CConnectDeadlines m_unconfirmed;
    CBurstLog m_acceptFailLog;
    CBurstLog m_capLog;
};

}  // namespace tovr_lib

#endif
