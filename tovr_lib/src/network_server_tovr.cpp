/*
 * Accepts TCP connections for the multi-connection engine base and gives each one a ConnectInfo
 * record in the engine's epoll set. CreateServer opens the listening socket, and Run moves it into
 * m_runListen before entering the engine loop. Every method that asserts RunThread() must run on
 * the loop's thread; these include RegisterOwnFds, BeginPass, NextOwnDeadlineMs, DealOwnEvent and
 * TeardownOwn. Connections stay watched as unconfirmed until ConfirmConnect names them, and at the
 * connection cap the oldest unconfirmed one is closed to make room. Accepting pauses by clearing
 * the listener's epoll interest, either for a fixed backoff after a resource shortage or until the
 * connection count falls below the cap.
 */
#include "network_server_tovr.h"

#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "connect_id_counter.h"
#include "fatal_exit.h"
#include "log.h"

namespace tovr_lib {

namespace {

// Ids of accepted connections, process-wide and apart from the outgoing engine's.
CConnectIdCounter g_nConnectInfoId;

// How long accepting stays paused after accept fails for want of descriptors or memory (see
// PauseAccept and IsResourceShortage).
const uint64_t kAcceptBackoffMilliSecond = 100;
// Descriptors the listener leaves to the rest of the process at least, where
// the limit allows it.
const uint64_t kMinDescriptorReserve = 256;

}  // namespace

// m_nMaxConnections 0 means no explicit cap, because AtCap treats a cap of 0 as none, and the
// descriptor reserve stays off until SetReserveDescriptors turns it on.
CNetworkServerTovr::CNetworkServerTovr(CDataBufferSTLDeque& revBuffer, CDataBufferSTLDeque& sendBuffer,
                                       unsigned int nReceiveBufDefaultSize)
    : CNetworkMultiBase(revBuffer, sendBuffer, nReceiveBufDefaultSize),
      m_nBindPort(0),
      m_nMaxConnections(0),
      m_bReserveDescriptors(false),
      m_bAcceptPaused(false),
      m_nAcceptResumeMs(0),
      m_bAcceptPausedAtCap(false),
      m_unconfirmed("CNetworkServerTovr::CloseUnconfirmed(connections sent no valid request in time, we close them",
                    kBurstLogMilliSecond),
      m_acceptFailLog(kBurstLogMilliSecond),
      m_capLog(kBurstLogMilliSecond)
{}

CNetworkServerTovr::~CNetworkServerTovr()
{
    Stop();
}

int CNetworkServerTovr::CreateServer(const std::string& strBindIp, unsigned short nBindPort)
{
    // m_listenLock guards the bind address and m_sockTcpListen against Run taking the socket from
    // another thread at the same moment.
    CAutoLock lock(m_listenLock);
    m_strBindIp = strBindIp;
    m_nBindPort = nBindPort;
    // The flags ask for a non-blocking socket with address reuse. CSocket::CreateServer builds the
    // socket on a temporary, so on failure m_sockTcpListen keeps whatever it held before.
    const int nRet = m_sockTcpListen.CreateServer(m_strBindIp, m_nBindPort, false, true);
    if (nRet != 0) {
        Log(LOG_LEVEL_WARNING, "CNetworkServerTovr::CreateServer(create listen is failed, bind ip: %s, port: %hu)",
            m_strBindIp.c_str(), m_nBindPort);
        return nRet;
    }
    Log(LOG_LEVEL_INFO, "CNetworkServerTovr::CreateServer(create listen is ok, bind ip: %s, port: %hu)",
        m_strBindIp.c_str(), m_nBindPort);
    return 0;
}

void CNetworkServerTovr::GetServerBindIpPort(std::string& strIp, unsigned short& nPort)
{
    CAutoLock lock(m_listenLock);
    strIp = m_strBindIp;
    nPort = m_nBindPort;
}

// Accepts exactly one connection. It returns the accept errno (DealOwnEvent checks it for a
// resource shortage), the GetPeerName error, or -1 when the receive buffer cannot be had. Until
// Detach, the local CSocket owns the descriptor, so every early return closes it.
int CNetworkServerTovr::AcceptNewClient(int epfd, bool bRecvNoToken)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    CSocket client;
    int nRet = m_runListen.Accept(client);
    if (nRet != 0) {
        LogAcceptFailure(nRet);
        return nRet;
    }
    std::string strIp;
    unsigned short nPort = 0;
    nRet = client.GetPeerName(strIp, nPort);
    if (nRet != 0) {
        Log(LOG_LEVEL_WARNING,
            "CNetworkServerTovr::AcceptNewClient(new client, but get peer name is failed, errno: %d)", nRet);
        return nRet;  // the socket object closes the connection
    }
    AsnRecvBuffer recvBuf;
    if (!recvBuf.Replace(m_nReceiveBufDefaultSize)) {
        Log(LOG_LEVEL_WARNING,
            "CNetworkServerTovr::AcceptNewClient(new client, but malloc receive buf is error, malloc size: %u, "
            "client ip: %s, port: %hu)",
            m_nReceiveBufDefaultSize, strIp.c_str(), nPort);
        return -1;
    }

