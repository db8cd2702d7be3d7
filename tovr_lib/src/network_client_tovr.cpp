/*
 * Runs a TCP client loop, on its own thread or on the caller's. The loop connects to one server
 * from a list at a time, moves received packets into the receive buffer and writes queued packets
 * from the send buffer. Run connects through ConnectToServer, then waits with epoll on the socket,
 * the send queue's readable descriptor and a wake event. Each pass receives, sends and applies
 * server-switch flags, and on failure it reconnects with a backoff. Other threads change the
 * server list under m_lock, post requests through the atomic flag word, and read the published
 * connection under m_addrLock.
 */
#include "network_client_tovr.h"

#include <sys/epoll.h>
#include <unistd.h>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "address_util.h"
#include "asn_stream_transfer.h"
#include "data_buffer_stl_deque.h"
#include "fatal_exit.h"
#include "log.h"
#include "process_control.h"
#include "time_util.h"

namespace tovr_lib {

namespace {

const uint32_t kSliceMilliSecond = 50;  // longest wait between run-flag checks
const uint32_t kEmptyListWaitMilliSecond = 500;
// Caps packets per SendData call, so a long queue cannot keep the loop from receiving; the rest
// goes out on later passes.
const int kPacketsPerSendCall = 50;

uint64_t MonotonicSeconds()
{
    // Whole seconds, truncated; used only for the buffer-size check.
    return GetMonotonicMilliSecond() / 1000;
}

}  // namespace

// Defaults are 600000 ms before switching servers, 10000 ms per connect attempt and 10000 ms
// between attempts, which AttemptsPerServer turns into 60 attempts per server. The backoff is
// built from the clock XOR the process id.
CNetworkClientTovr::CNetworkClientTovr(CDataBufferSTLDeque& revBuffer, CDataBufferSTLDeque& sendBuffer,
                                       bool bReConnClearBufData)
    : CThread(kThreadStackSize),
      m_bReConnectClearBufData(bReConnClearBufData),
      m_revBuffer(revBuffer),
      m_sendBuffer(sendBuffer),
      m_pSendData(nullptr),
      m_nSendDataLen(0),
      m_nSendDataUsedLen(0),
      m_nNowUseServerId(0),
      m_nFlag(0),
      m_bUseNewThread(true),
      m_funTovrNetCallback(nullptr),
      m_pTovrNetCallbackAppend(nullptr),
      m_funTovrNetPacketComplete(asn_packet_complete),
      m_nServerConnectFailedSwitchMilliSecond(600000),
      m_nConnectTimeout(10000),
      m_nConnectFailedSleepTime(10000),
      m_backoff(static_cast<uint32_t>(GetMonotonicMilliSecond()) ^ static_cast<uint32_t>(getpid())),
      m_nConnectedPort(0),
      m_nConnectedFd(-1),
      m_remote{-1, "", 0},
      m_local{-1, "", 0}
{
    // The wake event is what lets Stop and SetFlag cut an epoll_wait short, so failing to create
    // it ends the process.
    const int nWakeRet = m_wakeEvent.Init();
    if (nWakeRet != 0) {
        Log(LOG_LEVEL_ERROR, "CNetworkClientTovr::CNetworkClientTovr(wake event init is error, ret: %d)", nWakeRet);
        FatalExit(1);
    }
    if (!m_recvBuf.Replace(kReceiveBufInitSize)) {
        Log(LOG_LEVEL_ERROR, "CNetworkClientTovr::CNetworkClientTovr(malloc recv buf is error, malloc size: %d)",
            static_cast<int>(kReceiveBufInitSize));
        FatalExit(255);
    }
    // Writes to a closed peer must fail with EPIPE, not end the process.
    SetSignal(SIGPIPE, SIG_IGN);
}

CNetworkClientTovr::~CNetworkClientTovr()
{
    Stop();
    UnInit();
    m_recvBuf.Free();
}

int CNetworkClientTovr::Start(bool bUseNewThread)
{
    // A nonzero thread id makes Start return 0 without starting again.
    if (GetThreadID() != 0) {
        return 0;
    }
    m_bUseNewThread = bUseNewThread;
    if (bUseNewThread) {
        return CThread::Start();
    }
    // Without a new thread, Run executes here. Start returns only after Stop is called from
    // elsewhere.
    m_nContinueRun = 1;
    m_runThread.Bind();
    Run();
    m_runThread.Release();
    return 0;
}

int CNetworkClientTovr::Stop()
{
    m_nContinueRun = 0;
    // Sets the wake event so that a blocked epoll_wait returns at once and the cleared run flag is
    // seen.
    m_wakeEvent.SetEvent();
    if (m_bUseNewThread) {
        return CThread::Stop();
    }
    return 0;
}

void CNetworkClientTovr::SetConnectFailedSwitchTime(uint32_t nTimeoutMilliSecond)
{
    m_nServerConnectFailedSwitchMilliSecond = nTimeoutMilliSecond;
}

void CNetworkClientTovr::SetConnectTimeout(uint32_t nTimeoutMilliSecond)
{
    m_nConnectTimeout = nTimeoutMilliSecond;
}

void CNetworkClientTovr::SetConnectFailedSleepTime(uint32_t nTimeoutMilliSecond)
{
    m_nConnectFailedSleepTime = nTimeoutMilliSecond;
}

void CNetworkClientTovr::SetServerSwitchSecond(uint32_t nSeconds)
{
    // Writes the same field as SetConnectFailedSwitchTime, but in seconds. The product is 32-bit,
    // so values above 4294967 seconds wrap.
    m_nServerConnectFailedSwitchMilliSecond = nSeconds * 1000;
}

void CNetworkClientTovr::SetNetCallback(TovrNetCallback pFun, void* pAppend)
{
    m_funTovrNetCallback = pFun;
    m_pTovrNetCallbackAppend = pAppend;
}

int CNetworkClientTovr::AddServer(const std::string& strIp, uint16_t nPort)
{
    // An invalid address returns -1, and a duplicate ip and port returns 0 without adding an
    // entry. Nothing wakes the run thread: it sees the entry the next time ConnectToServer reads
    // the list.
    if (CheckIpValid(strIp) != 0) {
        return -1;
    }
    CAutoLock lock(m_lock);
    for (const ServerInfo& server : m_vecServer) {
        if (server.strIp == strIp && server.nPort == nPort) {
            return 0;
        }
    }
    m_vecServer.push_back(ServerInfo{strIp, nPort});
    return 0;
}

int CNetworkClientTovr::DelServer(const std::string& strIp, uint16_t nPort)
{
    CAutoLock lock(m_lock);
    for (auto it = m_vecServer.begin(); it != m_vecServer.end(); ++it) {
        if (it->strIp == strIp && it->nPort == nPort) {
            // Erasing can leave m_nNowUseServerId past the end or pointing at the following
            // server; CurrentServerLocked wraps the first case to 0.
            m_vecServer.erase(it);
            return 0;
        }
    }
    return -1;
}

void CNetworkClientTovr::ClearServer()
{
    CAutoLock lock(m_lock);
    m_vecServer.clear();
    m_nNowUseServerId = 0;
}

void CNetworkClientTovr::SetFlag(uint32_t nFlag)
{
    // fetch_or keeps flags set by other threads, and the wake event makes the run thread look at
    // them without waiting out its timeout.
    m_nFlag.fetch_or(nFlag);
    m_wakeEvent.SetEvent();
}

bool CNetworkClientTovr::TakeFlag(uint32_t nFlag)
{
    // Tests and clears in one atomic step, so each request is acted on once. With flags 0b101,
    // TakeFlag(0b100) returns true and leaves 0b001.
    return (m_nFlag.fetch_and(~nFlag) & nFlag) != 0;
}

bool CNetworkClientTovr::IsConnected() const
{
    // Reads the published descriptor, which is -1 from CloseSocket until PublishConnection after
    // the next connect.
    return m_nConnectedFd.load() >= 0;
}

int CNetworkClientTovr::GetLocalIpPort(std::string& strAddress, uint16_t& nPort)
{
    CAutoLock lock(m_addrLock);
    strAddress = m_local.strIp;
    nPort = m_local.nPort;
    return m_local.nResult;
}

int CNetworkClientTovr::GetRemoteIpPort(std::string& strAddress, uint16_t& nPort)
{
    CAutoLock lock(m_addrLock);
    strAddress = m_remote.strIp;
    nPort = m_remote.nPort;
    return m_remote.nResult;
}

// The caller must hold m_lock. An index past the end, left by DelServer or MoveServerIndex, wraps
// to 0 here; an empty list returns false and leaves server untouched.
bool CNetworkClientTovr::CurrentServerLocked(ServerInfo& server)
{
    if (m_vecServer.empty()) {
        return false;
    }
    if (m_nNowUseServerId >= m_vecServer.size()) {
        m_nNowUseServerId = 0;
    }
    server = m_vecServer[m_nNowUseServerId];
    return true;
}

bool CNetworkClientTovr::ConnectedToCurrentServer()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    CAutoLock lock(m_lock);
    ServerInfo server;
    // True only if a socket is open and its recorded ip and port equal the entry the index now
    // names.
    return m_sockTcp.GetSocket() >= 0 && CurrentServerLocked(server) && server.strIp == m_strConnectedIp &&
           server.nPort == m_nConnectedPort;
}

void CNetworkClientTovr::MoveServerIndex(bool bToFirst)
{
    CAutoLock lock(m_lock);
    // No wrap here: with three servers, index 2 becomes 3, and the next CurrentServerLocked reads
    // it as 0.
    m_nNowUseServerId = bToFirst ? 0 : m_nNowUseServerId + 1;
}

void CNetworkClientTovr::CloseSocket()
{
    // With no open socket nothing is published, so there is nothing to reset.
    if (m_sockTcp.GetSocket() < 0) {
        return;
    }
    {
        // Unpublish before closing, so no reader sees a descriptor number
        // that the system may already have handed out again.
        CAutoLock lock(m_addrLock);
        m_nConnectedFd = -1;
        m_remote = Endpoint{-1, "", 0};
        m_local = Endpoint{-1, "", 0};
    }
    m_sockTcp.Close();
}

void CNetworkClientTovr::PublishConnection()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // The peer and local names are queried before taking m_addrLock, so readers wait only for the
    // copy. Each nResult keeps that query's return code.
    Endpoint remote{0, "", 0};
    Endpoint local{0, "", 0};
    remote.nResult = m_sockTcp.GetPeerName(remote.strIp, remote.nPort);
    local.nResult = m_sockTcp.GetSockName(local.strIp, local.nPort);
    CAutoLock lock(m_addrLock);
    m_remote = remote;
    m_local = local;
    m_nConnectedFd = m_sockTcp.GetSocket();
}