    // Ids come from the process-wide counter, so they do not repeat across server instances in
    // this process.
    const uint32_t nConnectId = g_nConnectInfoId.Next();
    const int fd = client.GetSocket();
    // operator[] creates the record. From here on, a failure can no longer just return, and the
    // epoll failure below is therefore fatal.
    ConnectInfo& info = m_mapIdConnectInfo[nConnectId];
    InitConnectInfo(info, nConnectId, fd, strIp, nPort, recvBuf);
    info.nLastAccessTime = m_nNowTime;

    // When bRecvNoToken is set, the connection is registered with no event interest instead of
    // EPOLLIN.
    const int nError = AddConnectToEpoll(epfd, info, bRecvNoToken ? 0u : static_cast<uint32_t>(EPOLLIN));
    if (nError != 0) {
        Log(LOG_LEVEL_ERROR,
            "CNetworkServerTovr::AcceptNewClient(epoll_ctl add new socket fd is error, fd: %d, errno: %d, "
            "client ip: %s, port: %hu, connect id: %u)",
            fd, nError, strIp.c_str(), nPort, nConnectId);
        FatalExit(nError);
    }
    client.SetBlockOrNon(false);
    client.Detach();  // the record owns the descriptor now
    // From now until ConfirmConnect is applied, the connection can be closed by
    // CloseUnconfirmedPastTime or by MakeRoomAtCap.
    m_unconfirmed.Watch(nConnectId, NowMs());

    ReportConnect(nConnectId, TOVR_CONNECT_NEW_CLIENT, fd, strIp, nPort);
    Log(LOG_LEVEL_INFO,
        "CNetworkServerTovr::AcceptNewClient(new client, fd: %d, client ip: %s, port: %hu, connect id: %u)", fd,
        strIp.c_str(), nPort, nConnectId);
    return 0;
}

// Takes the listening socket under m_listenLock, clears the pause state and log throttles left by
// any earlier run, then runs the engine loop.
void CNetworkServerTovr::Run()
{
    {
        // The run owns the socket it listens on: a CreateServer for the next
        // run (while this one is still being torn down) opens another.
        CAutoLock lock(m_listenLock);
        if (m_sockTcpListen.GetSocket() < 0) {
            Log(LOG_LEVEL_ERROR, "CNetworkServerTovr::Run(are you sure call CreateServer first and success?)");
            FatalExit(255);
        }
        m_runListen.Attach(m_sockTcpListen.GetSocket());
        // m_sockTcpListen is left at -1, so a later Run ends fatally unless CreateServer has
        // succeeded again.
        m_sockTcpListen.Detach();
    }
    // An earlier run may have ended while paused. Without this reset, the new listener would be
    // treated as paused even though RegisterOwnFds registers it afresh.
    m_bAcceptPaused = false;
    m_bAcceptPausedAtCap = false;
    m_acceptFailLog.Reset();
    m_capLog.Reset();
    RunEngineLoop();
}