void CNetworkClientTovr::ReportConnect(TOVR_NET_CALLBACK_TYPE nType, int fd)
{
    if (m_funTovrNetCallback != nullptr) {
        // The descriptor is passed both as the unsigned first argument and as the last int
        // argument.
        m_funTovrNetCallback(static_cast<unsigned int>(fd), nType, m_pTovrNetCallbackAppend, fd);
    }
}

void CNetworkClientTovr::PauseSliced(uint32_t nMilliSecond)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // One slice more than the division gives: 10000 ms becomes 201 slices of 50 ms, and 0 still
    // sleeps one slice. A pending server flag ends the pause early without being taken, so the
    // caller still sees it.
    const uint32_t nSlices = nMilliSecond / kSliceMilliSecond + 1;
    for (uint32_t i = 0; i < nSlices; ++i) {
        if (!ShouldRun() || (m_nFlag.load() & (NET_FLAG_CONNECT_NEW_SERVER | NET_FLAG_CONNECT_NEXT_SERVER)) != 0) {
            return;
        }
        Sleep(kSliceMilliSecond);
    }
}

uint32_t CNetworkClientTovr::AttemptsPerServer() const
{
    const uint32_t nSleep = m_nConnectFailedSleepTime.load();
    const uint32_t nSwitch = m_nServerConnectFailedSwitchMilliSecond.load();
    if (nSleep == 0) {
        return 1;
    }
    // Ceiling of switch time over sleep time, at least 1. The defaults give 600000/10000 = 60, and
    // 25000/10000 gives 3; a zero sleep time means one attempt.
    const uint32_t nAttempts = nSwitch / nSleep + (nSwitch % nSleep != 0 ? 1 : 0);
    return nAttempts == 0 ? 1 : nAttempts;
}

void CNetworkClientTovr::BackOffAfterBreak()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // OnBroken gets the time of this break and the failed-connect sleep time. A result of 0 means
    // no pause, and the socket is left for ConnectToServer to close.
    const uint32_t nPause = m_backoff.OnBroken(GetMonotonicMilliSecond(), m_nConnectFailedSleepTime.load());
    if (nPause == 0) {
        return;
    }
    // Streak() is the count the log reports as connections closed soon after being made; the
    // warning is logged only when it is 1.
    const uint32_t nStreak = m_backoff.Streak();
    if (nStreak == 1) {
        Log(LOG_LEVEL_WARNING,
            "CNetworkClientTovr::Run(the connection was closed soon after it was made, we wait longer "
            "before each reconnect until one lasts, server: %s, port: %hu)",
            m_strConnectedIp.c_str(), m_nConnectedPort);
    }
    // No one takes the broken connection for a live one while we wait.
    CloseSocket();
    PauseSliced(nPause);
    // A flag raised during the pause picks the server and restarts the count. Without a flag, a
    // streak reaching AttemptsPerServer moves on to the next server.
    if (TakeFlag(NET_FLAG_CONNECT_NEW_SERVER)) {
        MoveServerIndex(true);
        m_backoff.Reset();
    } else if (TakeFlag(NET_FLAG_CONNECT_NEXT_SERVER)) {
        MoveServerIndex(false);
        m_backoff.Reset();
    } else if (nStreak >= AttemptsPerServer()) {
        Log(LOG_LEVEL_INFO,
            "CNetworkClientTovr::Run(the server closed %u connections soon after they were made, we try "
            "another server)",
            nStreak);
        MoveServerIndex(false);
        m_backoff.Reset();
    }
}

int CNetworkClientTovr::ConnectToServer()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Loops until a connect succeeds (returns 0) or the run flag is cleared (returns -1). While
    // running, it keeps going on an empty or failing list.
    for (;;) {
        if (!ShouldRun()) {
            return -1;
        }
        ServerInfo server;
        bool bHaveServer;
        {
            CAutoLock lock(m_lock);
            // Only the chosen entry is copied under the lock; connecting runs without it.
            bHaveServer = CurrentServerLocked(server);
        }
        if (!bHaveServer) {
            Log(LOG_LEVEL_WARNING, "CNetworkClientTovr::ConnectToServer(it is not add any server ip now)");
            // Waited without the lock, in slices, so AddServer and Stop are
            // not held up.
            for (uint32_t n = 0; n < kEmptyListWaitMilliSecond / kSliceMilliSecond && ShouldRun(); ++n) {
                Sleep(kSliceMilliSecond);
            }
            continue;
        }
        Log(LOG_LEVEL_INFO, "CNetworkClientTovr::ConnectToServer(try to connect the server: %s, port: %hu)",
            server.strIp.c_str(), server.nPort);

        const uint32_t nAttempts = AttemptsPerServer();

        // Drops any earlier socket and unpublishes its endpoints before the first attempt.
        CloseSocket();
        int nRet = -1;
        bool bRestart = false;
        for (uint32_t nTry = 0; nTry < nAttempts; ++nTry) {
            nRet =
                m_sockTcp.ConnectToServerNonBlock(server.strIp, server.nPort, m_nContinueRun, m_nConnectTimeout.load());
            if (nRet == 0) {
                break;
            }
            Log(LOG_LEVEL_WARNING,
                "CNetworkClientTovr::ConnectToServer(connect the server is failed, we will retry "
                "again after sleep some time, errno: %d)",
                nRet);
            // After a failed try, including the last, the pause runs and the flags are checked. A
            // flag restarts the outer loop with the new index instead of finishing the attempts.
            PauseSliced(m_nConnectFailedSleepTime.load());
            if (!ShouldRun()) {
                return -1;
            }
            if (TakeFlag(NET_FLAG_CONNECT_NEW_SERVER)) {
                Log(LOG_LEVEL_INFO,
                    "CNetworkClientTovr::ConnectToServer(receive connect new server flag, we will "
                    "connect the new server)");
                MoveServerIndex(true);
                bRestart = true;
                break;
            }
            if (TakeFlag(NET_FLAG_CONNECT_NEXT_SERVER)) {
                Log(LOG_LEVEL_INFO,
                    "CNetworkClientTovr::ConnectToServer(receive connect next server flag, we "
                    "will connect the next server)");
                MoveServerIndex(false);
                bRestart = true;
                break;
            }
        }
        if (bRestart) {
            continue;
        }
        if (nRet == 0) {
            // Recorded first because ReceiveData, SendData and the backoff log use these fields.
            // PublishConnection runs before the callback, so the callback can already read the
            // endpoints.
            m_strConnectedIp = server.strIp;
            m_nConnectedPort = server.nPort;
            m_backoff.OnConnected(GetMonotonicMilliSecond());
            PublishConnection();
            ReportConnect(TOVR_CONNECT_OK, m_sockTcp.GetSocket());
            Log(LOG_LEVEL_INFO,
                "CNetworkClientTovr::ConnectToServer(connect the server is ok, server ip: %s, "
                "port: %hu)",
                server.strIp.c_str(), server.nPort);
            return 0;
        }
        Log(LOG_LEVEL_WARNING,
            "CNetworkClientTovr::ConnectToServer(connect the server is failed, we retry another "
            "server, errno: %d)",
            nRet);
        // Every attempt failed with no flag, so the next entry is tried, wrapping after the last.
        MoveServerIndex(false);
    }
}