void CNetworkServerTovr::RegisterOwnFds(int epfd)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const int fd = m_runListen.GetSocket();
    // The listener is registered with &m_listenInfo as its record, and DealOwnEvent recognises
    // listener events by that address alone. A failure here is fatal.
    const int nRet = AddSpecialFdToEpoll(&m_listenInfo, fd, epfd);
    if (nRet != 0) {
        Log(LOG_LEVEL_ERROR, "CNetworkServerTovr::Run(epoll_ctl add listen socket fd is error, fd: %d, errno: %d)", fd,
            nRet);
        FatalExit(nRet);
    }
}

void CNetworkServerTovr::BeginPass(int epfd)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Confirmations are applied before the time-outs, so a connection confirmed just before its
    // deadline is not closed in the same pass.
    ApplyConfirmations();
    CloseUnconfirmedPastTime(epfd);
    // The two pause flags are independent, and listener interest comes back only once both are
    // clear. Example: paused at the cap and in backoff, the cap clears first, but interest stays 0
    // until the backoff time has passed.
    if (m_bAcceptPausedAtCap && !AtCap(CurrentCap())) {
        m_bAcceptPausedAtCap = false;
        if (!m_bAcceptPaused) {
            SetListenInterest(epfd, EPOLLIN);
        }
    }
    if (m_bAcceptPaused && NowMs() >= m_nAcceptResumeMs) {
        m_bAcceptPaused = false;
        if (!m_bAcceptPausedAtCap) {
            SetListenInterest(epfd, EPOLLIN);
        }
    }
}

uint64_t CNetworkServerTovr::NextOwnDeadlineMs()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Accepting paused at the cap resumes in the pass after a close, which
    // is a pass of its own: no deadline needed for it.
    return std::min(m_bAcceptPaused ? m_nAcceptResumeMs : UINT64_MAX, m_unconfirmed.NextDeadlineMs());
}

bool CNetworkServerTovr::DealOwnEvent(int epfd, ConnectInfo* pInfo, uint32_t nEvent, bool bRecvNoToken)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Returning false hands events that are not on the listener back to the caller, to be handled
    // as connection events.
    if (pInfo != &m_listenInfo) {
        return false;
    }
    // Any bit besides EPOLLIN and EPOLLOUT, such as EPOLLERR or EPOLLHUP, means the listening
    // socket itself failed, and this ends the process.
    if (nEvent & ~static_cast<uint32_t>(EPOLLIN | EPOLLOUT)) {
        Log(LOG_LEVEL_ERROR, "CNetworkServerTovr::Run(listen socket fd is error, fd: %d, event: %u)",
            m_listenInfo.sockFd, nEvent);
        FatalExit(255);
    }
    // A false return means accepting is now paused at the cap. The pending connection stays in the
    // kernel backlog.
    if (!MakeRoomAtCap(epfd)) {
        return true;
    }
    // One connection per event; others keep the socket readable for the
    // following passes.
    const int nRet = AcceptNewClient(epfd, bRecvNoToken);
    // Other failures, such as EAGAIN when the client has already gone, leave the listener armed
    // for the next pass.
    if (IsResourceShortage(nRet)) {
        PauseAccept(epfd);
    }
    return true;
}

void CNetworkServerTovr::TeardownOwn()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // The listener is closed, and the watches and queued confirmations are dropped so the next run
    // starts empty. The vector is cleared under m_lock because ConfirmConnect may push to it from
    // other threads.
    m_runListen.Close();
    m_unconfirmed.Clear();
    CAutoLock lock(m_lock);
    m_vecConfirmed.clear();
}

void CNetworkServerTovr::OnConnectRemoved(uint32_t nConnectId)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Stops watching the closed connection so the tracker never names an id that is missing from
    // m_mapIdConnectInfo, which the asserts in MakeRoomAtCap and CloseUnconfirmedPastTime rely on.
    m_unconfirmed.Forget(nConnectId);
}

// ------------------------------------------ the cap, unconfirmed connections --