void CNetworkClientTovr::EpollMod(int epfd, int fd, uint32_t nEvent, bool bAddOrMod)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    epoll_event ev = epoll_event();
    ev.events = nEvent;
    ev.data.fd = fd;
    // bAddOrMod true adds the descriptor and false changes its event mask; any failure ends the
    // process.
    if (epoll_ctl(epfd, bAddOrMod ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
        const int nErr = errno;
        Log(LOG_LEVEL_ERROR,
            "CNetworkClientTovr::EpollMod(epoll_ctl %s socket fd is error, epfd: %d, fd: %d, "
            "event: %u, errno: %d)",
            bAddOrMod ? "add" : "mod", epfd, fd, nEvent, nErr);
        FatalExit(nErr);
    }
}

void CNetworkClientTovr::Run()
{
    // ConnectToServer fails only once the run flag is cleared, so there is no loop to open.
    if (ConnectToServer() != 0) {
        UnInit();
        return;
    }
    LoopState loop = OpenLoop();
    while (ShouldRun()) {
        CheckBufferDue(loop.nBufCheckTime);
        epoll_event events[3];
        const int nEvents = WaitEvents(loop, events, 3);
        if (nEvents < 0) {
            continue;  // interrupted
        }
        const int fd = m_sockTcp.GetSocket();
        PassOutcome pass = HandleEvents(loop, events, nEvents, fd);
        if (pass.bStop) {
            break;
        }
        // No send is tried on a connection already marked broken. False from SendQueued means the
        // run flag was cleared.
        if (pass.bSend && !pass.bReconnect && !SendQueued(loop, fd, pass.bReconnect)) {
            break;
        }
        // Read before TakeServerFlags, which can also set bReconnect. Only a break with no server
        // flag taken counts toward backoff.
        const bool bBroken = pass.bReconnect;
        const bool bFlagged = TakeServerFlags(pass.bReconnect);
        if (pass.bReconnect) {
            Reconnect(loop, fd, bBroken && !bFlagged);
        }
        // Lets another thread request the shrink at once instead of waiting for the periodic
        // check.
        if (TakeFlag(NET_BUFFER_AUTO_ADJUST)) {
            AdjustBufSize();
        }
    }
    close(loop.epfd);
    UnInit();
}

CNetworkClientTovr::LoopState CNetworkClientTovr::OpenLoop()
{
    LoopState loop;
    // Level-triggered because no EPOLLET is set: an event still pending is reported again on the
    // next wait.
    loop.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (loop.epfd < 0) {
        const int nErr = errno;
        Log(LOG_LEVEL_ERROR, "CNetworkClientTovr::Run(epoll_create is error, errno: %d)", nErr);
        FatalExit(nErr);
    }
    loop.nWakeFd = m_wakeEvent.GetReadableFd();
    EpollMod(loop.epfd, m_sockTcp.GetSocket(), EPOLLIN, true);
    // The loop treats any event on the send queue's descriptor as a reason to send.
    EpollMod(loop.epfd, m_sendBuffer.GetReadableFd(), EPOLLIN, true);
    EpollMod(loop.epfd, loop.nWakeFd, EPOLLIN, true);
    loop.nBufCheckTime = MonotonicSeconds();
    loop.bWatchWritable = false;
    // Whatever was queued while connecting goes out at once, not at the next push.
    loop.bSendDue = true;
    return loop;
}

void CNetworkClientTovr::CheckBufferDue(uint64_t& nBufCheckTime)
{
    const uint64_t nNow = MonotonicSeconds();
    // Pulls the stamp back if it is ahead of now, so the unsigned difference below cannot wrap.
    if (nNow < nBufCheckTime) {
        nBufCheckTime = nNow;
    }
    // The test is strictly greater: with kBufAdjustSecond K and a stamp of 100, the check runs at
    // 101+K seconds.
    if (nNow - nBufCheckTime > kBufAdjustSecond) {
        nBufCheckTime = nNow;
        AdjustBufSize();
    }
}

int CNetworkClientTovr::WaitEvents(const LoopState& loop, epoll_event* pEvents, int nMaxEvents)
{
    // Nothing else is periodic: the wait lasts until the buffer check,
    // unless a send is due already.
    const uint64_t nCheckDueMs = (loop.nBufCheckTime + kBufAdjustSecond + 1) * 1000;
    const uint64_t nNowMs = GetMonotonicMilliSecond();
    // The +1 second in nCheckDueMs matches the strict comparison in CheckBufferDue. A due send or
    // a passed check time makes the wait 0, so the pass runs at once.
    const int nWaitMs = (loop.bSendDue || nCheckDueMs <= nNowMs) ? 0 : static_cast<int>(nCheckDueMs - nNowMs);
    const int nEvents = epoll_wait(loop.epfd, pEvents, nMaxEvents, nWaitMs);
    if (nEvents < 0) {
        const int nErr = errno;
        // EINTR returns -1 so that Run simply starts another pass; any other error ends the
        // process.
        if (nErr == EINTR) {
            return -1;
        }
        Log(LOG_LEVEL_ERROR, "CNetworkClientTovr::Run(epoll_wait is error, errno: %d)", nErr);
        FatalExit(nErr);
    }
    return nEvents;
}

CNetworkClientTovr::PassOutcome CNetworkClientTovr::HandleEvents(LoopState& loop, const epoll_event* pEvents,
                                                                 int nEvents, int fd)
{
    PassOutcome pass;
    // A send left due by the previous pass is taken over here, and the field is reset so it is not
    // counted twice.
    pass.bSend = loop.bSendDue;
    pass.bReconnect = false;
    pass.bStop = false;
    loop.bSendDue = false;
    // Scanning stops once the socket is found broken or stopped, since the later events refer to
    // that connection.
    for (int i = 0; i < nEvents && !pass.bReconnect && !pass.bStop; ++i) {
        const uint32_t nEvent = pEvents[i].events;
        if (pEvents[i].data.fd == loop.nWakeFd) {
            m_wakeEvent.ClearEvent();  // the flags and the run flag are looked at later in the pass
            continue;
        }
        if (pEvents[i].data.fd != fd) {
            pass.bSend = true;  // the send queue's event
            continue;
        }
        // Any bit beyond EPOLLIN and EPOLLOUT, such as EPOLLERR or EPOLLHUP, is treated as a
        // broken connection.
        if ((nEvent & ~static_cast<uint32_t>(EPOLLIN | EPOLLOUT)) != 0) {
            Log(LOG_LEVEL_WARNING, "CNetworkClientTovr::Run(epoll socket is error, fd: %d, event: %u)", fd, nEvent);
            pass.bReconnect = true;
            break;
        }
        if (nEvent & EPOLLIN) {
            const int nRet = ReceiveData();
            if (nRet == TOVR_NET_STOPPED) {
                pass.bStop = true;
            } else if (nRet != TOVR_NET_OK && nRet != TOVR_NET_MORE_WORK && nRet != TOVR_NET_NO_TOKEN) {
                pass.bReconnect = true;
            }
        }
        if (nEvent & EPOLLOUT) {
            pass.bSend = true;
        }
    }
    return pass;
}