void CNetworkServerTovr::SetMaxConnections(uint32_t nMax)
{
    // A value of 0 removes the explicit cap. CurrentCap rereads this value at each check.
    m_nMaxConnections = nMax;
    WakeLoop();  // a raised cap may let accepting resume
}

void CNetworkServerTovr::SetReserveDescriptors(bool bReserve)
{
    m_bReserveDescriptors = bReserve;
    WakeLoop();
}

uint32_t CNetworkServerTovr::ConnectCapOfDescriptorLimit(uint64_t nLimit)
{
    // The reserve is the larger of a quarter of the limit and min(half the limit, 256). The result
    // is limit minus reserve, clamped to [1, UINT32_MAX]. Examples: 1024 gives reserve 256 and cap
    // 768; 100 gives reserve 50 and cap 50; 4096 gives reserve 1024 and cap 3072; 0 or 1 gives cap
    // 1.
    const uint64_t nReserve = std::max(nLimit / 4, std::min(nLimit / 2, kMinDescriptorReserve));
    return static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(nLimit - nReserve, UINT32_MAX), 1));
}

void CNetworkServerTovr::SetUnconfirmedCloseSecond(uint32_t nSecond)
{
    m_unconfirmed.SetPeriodSecond(nSecond);
    WakeLoop();  // a shorter time may be due sooner than the loop sleeps
}

void CNetworkServerTovr::ConfirmConnect(uint32_t nConnectId)
{
    // Taken at the next pass, before its time-outs: no wake needed.
    CAutoLock lock(m_lock);
    // Ids from any thread are queued under m_lock, and ApplyConfirmations moves them over on the
    // loop thread.
    m_vecConfirmed.push_back(nConnectId);
}

// The descriptor limit is read anew each time: a getrlimit costs little
// next to the accept it guards.
uint32_t CNetworkServerTovr::CurrentCap() const
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // An explicit cap of 0 takes the limit-based cap alone; otherwise the smaller of the two wins.
    // With the reserve off, getrlimit failing or an unlimited soft limit, the explicit cap (0
    // meaning none) stands. Example: max 1000 with soft limit 1024 gives min(1000, 768) = 768.
    uint32_t nCap = m_nMaxConnections;
    struct rlimit limit;
    if (m_bReserveDescriptors && getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const uint32_t nByLimit = ConnectCapOfDescriptorLimit(limit.rlim_cur);
        nCap = nCap == 0 ? nByLimit : std::min(nCap, nByLimit);
    }
    return nCap;
}

bool CNetworkServerTovr::AtCap(uint32_t nCap) const
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Counts every record in the map, confirmed or not, against the cap.
    return nCap != 0 && m_mapIdConnectInfo.size() >= nCap;
}

// Closes the oldest unconfirmed connections until there is room for one
// more (more than one when the cap went down since the last accept).
bool CNetworkServerTovr::MakeRoomAtCap(int epfd)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const uint32_t nCap = CurrentCap();
    if (!AtCap(nCap)) {
        return true;
    }
    // This runs only at the cap, so the lock is not taken on the usual accept path.
    ApplyConfirmations();  // those made while the loop waited count already
    uint32_t nNotLogged = 0;
    // Each step closes the connection at the front of the tracker. Example: with 5 open, 4 of them
    // unconfirmed, and the cap lowered to 3, the loop closes the three oldest unconfirmed
    // connections, leaving 2 and room for one more.
    while (AtCap(nCap) && !m_unconfirmed.Empty()) {
        auto itOldest = m_mapIdConnectInfo.find(m_unconfirmed.First());
        assert(itOldest != m_mapIdConnectInfo.end());
        if (m_capLog.ShouldLog(NowMs(), 1, nNotLogged)) {
            Log(LOG_LEVEL_WARNING,
                "CNetworkServerTovr::AcceptNewClient(connections are at the cap, we close the oldest that sent no "
                "valid request, cap: %u, remote ip: %s, connect id: %u, times not logged: %u)",
                nCap, itOldest->second.strIp.c_str(), itOldest->first, nNotLogged);
        }
        CloseConnectInner(epfd, itOldest->second, true);
    }
    if (!AtCap(nCap)) {
        return true;
    }
    // Every connection has a work to serve: new ones wait in the backlog.
    SetListenInterest(epfd, 0);
    // The flag lets BeginPass restore listener interest once a close brings the count below the
    // cap.
    m_bAcceptPausedAtCap = true;
    if (m_capLog.ShouldLog(NowMs(), 1, nNotLogged)) {
        Log(LOG_LEVEL_WARNING,
            "CNetworkServerTovr::AcceptNewClient(connections are at the cap and all sent a valid request, we "
            "accept no more until one closes, cap: %u, times not logged: %u)",
            nCap, nNotLogged);
    }
    return false;
}