bool CNetworkClientTovr::SendQueued(LoopState& loop, int fd, bool& bReconnect)
{
    const int nRet = SendData();
    if (nRet == TOVR_NET_OK) {
        // OK: the queue is drained, so writability is no longer watched.
        if (loop.bWatchWritable) {
            EpollMod(loop.epfd, fd, EPOLLIN, false);
            loop.bWatchWritable = false;
        }
    } else if (nRet == TOVR_NET_MORE_WORK) {
        // MORE_WORK: the packet cap was hit. Setting the queue event again makes the
        // level-triggered wait return at once for the rest.
        m_sendBuffer.SetEvent();
    } else if (nRet == TOVR_NET_WOULD_BLOCK) {
        // WOULD_BLOCK: the socket is full, so EPOLLOUT is watched and the send resumes when the
        // socket drains.
        if (!loop.bWatchWritable) {
            EpollMod(loop.epfd, fd, EPOLLIN | EPOLLOUT, false);
            loop.bWatchWritable = true;
        }
        // Writability drives the next send; a queue event left set
        // would wake every pass while the peer is slow.
        m_sendBuffer.ClearEvent();
    } else if (nRet == TOVR_NET_STOPPED) {
        return false;
    } else if (nRet != TOVR_NET_NO_TOKEN) {
        bReconnect = true;
    }
    return true;
}

bool CNetworkClientTovr::TakeServerFlags(bool& bReconnect)
{
    bool bFlagged = false;
    if (TakeFlag(NET_FLAG_CONNECT_NEW_SERVER)) {
        // The index is reset to 0 before ConnectedToCurrentServer reads it.
        MoveServerIndex(true);
        bFlagged = true;
        // A list swapped while we were connecting may already name the
        // server we reached: a second connection to it gains nothing.
        if (bReconnect || !ConnectedToCurrentServer()) {
            bReconnect = true;
            Log(LOG_LEVEL_INFO,
                "CNetworkClientTovr::Run(receive connect new server flag, we will connect the new "
                "server)");
        }
    }
    // NEXT always forces a reconnect, even of a healthy connection.
    if (TakeFlag(NET_FLAG_CONNECT_NEXT_SERVER)) {
        MoveServerIndex(false);
        bReconnect = true;
        bFlagged = true;
        Log(LOG_LEVEL_INFO,
            "CNetworkClientTovr::Run(receive connect next server flag, we will connect the "
            "next server)");
    }
    return bFlagged;
}

void CNetworkClientTovr::Reconnect(LoopState& loop, int fd, bool bBrokenByItself)
{
    // The close is reported with the old descriptor. It is removed from epoll while still open,
    // before BackOffAfterBreak or ConnectToServer closes it.
    ReportConnect(TOVR_CONNECT_CLOSE, fd);
    epoll_ctl(loop.epfd, EPOLL_CTL_DEL, fd, nullptr);
    if (bBrokenByItself) {
        BackOffAfterBreak();
    } else {
        m_backoff.Reset();  // the list or the index was changed on purpose
    }
    if (ConnectToServer() != 0) {
        return;  // stopping
    }
    // The new socket starts with EPOLLIN only.
    loop.bWatchWritable = false;
    EpollMod(loop.epfd, m_sockTcp.GetSocket(), EPOLLIN, true);
    // A partly received packet is dropped with the connection.
    m_recvBuf.Clear();
    // The packet under way goes again from its first byte.
    m_nSendDataUsedLen = 0;
    // When this is off, queued packets survive and the interrupted packet is resent whole.
    if (m_bReConnectClearBufData) {
        m_sendBuffer.RemoveAll();
        CDataBufferSTLDeque::FreePopData(m_pSendData);
        m_pSendData = nullptr;
        m_nSendDataLen = 0;
    }
    // Queued packets go out on the next pass without waiting for a new push.
    loop.bSendDue = true;
}

int CNetworkClientTovr::ReceiveData()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const int fd = m_sockTcp.GetSocket();
    // The completion function set in the constructor is passed along with m_recvBuf, which keeps
    // partial data between calls.
    return ReceiveAsnBufData(m_nContinueRun, fd, fd, m_strConnectedIp, m_nConnectedPort, m_recvBuf,
                             m_funTovrNetPacketComplete, m_revBuffer, nullptr);
}

int CNetworkClientTovr::SendData()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const int fd = m_sockTcp.GetSocket();
    for (int i = 0; i < kPacketsPerSendCall; ++i) {
        // A new packet is popped only when none is under way; m_nSendDataUsedLen tracks how much
        // of the current one has been sent.
        if (m_pSendData == nullptr) {
            uint32_t nSize = 0;
            m_pSendData = m_sendBuffer.GetFrontAndPop(nSize, 0);
            if (m_pSendData == nullptr) {
                return TOVR_NET_OK;
            }
            m_nSendDataLen = nSize;
            m_nSendDataUsedLen = 0;
        }
        const int nRet =
            SendAsnBufData(m_nContinueRun, fd, static_cast<unsigned int>(fd), m_strConnectedIp, m_nConnectedPort,
                           m_pSendData, m_nSendDataLen, m_nSendDataUsedLen, m_sendBuffer, nullptr);
        // Any result but OK, such as WOULD_BLOCK, returns at once and leaves the packet in place
        // for the next call.
        if (nRet != TOVR_NET_OK) {
            return nRet;
        }
    }
    if (!ShouldRun()) {
        return TOVR_NET_STOPPED;
    }
    // Reached after the cap: with 120 queued packets, the first call handles 50 and returns
    // MORE_WORK.
    return m_sendBuffer.GetDataNum() == 0 ? TOVR_NET_OK : TOVR_NET_MORE_WORK;
}

void CNetworkClientTovr::AdjustBufSize()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Shrinks only an empty buffer, so buffered partial data is kept; a buffer no larger than the
    // initial size is left alone.
    if (!m_recvBuf.Empty()) {
        Log(LOG_LEVEL_DEBUG,
            "CNetworkClientTovr::AdjustBufSize(buf is in used, do not adjust now, buf now size: "
            "%u, should adjust to size: %u)",
            m_recvBuf.nLen, kReceiveBufInitSize);
        return;
    }
    if (m_recvBuf.nLen <= kReceiveBufInitSize) {
        return;
    }
    const uint32_t nBeforeLen = m_recvBuf.nLen;
    // Failure here only logs, whereas the same failure in the constructor ends the process.
    if (!m_recvBuf.Replace(kReceiveBufInitSize)) {
        Log(LOG_LEVEL_WARNING,
            "CNetworkClientTovr::AdjustBufSize(alloc memory is error, we need malloc size: %u, "
            "now size: %u)",
            kReceiveBufInitSize, nBeforeLen);
        return;
    }
    Log(LOG_LEVEL_INFO, "CNetworkClientTovr::AdjustBufSize(buf adjust before size: %u, now size: %u)", nBeforeLen,
        kReceiveBufInitSize);
}

void CNetworkClientTovr::UnInit()
{
    CloseSocket();
    {
        CAutoLock lock(m_lock);
        // The next connect starts again from the first server.
        m_nNowUseServerId = 0;
    }
    m_recvBuf.Clear();
    // The packet under way is freed, not kept for a later connection.
    CDataBufferSTLDeque::FreePopData(m_pSendData);
    m_pSendData = nullptr;
    m_nSendDataLen = 0;
    m_nSendDataUsedLen = 0;
}

}  // namespace tovr_lib