void CNetworkServerTovr::ApplyConfirmations()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    std::vector<uint32_t> vecConfirmed;
    {
        CAutoLock lock(m_lock);
        // The vector is swapped out so that Forget runs without holding m_lock, and ConfirmConnect
        // never waits on the loop's work.
        vecConfirmed.swap(m_vecConfirmed);
    }
    for (uint32_t nConnectId : vecConfirmed) {
        m_unconfirmed.Forget(nConnectId);
    }
}

void CNetworkServerTovr::CloseUnconfirmedPastTime(int epfd)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Closes each watched connection whose time has run out by m_funClock, looking its record up
    // by id.
    m_unconfirmed.CloseDue(m_funClock, [&](uint32_t nConnectId) {
        auto it = m_mapIdConnectInfo.find(nConnectId);
        assert(it != m_mapIdConnectInfo.end());
        CloseConnectInner(epfd, it->second, true);
        return true;
    });
}

bool CNetworkServerTovr::IsResourceShortage(int nError)
{
    // These errors mean the process or system is short of descriptors or memory. An immediate
    // retry would fail the same way while the listener stays readable, so the loop would spin.
    return nError == EMFILE || nError == ENFILE || nError == ENOBUFS || nError == ENOMEM;
}

void CNetworkServerTovr::PauseAccept(int epfd)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // The listener is registered level-triggered (no EPOLLET), so without clearing interest a
    // pending connection would wake every wait. BeginPass re-arms it once NowMs reaches
    // m_nAcceptResumeMs.
    SetListenInterest(epfd, 0);
    m_bAcceptPaused = true;
    m_nAcceptResumeMs = NowMs() + kAcceptBackoffMilliSecond;
}

void CNetworkServerTovr::LogAcceptFailure(int nError)
{
    uint32_t nNotLogged = 0;
    // Only resource-shortage failures are throttled; every other accept failure is always logged.
    // When a throttled one does get logged, the count suppressed since the last report follows it.
    if (IsResourceShortage(nError) && !m_acceptFailLog.ShouldLog(NowMs(), 1, nNotLogged)) {
        return;
    }
    Log(LOG_LEVEL_WARNING, "CNetworkServerTovr::AcceptNewClient(accept new client is failed, errno: %d)", nError);
    if (nNotLogged > 0) {
        Log(LOG_LEVEL_WARNING,
            "CNetworkServerTovr::AcceptNewClient(accept failures not logged since the last report: %u)", nNotLogged);
    }
}

void CNetworkServerTovr::SetListenInterest(int epfd, uint32_t nEvent)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    struct epoll_event event;
    memset(&event, 0, sizeof(event));
    event.events = nEvent;
    event.data.ptr = &m_listenInfo;
    // EPOLL_CTL_MOD keeps the listener registered and only changes its events, so 0 silences it
    // without removing it. A failure is only logged, and the pause flags are set by the callers
    // all the same.
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, m_listenInfo.sockFd, &event) != 0) {
        Log(LOG_LEVEL_WARNING,
            "CNetworkServerTovr::SetListenInterest(epoll_ctl mod listen socket fd is error, fd: %d, errno: %d)",
            m_listenInfo.sockFd, errno);
    }
}

}  // namespace tovr_lib
