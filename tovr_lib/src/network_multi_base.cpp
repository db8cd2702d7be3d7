#include "network_multi_base.h"

#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "asn_stream_transfer.h"
#include "data_block_pool.h"
#include "fatal_exit.h"
#include "log.h"
#include "process_control.h"
#include "time_util.h"

namespace tovr_lib {

const char* const TOVR_SPECIAL_EVENT_NEW_CLIENT = "SpecialEventStrNewClient";
const char* const TOVR_SPECIAL_EVENT_CLOSE_CLIENT = "SpecialEventStrCloseClient";

namespace {

const int kMaxEventsPerWait = 50;
// Longest sleep of a paused direction whose bucket cannot tell its next
// refill, and the cap of every paused wait.
const int kMaxPausedWaitMilliSecond = 50;
const int kMaxEntriesPerPass = 50;
const int kMaxPacketsPerWrite = 50;
// Bytes one connection may move per pass without a rate limit, and the
// smallest share of a refill under one (smaller reads and writes cost more
// in calls than they gain in fairness).
const uint32_t kUnlimitedShareBytes = 256u << 10;
const uint64_t kMinShareBytes = 16384;
const time_t kIdleCheckSecond = 10;

// A control entry is a queue entry with nAppend 0 whose bytes are the text
// including its terminating NUL.
bool IsControlEntry(const char* pData, uint32_t nSize, int nAppend, const char* pszText)
{
    const size_t nTextSize = strlen(pszText) + 1;
    return nAppend == 0 && nSize == nTextSize && memcmp(pData, pszText, nTextSize) == 0;
}

// The bytes a socket holds that its peer has not acknowledged (UINT32_MAX
// when the socket cannot tell).
uint32_t SocketOutq(int fd)
{
    int nBytes = 0;
    if (ioctl(fd, SIOCOUTQ, &nBytes) != 0 || nBytes < 0) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(nBytes);
}

// Whether the peer took bytes since its socket held nOutq unacknowledged,
// or the socket takes more now: the engine only waits for its turn to
// write (a rate limit) then.
bool PeerTookBytesSince(int fd, uint32_t nOutq)
{
    if (SocketOutq(fd) < nOutq) {
        return true;
    }
    pollfd pfd = {fd, POLLOUT, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT) != 0;
}

int SocketError(int fd)
{
    int nError = 0;
    socklen_t nLen = sizeof(nError);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0) {
        return errno;
    }
    return nError;
}

}  // namespace

CNetworkMultiBase::CNetworkMultiBase(CDataBufferSTLDeque& revBuffer, CDataBufferSTLDeque& sendBuffer,
                                     unsigned int nReceiveBufDefaultSize)
    : CThread(kThreadStackSize),
      m_funClock(&GetMonotonicMilliSecond),
      m_revBuffer(revBuffer),
      m_sendBuffer(sendBuffer),
      m_nReceiveBufDefaultSize(nReceiveBufDefaultSize),
      m_funTovrNetCallback(nullptr),
      m_funTovrNetEventCallback(nullptr),
      m_pTovrNetCallbackAppend(nullptr),
      m_funTovrNetPacketComplete(&asn_packet_complete),
      m_bEnableSendNetFlow(false),
      m_bEnableRecvNetFlow(false),
      m_nNowTime(MonotonicSeconds()),
      m_nAutoCloseConnectTime(600),
      m_nRecvShare(kUnlimitedShareBytes),
      m_nSendShare(kUnlimitedShareBytes),
      m_nRecvRunOutId(0),
      m_nSendRunOutId(0),
      m_hLoopThread(0),
      m_bThreadAlive(false),
      m_bRunWanted(false),
      m_nRunsBegun(0),
      m_nRunsEnded(0),
      m_nRecvPacketMaxSize(0),
      m_nQueuedTotal(0),
      m_nQueuedPeak(0),
      m_nConnectSendQueueLimit(0),
      m_nSendQueueTotalLimit(0),
      m_funSendRoom(nullptr),
      m_pSendRoomAppend(nullptr),
      m_sendStalled("CNetworkMultiBase::CloseSendStalled(peers took nothing of what we send in time, we close them",
                    kBurstLogMilliSecond),
      m_nRecvHeldCount(0),
      m_bResumeWanted(false)
{
    pthread_cond_init(&m_runCond, nullptr);
    // Waits for send room are time-outs: measured on the monotonic clock.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_queuedCond, &attr);
    pthread_condattr_destroy(&attr);
    const int nWakeRet = m_wakeEvent.Init();
    if (nWakeRet != 0) {
        Log(LOG_LEVEL_ERROR, "CNetworkMultiBase::CNetworkMultiBase(wake event init is error, ret: %d)", nWakeRet);
        FatalExit(1);
    }
    // A write to a closed peer must fail with EPIPE, not end the process.
    SetSignal(SIGPIPE, SIG_IGN);
}

CNetworkMultiBase::~CNetworkMultiBase()
{
    Stop();
    pthread_cond_destroy(&m_queuedCond);
    pthread_cond_destroy(&m_runCond);
}

// ------------------------------------------------------------ life cycle --

int CNetworkMultiBase::Start()
{
    CAutoLock lock(m_runLock);
    m_bRunWanted = true;
    if (m_bThreadAlive) {
        // Running, or tearing a run down: the thread begins the next run
        // itself, so this never waits for it. A Stop waiting for a run that
        // has already ended returns now, not when the next run ends.
        pthread_cond_broadcast(&m_runCond);
        return 0;
    }
    if (m_hLoopThread != 0) {
        // The thread has left its body (it took this lock for the last time
        // there), so the join returns at once.
        pthread_join(m_hLoopThread, nullptr);
        m_hLoopThread = 0;
    }
    pthread_attr_t attr;
    int nRet = pthread_attr_init(&attr);
    if (nRet != 0) {
        return nRet;
    }
    nRet = pthread_attr_setstacksize(&attr, m_nStackSize);
    if (nRet == 0) {
        m_bThreadAlive = true;
        nRet = pthread_create(&m_hLoopThread, &attr, &CNetworkMultiBase::LoopThreadMain, this);
        if (nRet != 0) {
            m_bThreadAlive = false;
            m_bRunWanted = false;
            m_hLoopThread = 0;
        }
    }
    pthread_attr_destroy(&attr);
    return nRet;
}

int CNetworkMultiBase::Stop()
{
    if (IsLoopThread()) {
        StopAsync();
        return 0;
    }
    pthread_t hJoin = 0;
    {
        CAutoLock lock(m_runLock);
        m_bRunWanted = false;
        m_nContinueRun = 0;
        WakeLoop();
        // The thread leaves once its run is torn down, unless a Start comes
        // meanwhile; then the wait ends with the run this Stop ended.
        const uint64_t nRunToEnd = m_nRunsBegun;
        while (m_bThreadAlive && (!m_bRunWanted || m_nRunsEnded < nRunToEnd)) {
            pthread_cond_wait(&m_runCond, m_runLock.GetMutex());
        }
        if (!m_bThreadAlive) {
            hJoin = m_hLoopThread;
            m_hLoopThread = 0;
        }
    }
    return hJoin != 0 ? pthread_join(hJoin, nullptr) : 0;
}

void CNetworkMultiBase::StopAsync()
{
    CAutoLock lock(m_runLock);
    m_bRunWanted = false;
    m_nContinueRun = 0;
    WakeLoop();  // an eventfd write: never waits, takes no lock
}

void CNetworkMultiBase::WakeLoop()
{
    m_wakeEvent.SetEvent();
}

bool CNetworkMultiBase::IsRunning()
{
    CAutoLock lock(m_runLock);
    return m_bRunWanted;
}

bool CNetworkMultiBase::IsLoopThread()
{
    CAutoLock lock(m_runLock);
    return m_bThreadAlive && pthread_equal(m_hLoopThread, pthread_self());
}

void* CNetworkMultiBase::LoopThreadMain(void* pParam)
{
    static_cast<CNetworkMultiBase*>(pParam)->LoopThreadBody();
    return nullptr;
}

void CNetworkMultiBase::LoopThreadBody()
{
    for (;;) {
        {
            CAutoLock lock(m_runLock);
            if (!m_bRunWanted) {
                m_bThreadAlive = false;
                pthread_cond_broadcast(&m_runCond);
                return;
            }
            // Set only here, between runs: a Start never revives a run that
            // a stop request has already ended.
            m_nContinueRun = 1;
            ++m_nRunsBegun;
        }
        m_runThread.Bind();
        Run();
        m_runThread.Release();
        CAutoLock lock(m_runLock);
        ++m_nRunsEnded;
        pthread_cond_broadcast(&m_runCond);
    }
}

int CNetworkMultiBase::CloseClient(unsigned int nConnectId)
{
    {
        CAutoLock lock(m_lock);
        m_vecNeedCloseConnectId.push_back(nConnectId);
    }
    m_sendBuffer.Push2(TOVR_SPECIAL_EVENT_CLOSE_CLIENT, strlen(TOVR_SPECIAL_EVENT_CLOSE_CLIENT) + 1, 0,
                       TOVR_DATA_HIGH_PRI);
    return 0;
}

void CNetworkMultiBase::UnInit()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    for (auto& item : m_mapIdConnectInfo) {
        CloseConnectInfo(item.second);
    }
    m_mapIdConnectInfo.clear();
    m_setRecvHeld.clear();
    m_nRecvHeldCount = 0;
    m_sendStalled.Clear();
    ForgetAllQueuedBytes();
    CAutoLock lock(m_lock);
    m_vecNeedCloseConnectId.clear();
}

void CNetworkMultiBase::NewClientEventDeal(int /*epfd*/, bool /*bRecvNoToken*/) {}

void CNetworkMultiBase::SetNetClientCallback(TovrNetCallback pFun, void* pAppend)
{
    m_funTovrNetCallback = pFun;
    m_funTovrNetEventCallback = nullptr;
    m_pTovrNetCallbackAppend = pAppend;
}

void CNetworkMultiBase::SetNetEventCallback(TovrNetEventCallback pFun, void* pAppend)
{
    m_funTovrNetEventCallback = pFun;
    m_funTovrNetCallback = nullptr;
    m_pTovrNetCallbackAppend = pAppend;
}

void CNetworkMultiBase::SetRecvPacketMaxSize(unsigned int nMaxSize)
{
    m_nRecvPacketMaxSize = nMaxSize;
}

void CNetworkMultiBase::SetNetflowSendSpeed(unsigned int nSpeed)
{
    m_tokenBucketSend.SetSpeed(nSpeed);
    m_bEnableSendNetFlow = (nSpeed != 0);
    WakeLoop();  // a paused direction looks at the new limit now
}

void CNetworkMultiBase::SetNetflowRecvSpeed(unsigned int nSpeed)
{
    m_tokenBucketRecv.SetSpeed(nSpeed);
    m_bEnableRecvNetFlow = (nSpeed != 0);
    WakeLoop();
}

void CNetworkMultiBase::SetNetflowSendGenMilliSecond(unsigned int nGenMilliSecond)
{
    m_tokenBucketSend.SetGenMilliSecond(nGenMilliSecond);
    WakeLoop();
}

void CNetworkMultiBase::SetNetflowRecvGenMilliSecond(unsigned int nGenMilliSecond)
{
    m_tokenBucketRecv.SetGenMilliSecond(nGenMilliSecond);
    WakeLoop();
}

void CNetworkMultiBase::SetPacketCompleteFun(TovrNetPacketCompleteFun pFun)
{
    m_funTovrNetPacketComplete = pFun;
}

void CNetworkMultiBase::SetAutoCloseNoAccessConnectTime(unsigned int nSeconds)
{
    m_nAutoCloseConnectTime = static_cast<int>(std::min<unsigned int>(nSeconds, INT32_MAX));
    WakeLoop();  // a shorter limit shortens the sleep until the next idle check
}

void CNetworkMultiBase::SetSendStallCloseSecond(unsigned int nSeconds)
{
    m_sendStalled.SetPeriodSecond(nSeconds);
    WakeLoop();  // a shorter time may be due sooner than the loop sleeps
}

void CNetworkMultiBase::SetClock(MonotonicClockFun funClock)
{
    m_funClock = funClock;
    m_tokenBucketSend.SetClock(funClock);
    m_tokenBucketRecv.SetClock(funClock);
}

// ------------------------------------------------ bytes queued per peer --

void CNetworkMultiBase::SetConnectSendQueueLimit(uint64_t nBytes)
{
    CAutoLock lock(m_queuedLock);
    m_nConnectSendQueueLimit = nBytes;
    pthread_cond_broadcast(&m_queuedCond);
}

void CNetworkMultiBase::SetSendQueueTotalLimit(uint64_t nBytes)
{
    bool bRoomAgain = false;
    {
        CAutoLock lock(m_queuedLock);
        const uint64_t nOld = m_nSendQueueTotalLimit;
        m_nSendQueueTotalLimit = nBytes;
        bRoomAgain = nOld != 0 && m_nQueuedTotal >= nOld && (nBytes == 0 || m_nQueuedTotal < nBytes);
    }
    if (bRoomAgain) {
        ReportSendRoom(0);
    }
}

bool CNetworkMultiBase::IsSendQueueTotalFull()
{
    const uint64_t nLimit = m_nSendQueueTotalLimit;
    return nLimit != 0 && GetQueuedBytesTotal() >= nLimit;
}

uint64_t CNetworkMultiBase::GetQueuedBytesTotal()
{
    CAutoLock lock(m_queuedLock);
    return m_nQueuedTotal;
}

uint64_t CNetworkMultiBase::GetQueuedBytesPeak()
{
    CAutoLock lock(m_queuedLock);
    return m_nQueuedPeak;
}

void CNetworkMultiBase::ResetSendQueuePeak()
{
    CAutoLock lock(m_queuedLock);
    m_nQueuedPeak = m_nQueuedTotal;
}

bool CNetworkMultiBase::SubtractQueuedTotalLocked(uint64_t nBytes)
{
    const uint64_t nLimit = m_nSendQueueTotalLimit;
    const bool bWasFull = nLimit != 0 && m_nQueuedTotal >= nLimit;
    m_nQueuedTotal -= std::min(m_nQueuedTotal, nBytes);
    return bWasFull && m_nQueuedTotal < nLimit;
}

int CNetworkMultiBase::PushToConnect(unsigned int nConnectId, const void* pData, uint32_t nSize)
{
    if (pData == nullptr || nSize == 0) {
        return -1;
    }
    const uint64_t nQueued = CountQueuedBytes(nConnectId, nSize);
    if (m_sendBuffer.Push2(pData, nSize, static_cast<int>(nConnectId), TOVR_DATA_NORMAL_PRI) != 0) {
        ReleaseQueuedBytes(nConnectId, nSize);
        return -1;
    }
    return RoomAfterPush(nQueued);
}

int CNetworkMultiBase::PushGatherToConnect(unsigned int nConnectId, std::unique_ptr<CGatherPacket> pPacket)
{
    if (!pPacket || pPacket->Size() == 0) {
        return -1;
    }
    const uint32_t nSize = pPacket->Size();
    const uint64_t nQueued = CountQueuedBytes(nConnectId, nSize);
    if (m_sendBuffer.PushGather(std::move(pPacket), 0, static_cast<int>(nConnectId)) != 0) {
        ReleaseQueuedBytes(nConnectId, nSize);
        return -1;
    }
    return RoomAfterPush(nQueued);
}

// Counted before the push: the engine can release it only after popping
// it, so the count never goes below what is really queued.
uint64_t CNetworkMultiBase::CountQueuedBytes(unsigned int nConnectId, uint32_t nSize)
{
    CAutoLock lock(m_queuedLock);
    const uint64_t nQueued = (m_mapQueuedBytes[nConnectId] += nSize);
    m_nQueuedTotal += nSize;
    m_nQueuedPeak = std::max(m_nQueuedPeak, m_nQueuedTotal);
    return nQueued;
}

int CNetworkMultiBase::RoomAfterPush(uint64_t nQueued) const
{
    const uint64_t nLimit = m_nConnectSendQueueLimit;
    return (nLimit != 0 && nQueued >= nLimit) ? 1 : 0;
}

uint64_t CNetworkMultiBase::GetConnectQueuedBytes(unsigned int nConnectId)
{
    CAutoLock lock(m_queuedLock);
    auto it = m_mapQueuedBytes.find(nConnectId);
    return it == m_mapQueuedBytes.end() ? 0 : it->second;
}

bool CNetworkMultiBase::IsConnectSendFull(unsigned int nConnectId)
{
    const uint64_t nLimit = m_nConnectSendQueueLimit;
    return nLimit != 0 && GetConnectQueuedBytes(nConnectId) >= nLimit;
}

int CNetworkMultiBase::WaitConnectSendRoom(unsigned int nConnectId, uint32_t nTimeoutMilliSecond)
{
    const uint64_t nDeadline = GetMonotonicMilliSecond() + nTimeoutMilliSecond;
    CAutoLock lock(m_queuedLock);
    for (;;) {
        const uint64_t nLimit = m_nConnectSendQueueLimit;
        auto it = m_mapQueuedBytes.find(nConnectId);
        if (nLimit == 0 || it == m_mapQueuedBytes.end() || it->second < nLimit) {
            return 0;
        }
        const uint64_t nNow = GetMonotonicMilliSecond();
        if (nNow >= nDeadline) {
            return -1;
        }
        WaitQueuedCond(nDeadline - nNow);
    }
}

void CNetworkMultiBase::WaitQueuedCond(uint64_t nMilliSecond)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(nMilliSecond / 1000);
    deadline.tv_nsec += static_cast<long>(nMilliSecond % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&m_queuedCond, m_queuedLock.GetMutex(), &deadline);
}

void CNetworkMultiBase::ReleaseQueuedBytes(uint32_t nConnectId, uint32_t nSize)
{
    bool bRoomAgain = false;
    bool bTotalRoomAgain = false;
    {
        CAutoLock lock(m_queuedLock);
        auto it = m_mapQueuedBytes.find(nConnectId);
        if (it == m_mapQueuedBytes.end()) {
            return;  // not counted, or its connection is gone already
        }
        const uint64_t nLimit = m_nConnectSendQueueLimit;
        const bool bWasFull = nLimit != 0 && it->second >= nLimit;
        const uint64_t nReleased = std::min<uint64_t>(it->second, nSize);
        it->second -= nReleased;
        bTotalRoomAgain = SubtractQueuedTotalLocked(nReleased);
        const bool bFull = nLimit != 0 && it->second >= nLimit;
        if (it->second == 0) {
            m_mapQueuedBytes.erase(it);
        }
        bRoomAgain = bWasFull && !bFull;
        if (bRoomAgain || bTotalRoomAgain) {
            pthread_cond_broadcast(&m_queuedCond);
        }
    }
    if (bRoomAgain) {
        ReportSendRoom(nConnectId);
    }
    if (bTotalRoomAgain) {
        ReportSendRoom(0);
    }
}

void CNetworkMultiBase::ForgetQueuedBytes(uint32_t nConnectId)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    bool bWasFull = false;
    bool bTotalRoomAgain = false;
    {
        CAutoLock lock(m_queuedLock);
        auto it = m_mapQueuedBytes.find(nConnectId);
        if (it == m_mapQueuedBytes.end()) {
            return;
        }
        const uint64_t nLimit = m_nConnectSendQueueLimit;
        bWasFull = nLimit != 0 && it->second >= nLimit;
        bTotalRoomAgain = SubtractQueuedTotalLocked(it->second);
        m_mapQueuedBytes.erase(it);
        pthread_cond_broadcast(&m_queuedCond);
    }
    if (bWasFull) {
        ReportSendRoom(nConnectId);
    }
    if (bTotalRoomAgain) {
        ReportSendRoom(0);
    }
}

void CNetworkMultiBase::ForgetAllQueuedBytes()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    std::vector<uint32_t> vecWasFull;
    {
        CAutoLock lock(m_queuedLock);
        const uint64_t nLimit = m_nConnectSendQueueLimit;
        for (const auto& item : m_mapQueuedBytes) {
            if (nLimit != 0 && item.second >= nLimit) {
                vecWasFull.push_back(item.first);
            }
        }
        m_mapQueuedBytes.clear();
        if (SubtractQueuedTotalLocked(m_nQueuedTotal)) {
            vecWasFull.push_back(0);
        }
        pthread_cond_broadcast(&m_queuedCond);
    }
    for (uint32_t nConnectId : vecWasFull) {
        ReportSendRoom(nConnectId);
    }
}

void CNetworkMultiBase::SetSendRoomCallback(TovrSendRoomCallback pFun, void* pAppend)
{
    m_funSendRoom = pFun;
    m_pSendRoomAppend = pAppend;
}

void CNetworkMultiBase::ReportSendRoom(uint32_t nConnectId)
{
    if (m_funSendRoom != nullptr) {
        m_funSendRoom(nConnectId, m_pSendRoomAppend);
    }
}

// ------------------------------------------------- peers that take nothing --

void CNetworkMultiBase::NoteSendStalled(ConnectInfo& info)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Without a stall time no connection is watched: the writes of such an
    // engine pay for no clock and no SIOCOUTQ.
    if (m_sendStalled.PeriodSecond() != 0 && !m_sendStalled.IsWatched(info.nConnectId)) {
        m_sendStalled.Watch(info.nConnectId, NowMs());
        info.nSendStalledOutq = SocketOutq(info.sockFd);
    }
}

void CNetworkMultiBase::NoteSendProgress(ConnectInfo& info)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    m_sendStalled.Forget(info.nConnectId);
}

// A peer that has taken nothing of what waits for it since the last byte
// written to it is closed, whatever it sends meanwhile: it would hold what
// it was sent for ever. One that took a little, too little for its socket
// to take more (a slow reader), or whose socket takes more while the engine
// holds back (a rate limit), gets the time again from now.
void CNetworkMultiBase::CloseSendStalled(int epfd)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    m_sendStalled.CloseDue(m_funClock, [&](uint32_t nConnectId) {
        auto it = m_mapIdConnectInfo.find(nConnectId);
        assert(it != m_mapIdConnectInfo.end());
        ConnectInfo& info = it->second;
        if (PeerTookBytesSince(info.sockFd, info.nSendStalledOutq)) {
            info.nSendStalledOutq = SocketOutq(info.sockFd);
            return false;
        }
        Log(LOG_LEVEL_DEBUG,
            "CNetworkMultiBase::CloseSendStalled(the peer takes nothing of what we send, we close it, remote ip: %s, "
            "port: %hu, connect id: %u)",
            info.strIp.c_str(), info.nPort, info.nConnectId);
        CloseConnectInner(epfd, info, true);
        return true;
    });
}

// ------------------------------------------- bytes received, not processed --

void CNetworkMultiBase::SetRecvBacklogLimits(uint64_t nPerConnect, uint64_t nTotal)
{
    m_recvBacklog.SetLimits(nPerConnect, nTotal);
    m_bResumeWanted = true;  // a raised bound may free held connections
    WakeLoop();
}

void CNetworkMultiBase::ReleaseReceived(uint32_t nConnectId, uint32_t nSize)
{
    // The engine counts a connection as held before it checks its backlog
    // (HoldIfBacklogged), so a release racing with a hold is never missed.
    if (m_recvBacklog.Release(nConnectId, nSize) && m_nRecvHeldCount.load() != 0) {
        m_bResumeWanted = true;
        WakeLoop();
    }
}

uint64_t CNetworkMultiBase::GetRecvBacklogBytes(uint32_t nConnectId)
{
    return m_recvBacklog.Of(nConnectId);
}

uint64_t CNetworkMultiBase::GetRecvBacklogBytes()
{
    return m_recvBacklog.Total();
}

void CNetworkMultiBase::HoldIfBacklogged(int epfd, ConnectInfo& info)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (info.bRecvHeld) {
        return;
    }
    ++m_nRecvHeldCount;
    if (!m_recvBacklog.ShouldHold(info.nConnectId)) {
        --m_nRecvHeldCount;
        return;
    }
    info.bRecvHeld = true;
    m_setRecvHeld.insert(info.nConnectId);
    ModifyInfoEpollFlag(epfd, info, info.nWantedEvents);
    Log(LOG_LEVEL_DEBUG,
        "CNetworkMultiBase::HoldIfBacklogged(the user has not processed what we received, we stop reading, "
        "backlog: %llu, engine backlog: %llu, connect id: %u)",
        static_cast<unsigned long long>(m_recvBacklog.Of(info.nConnectId)),
        static_cast<unsigned long long>(m_recvBacklog.Total()), info.nConnectId);
}

void CNetworkMultiBase::ResumeReleasedConnects(int epfd)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    for (auto it = m_setRecvHeld.begin(); it != m_setRecvHeld.end();) {
        auto itInfo = m_mapIdConnectInfo.find(*it);
        if (itInfo != m_mapIdConnectInfo.end() && m_recvBacklog.ShouldHold(*it)) {
            ++it;
            continue;
        }
        if (itInfo != m_mapIdConnectInfo.end()) {
            ConnectInfo& info = itInfo->second;
            info.bRecvHeld = false;
            ModifyInfoEpollFlag(epfd, info, info.nWantedEvents);
        }
        it = m_setRecvHeld.erase(it);
        --m_nRecvHeldCount;
    }
}

time_t CNetworkMultiBase::MonotonicSeconds() const
{
    return static_cast<time_t>(NowMs() / 1000);
}

// ---------------------------------------------------------------- the loop --

void CNetworkMultiBase::RunEngineLoop()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    EngineLoop loop;
    OpenEngineLoop(loop);
    struct epoll_event events[kMaxEventsPerWait];
    while (m_nContinueRun) {
        const int nWait = BeginEnginePass(loop);
        const int nEvents = epoll_wait(loop.epfd, events, kMaxEventsPerWait, nWait);
        ++m_nPasses;
        if (nEvents < 0) {
            const int nError = errno;
            if (nError == EINTR) {
                continue;
            }
            Log(LOG_LEVEL_ERROR, "%s::Run(epoll_wait is error, errno: %d)", EngineName(), nError);
            FatalExit(nError);
        }
        ComputePassShares(events, nEvents);
        const bool bSendDataBuf = HandleEngineEvents(loop, events, nEvents);
        // Served also while sending is paused: entries move to their
        // connections, so none waits behind another connection's tokens.
        bool bCloseClient = false;
        if (bSendDataBuf) {
            SendDataBufToAllClient(loop.epfd, loop.bSendNoToken, bCloseClient, loop.bRemovedRecvFlag,
                                   loop.bRemovedSendFlag);
        }
        EndPass(loop.epfd, bCloseClient);
    }

    close(loop.epfd);
    TeardownOwn();
    UnInit();
    DataBlockTrim();
}

void CNetworkMultiBase::OpenEngineLoop(EngineLoop& loop)
{
    loop.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (loop.epfd < 0) {
        const int nError = errno;
        Log(LOG_LEVEL_ERROR, "%s::Run(epoll_create is error, errno: %d)", EngineName(), nError);
        FatalExit(nError);
    }
    RegisterOwnFds(loop.epfd);
    AddLoopFdOrExit(&loop.sendQueueInfo, m_sendBuffer.GetReadableFd(), loop.epfd, "send data buf");
    AddLoopFdOrExit(&loop.wakeInfo, m_wakeEvent.GetReadableFd(), loop.epfd, "wake event");
    loop.nLastIdleCheck = MonotonicSeconds();
}

// The duties at the start of a pass (idle check, the subclass's own, held
// connections, the rate limits); how long the pass may wait for events.
int CNetworkMultiBase::BeginEnginePass(EngineLoop& loop)
{
    m_nNowTime = MonotonicSeconds();
    // Checks come every 10 s, or as often as a shorter idle limit needs.
    const time_t nCheckSecond = std::min<time_t>(kIdleCheckSecond, m_nAutoCloseConnectTime);
    if (m_nNowTime - loop.nLastIdleCheck > nCheckSecond) {
        loop.nLastIdleCheck = m_nNowTime;
        AutoCloseNoAccessConnect(loop.epfd);
        DataBlockTrim();  // queue blocks kept for reuse go back once traffic stops
    }
    CloseSendStalled(loop.epfd);
    BeginPass(loop.epfd);
    if (m_bResumeWanted.exchange(false)) {
        ResumeReleasedConnects(loop.epfd);
    }
    const int nPausedWait =
        DealNoToken(loop.epfd, loop.bSendNoToken, loop.bRecvNoToken, loop.bRemovedSendFlag, loop.bRemovedRecvFlag);
    loop.bSendNoToken = false;
    loop.bRecvNoToken = false;
    return WaitMilliSecond(loop.nLastIdleCheck + nCheckSecond + 1, nPausedWait);
}

// Serves the events of one wait; true when the send queue's descriptor
// was among those served.
bool CNetworkMultiBase::HandleEngineEvents(EngineLoop& loop, const struct epoll_event* pEvents, int nEvents)
{
    bool bSendDataBuf = false;
    for (int i = 0; i < nEvents; ++i) {
        ConnectInfo* pInfo = static_cast<ConnectInfo*>(pEvents[i].data.ptr);
        const uint32_t nEvent = pEvents[i].events;
        assert(pInfo != nullptr);
        if (pInfo == &loop.sendQueueInfo) {
            bSendDataBuf = true;
            continue;
        }
        if (pInfo == &loop.wakeInfo) {
            // A request from another thread: the run flag and the limits
            // are read at the next pass, after this reset.
            m_wakeEvent.ClearEvent();
            continue;
        }
        // New connections are registered by the paused state only: a
        // direction merely starved in this pass may refill at the next one
        // without any interest being restored.
        if (DealOwnEvent(loop.epfd, pInfo, nEvent, loop.bRemovedRecvFlag)) {
            continue;
        }
        if (SendAndRecvFdData(loop.epfd, nEvent, *pInfo, loop.bSendNoToken, loop.bRecvNoToken, loop.bRemovedRecvFlag)) {
            break;
        }
        // Both directions starved: the rest waits for a later pass (the
        // interest is level-triggered, so nothing is lost).
        if ((loop.bSendNoToken || loop.bRemovedSendFlag) && (loop.bRecvNoToken || loop.bRemovedRecvFlag)) {
            break;
        }
    }
    return bSendDataBuf;
}

int CNetworkMultiBase::WaitMilliSecond(time_t nIdleCheckSecond, int nPausedWait)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Only timers bound the wait: packets, connects, close and stop requests
    // and new limits from other threads signal the send queue or the wake
    // event.
    const uint64_t nNowMs = NowMs();
    uint64_t nDeadlineMs = static_cast<uint64_t>(nIdleCheckSecond) * 1000;
    nDeadlineMs = std::min({nDeadlineMs, NextOwnDeadlineMs(), m_sendStalled.NextDeadlineMs()});
    if (nPausedWait >= 0) {
        nDeadlineMs = std::min(nDeadlineMs, nNowMs + static_cast<uint64_t>(nPausedWait));
    }
    if (nDeadlineMs <= nNowMs) {
        return 0;
    }
    return static_cast<int>(std::min<uint64_t>(nDeadlineMs - nNowMs, INT32_MAX));
}

uint64_t CNetworkMultiBase::NextOwnDeadlineMs()
{
    return UINT64_MAX;
}

void CNetworkMultiBase::RegisterOwnFds(int /*epfd*/) {}

void CNetworkMultiBase::BeginPass(int /*epfd*/) {}

bool CNetworkMultiBase::DealOwnEvent(int /*epfd*/, ConnectInfo* /*pInfo*/, uint32_t /*nEvent*/, bool /*bRecvNoToken*/)
{
    return false;
}

void CNetworkMultiBase::EndPass(int epfd, bool bCloseClient)
{
    if (bCloseClient) {
        RealCloseClientVec(epfd);
    }
}

void CNetworkMultiBase::TeardownOwn() {}

void CNetworkMultiBase::OnConnectRemoved(uint32_t /*nConnectId*/) {}

// --------------------------------------------------------- one connection --

bool CNetworkMultiBase::SendAndRecvFdData(int epfd, uint32_t nEvent, ConnectInfo& info, bool& bSendNoToken,
                                          bool& bRecvNoToken, bool bRemovedRecvFlag)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (nEvent & ~static_cast<uint32_t>(EPOLLIN | EPOLLOUT)) {
        Log(LOG_LEVEL_WARNING,
            "CNetworkMultiBase::SendAndRecvFdData(socket fd is error, we close it, errno: %d, fd: %d, "
            "event: %u, ip: %s, port: %hu, connect id: %u)",
            SocketError(info.sockFd), info.sockFd, nEvent, info.strIp.c_str(), info.nPort, info.nConnectId);
        DrainBeforeClose(info);
        CloseConnectInner(epfd, info, true);
        return false;
    }

    if ((nEvent & EPOLLIN) && !bRecvNoToken && !info.bRecvHeld) {
        Log(LOG_LEVEL_LOWEST,
            "CNetworkMultiBase::SendAndRecvFdData(recv event is ok, fd: %d, ip: %s, port: %hu, connect id: %u)",
            info.sockFd, info.strIp.c_str(), info.nPort, info.nConnectId);
        const int nRet = ReceiveConnectData(info);
        if (nRet == TOVR_NET_OK || nRet == TOVR_NET_MORE_WORK || nRet == TOVR_NET_NO_TOKEN) {
            HoldIfBacklogged(epfd, info);
        }
        switch (nRet) {
        case TOVR_NET_NO_TOKEN:
            bRecvNoToken = true;
            m_nRecvRunOutId = info.nConnectId;
            if (bSendNoToken) {
                return true;
            }
            break;
        case TOVR_NET_STOPPED:
            return true;
        case TOVR_NET_OK:
        case TOVR_NET_MORE_WORK:
            break;
        case TOVR_NET_PEER_CLOSED:
            CloseConnectInner(epfd, info, true);
            return false;
        default:
            Log(LOG_LEVEL_WARNING,
                "CNetworkMultiBase::SendAndRecvFdData(recv fd data is error, we close it, ret: %d, fd: %d, "
                "ip: %s, port: %hu, connect id: %u)",
                nRet, info.sockFd, info.strIp.c_str(), info.nPort, info.nConnectId);
            CloseConnectInner(epfd, info, true);
            return false;
        }
    }

    if ((nEvent & EPOLLOUT) && !bSendNoToken) {
        Log(LOG_LEVEL_LOWEST,
            "CNetworkMultiBase::SendAndRecvFdData(send event is ok, fd: %d, ip: %s, port: %hu, connect id: %u)",
            info.sockFd, info.strIp.c_str(), info.nPort, info.nConnectId);
        const int nRet = SendConnectBufData(epfd, info);
        switch (nRet) {
        case TOVR_NET_OK:
            ModifyInfoEpollFlag(epfd, info, ConnectionInterest(false, false, bRemovedRecvFlag));
            return false;
        case TOVR_NET_NO_TOKEN:
            bSendNoToken = true;
            m_nSendRunOutId = info.nConnectId;
            return bRecvNoToken;
        case TOVR_NET_STOPPED:
            return true;
        case TOVR_NET_WOULD_BLOCK:
        case TOVR_NET_MORE_WORK:
            return false;
        default:
            Log(LOG_LEVEL_WARNING,
                "CNetworkMultiBase::SendAndRecvFdData(send fd data is error, we close it, ret : %d, fd: %d, "
                "ip: %s, port: %hu, connect id: %u)",
                nRet, info.sockFd, info.strIp.c_str(), info.nPort, info.nConnectId);
            CloseConnectInner(epfd, info, true);
            return false;
        }
    }
    return false;
}

void CNetworkMultiBase::DrainBeforeClose(ConnectInfo& info)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // What the peer sent before it closed or reset is still in the socket:
    // it is queued ahead of the CLOSE, whatever the receive limit (it is at
    // most one socket buffer).
    const AsnRecvLimits limits = RecvLimits(0);
    int nRet;
    do {
        nRet = ReceiveAsnBufData(m_nContinueRun, info.sockFd, static_cast<int>(info.nConnectId), info.strIp, info.nPort,
                                 info.recvBuf, m_funTovrNetPacketComplete, m_revBuffer, nullptr, limits);
    } while (nRet == TOVR_NET_MORE_WORK);
}

int CNetworkMultiBase::ReceiveConnectData(ConnectInfo& info)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    info.nLastAccessTime = m_nNowTime;
    const AsnRecvLimits limits = RecvLimits(m_nRecvShare);
    return ReceiveAsnBufData(m_nContinueRun, info.sockFd, static_cast<int>(info.nConnectId), info.strIp, info.nPort,
                             info.recvBuf, m_funTovrNetPacketComplete, m_revBuffer,
                             m_bEnableRecvNetFlow ? &m_tokenBucketRecv : nullptr, limits);
}

AsnRecvLimits CNetworkMultiBase::RecvLimits(uint32_t nMaxReadBytes)
{
    AsnRecvLimits limits;
    limits.nMaxPacketSize = m_nRecvPacketMaxSize;
    limits.nMaxReadBytes = nMaxReadBytes;
    limits.pBacklog = m_recvBacklog.Enabled() ? &m_recvBacklog : nullptr;
    return limits;
}

int CNetworkMultiBase::SendConnectBufData(int /*epfd*/, ConnectInfo& info)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    info.nLastAccessTime = m_nNowTime;
    uint32_t nBudget = m_nSendShare;
    for (int i = 0; i < kMaxPacketsPerWrite && m_nContinueRun; ++i) {
        if (info.pSendData == nullptr) {
            if (info.deqSend.empty()) {
                return TOVR_NET_OK;
            }
            const BufDeq next = info.deqSend.front();
            info.deqSend.pop_front();
            info.pSendData = next.pBuf;
            info.nSendDataLen = next.nSize;
            info.nSendDataUsedLen = 0;
        }
        const int nRet = WritePendingPacket(info, nBudget);
        if (nRet != TOVR_NET_OK) {
            return nRet;
        }
        if (nBudget == 0) {
            break;  // this connection's share of the pass is used
        }
    }
    if (!m_nContinueRun) {
        return TOVR_NET_STOPPED;
    }
    return info.HasPendingData() ? TOVR_NET_MORE_WORK : TOVR_NET_OK;
}

int CNetworkMultiBase::WritePendingPacket(ConnectInfo& info, uint32_t& nBudget)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    assert(info.pSendData != nullptr && nBudget != 0);
    const uint32_t nSize = info.nSendDataLen;
    const uint32_t nUsedBefore = info.nSendDataUsedLen;
    const int nRet = SendAsnBufData(m_nContinueRun, info.sockFd, info.nConnectId, info.strIp, info.nPort,
                                    info.pSendData, info.nSendDataLen, info.nSendDataUsedLen, m_sendBuffer,
                                    m_bEnableSendNetFlow ? &m_tokenBucketSend : nullptr, nBudget);
    uint32_t nWritten;
    if (info.pSendData == nullptr) {
        nWritten = nSize - nUsedBefore;
        ReleaseQueuedBytes(info.nConnectId, nSize);  // written and released
    } else {
        nWritten = info.nSendDataUsedLen - nUsedBefore;
    }
    nBudget -= std::min(nBudget, nWritten);
    // The clock of a peer that takes nothing runs from the last byte written.
    if (nWritten != 0) {
        NoteSendProgress(info);
    }
    if (info.HasPendingData()) {
        NoteSendStalled(info);
    }
    return nRet;
}

uint32_t CNetworkMultiBase::ShareOfPass(bool bLimit, const CNetflowTokenBucket& bucket, int nConnects)
{
    if (!bLimit) {
        return kUnlimitedShareBytes;
    }
    const uint64_t nShare = bucket.Quantum() / static_cast<uint64_t>(std::max(1, nConnects));
    return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(nShare, kMinShareBytes), UINT32_MAX));
}

void CNetworkMultiBase::ComputePassShares(const struct epoll_event* pEvents, int nEvents)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    int nReaders = 0;
    int nWriters = 0;
    for (int i = 0; i < nEvents; ++i) {
        nReaders += (pEvents[i].events & EPOLLIN) ? 1 : 0;
        nWriters += (pEvents[i].events & EPOLLOUT) ? 1 : 0;
    }
    m_nRecvShare = ShareOfPass(m_bEnableRecvNetFlow, m_tokenBucketRecv, nReaders);
    m_nSendShare = ShareOfPass(m_bEnableSendNetFlow, m_tokenBucketSend, nWriters);
}

// --------------------------------------------------------- send-queue pass --

bool CNetworkMultiBase::SendDataBufToAllClient(int epfd, bool& bSendNoToken, bool& bCloseClient, bool bRecvNoToken,
                                               bool bSendRemoved)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const int nRet = SendDataBufToAllClientPrivate(epfd, bSendNoToken, bCloseClient, bRecvNoToken, bSendRemoved);
    switch (nRet) {
    case TOVR_NET_MORE_WORK:
        // Entries remain, so the queue's descriptor is reported again.
        m_sendBuffer.SetEvent();
        return false;
    case TOVR_NET_STOPPED:
        return true;
    default:
        return bSendNoToken && bRecvNoToken;
    }
}

int CNetworkMultiBase::SendDataBufToAllClientPrivate(int epfd, bool& bSendNoToken, bool& bCloseClient,
                                                     bool bRecvNoToken, bool bSendRemoved)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    for (int i = 0; i < kMaxEntriesPerPass && m_nContinueRun; ++i) {
        uint32_t nSize = 0;
        int nAppend = 0;
        char* pData = m_sendBuffer.GetFrontAndPop2(nSize, nAppend, 0);
        if (pData == nullptr) {
            return TOVR_NET_OK;
        }
        ConnectInfo* pInfo = TakeSendQueueEntry(epfd, pData, nSize, nAppend, bCloseClient, bRecvNoToken);
        if (pInfo == nullptr) {
            continue;
        }
        ConnectInfo& info = *pInfo;
        info.nLastAccessTime = m_nNowTime;
        // Under a send limit every write waits for the connection's writable
        // event, where the pass's share of the refill is known; written here,
        // the connections first on the queue would take whole refills.
        if (info.HasPendingData() || bSendRemoved || bSendNoToken || m_bEnableSendNetFlow) {
            QueueOnConnect(epfd, info, pData, nSize, bRecvNoToken, bSendRemoved);
            continue;
        }
        info.pSendData = pData;
        info.nSendDataLen = nSize;
        info.nSendDataUsedLen = 0;
        uint32_t nBudget = m_nSendShare;
        const int nRet = WritePendingPacket(info, nBudget);
        switch (nRet) {
        case TOVR_NET_OK:
            break;
        case TOVR_NET_NO_TOKEN:
            bSendNoToken = true;
            m_nSendRunOutId = info.nConnectId;
            ModifyInfoEpollFlag(epfd, info, bRecvNoToken ? EPOLLOUT : (EPOLLIN | EPOLLOUT));
            break;
        case TOVR_NET_WOULD_BLOCK:
        case TOVR_NET_MORE_WORK:
            ModifyInfoEpollFlag(epfd, info, bRecvNoToken ? EPOLLOUT : (EPOLLIN | EPOLLOUT));
            break;
        case TOVR_NET_STOPPED:
            // The connection stays open; teardown releases its packet.
            return TOVR_NET_STOPPED;
        default:
            Log(LOG_LEVEL_WARNING,
                "CNetworkMultiBase::SendDataBufToAllClientPrivate(socket fd is error, we close it, ret: %d, fd: %d, "
                "remote ip: %s, port: %hu, connect id: %u)",
                nRet, info.sockFd, info.strIp.c_str(), info.nPort, info.nConnectId);
            CloseConnectInner(epfd, info, true);
            break;
        }
    }
    if (!m_nContinueRun) {
        return TOVR_NET_STOPPED;
    }
    return m_sendBuffer.Empty() ? TOVR_NET_OK : TOVR_NET_MORE_WORK;
}

void CNetworkMultiBase::QueueOnConnect(int epfd, ConnectInfo& info, char* pData, uint32_t nSize, bool bRecvNoToken,
                                       bool bSendRemoved)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Waits on its own connection: a connection without tokens or with a
    // backlog never holds up the entries of the others.
    const bool bWasIdle = !info.HasPendingData();
    info.deqSend.push_back(BufDeq{pData, nSize});
    Log(LOG_LEVEL_LOWEST,
        "CNetworkMultiBase::SendDataBufToAllClientPrivate(push data to connect info self, size: %u, fd: %d, "
        "remote ip: %s, port: %hu, connect id: %u)",
        nSize, info.sockFd, info.strIp.c_str(), info.nPort, info.nConnectId);
    // While sending is paused, resuming restores the interest of every
    // connection with pending data (and a pause sets it back).
    if (bWasIdle && !bSendRemoved) {
        ModifyInfoEpollFlag(epfd, info, bRecvNoToken ? EPOLLOUT : (EPOLLIN | EPOLLOUT));
    }
}

ConnectInfo* CNetworkMultiBase::TakeSendQueueEntry(int epfd, char* pData, uint32_t nSize, int nAppend,
                                                   bool& bCloseClient, bool bRecvNoToken)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (IsControlEntry(pData, nSize, nAppend, TOVR_SPECIAL_EVENT_NEW_CLIENT)) {
        NewClientEventDeal(epfd, bRecvNoToken);
        CDataBufferSTLDeque::FreePopData(pData);
        return nullptr;
    }
    if (IsControlEntry(pData, nSize, nAppend, TOVR_SPECIAL_EVENT_CLOSE_CLIENT)) {
        bCloseClient = true;
        CDataBufferSTLDeque::FreePopData(pData);
        return nullptr;
    }
    const uint32_t nConnectId = static_cast<uint32_t>(nAppend);
    auto it = m_mapIdConnectInfo.find(nConnectId);
    if (it == m_mapIdConnectInfo.end()) {
        CDataBufferSTLDeque::FreePopData(pData);
        ReleaseQueuedBytes(nConnectId, nSize);
        Log(LOG_LEVEL_WARNING, "CNetworkMultiBase::SendDataBufToAllClientPrivate(error connect id, connect id: %u)",
            nConnectId);
        return nullptr;
    }
    if (it->second.bNeedTestConnected) {
        CDataBufferSTLDeque::FreePopData(pData);
        ReleaseQueuedBytes(nConnectId, nSize);
        Log(LOG_LEVEL_WARNING,
            "CNetworkMultiBase::SendDataBufToAllClientPrivate(the connect is not established now, connect id: %u)",
            nConnectId);
        return nullptr;
    }
    return &it->second;
}

// ------------------------------------------------------------ rate limits --

template <class Fun>
void CNetworkMultiBase::ForEachEstablishedFrom(uint32_t nFirstId, Fun&& fun)
{
    // Re-armed descriptors are reported in the order they were re-armed, so
    // starting where the last refill ran out makes the refills go round.
    const auto first = m_mapIdConnectInfo.lower_bound(nFirstId);
    auto visit = [&](std::map<uint32_t, ConnectInfo>::iterator begin, std::map<uint32_t, ConnectInfo>::iterator end) {
        for (auto it = begin; it != end; ++it) {
            // A connect in progress keeps its EPOLLOUT whatever the limits.
            if (!it->second.bNeedTestConnected) {
                fun(it->second);
            }
        }
    };
    visit(first, m_mapIdConnectInfo.end());
    visit(m_mapIdConnectInfo.begin(), first);
}

uint32_t ConnectionInterest(bool bPendingData, bool bSendPaused, bool bRecvPaused)
{
    const uint32_t nIn = bRecvPaused ? 0u : static_cast<uint32_t>(EPOLLIN);
    const uint32_t nOut = bPendingData && !bSendPaused ? static_cast<uint32_t>(EPOLLOUT) : 0u;
    return nIn | nOut;
}

namespace {

// The interest as the pause log lines name it.
const char* InterestText(uint32_t nEvent)
{
    switch (nEvent & (EPOLLIN | EPOLLOUT)) {
    case EPOLLIN:
        return "EPOLLIN";
    case EPOLLOUT:
        return "EPOLLOUT";
    case EPOLLIN | EPOLLOUT:
        return "EPOLLIN|EPOLLOUT";
    default:
        return "0";
    }
}

// Whether a direction's pause changes in this pass: one that ran out of
// tokens pauses when the refill still finds none; a paused one resumes when
// the refill finds some or its limit was switched off.
bool PauseChanges(CNetflowTokenBucket& bucket, bool bLimit, bool bNoToken, bool bPaused)
{
    if (!bNoToken && !bPaused) {
        return false;
    }
    bucket.GenNewToken();
    if (bNoToken) {
        return !bPaused && bucket.IsEmptyToken();
    }
    return !bLimit || !bucket.IsEmptyToken();
}

}  // namespace

int CNetworkMultiBase::DealNoToken(int epfd, bool bSendNoToken, bool bRecvNoToken, bool& bRemovedSendFlag,
                                   bool& bRemovedRecvFlag)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const bool bSendLimit = m_bEnableSendNetFlow;
    const bool bRecvLimit = m_bEnableRecvNetFlow;
    if (PauseChanges(m_tokenBucketSend, bSendLimit, bSendNoToken, bRemovedSendFlag)) {
        bRemovedSendFlag = !bRemovedSendFlag;
        // Sending touches only the connections that have something to send.
        ApplyPauses(epfd, m_nSendRunOutId, true, bRemovedSendFlag ? "send no token" : "send have token",
                    bRemovedSendFlag, bRemovedRecvFlag);
    }
    if (PauseChanges(m_tokenBucketRecv, bRecvLimit, bRecvNoToken, bRemovedRecvFlag)) {
        bRemovedRecvFlag = !bRemovedRecvFlag;
        ApplyPauses(epfd, m_nRecvRunOutId, false, bRemovedRecvFlag ? "recv no token" : "recv have token",
                    bRemovedSendFlag, bRemovedRecvFlag);
    }

    int nSendWait = -1;
    if (bSendLimit && bRemovedSendFlag) {
        nSendWait = PausedWaitMilliSecond(m_tokenBucketSend);
        Log(LOG_LEVEL_LOWEST,
            "CNetworkMultiBase::DealNoToken(no send token, after this time will gen send token: %dms)", nSendWait);
    }
    int nRecvWait = -1;
    if (bRecvLimit && bRemovedRecvFlag) {
        nRecvWait = PausedWaitMilliSecond(m_tokenBucketRecv);
        Log(LOG_LEVEL_LOWEST,
            "CNetworkMultiBase::DealNoToken(no recv token, after this time will gen recv token: %dms)", nRecvWait);
    }
    if (nSendWait >= 0 && nRecvWait >= 0) {
        return std::min(nSendWait, nRecvWait);
    }
    return nSendWait >= 0 ? nSendWait : nRecvWait;
}

void CNetworkMultiBase::ApplyPauses(int epfd, uint32_t nFirstId, bool bPendingOnly, const char* pszWhy,
                                    bool bSendPaused, bool bRecvPaused)
{
    ForEachEstablishedFrom(nFirstId, [&](ConnectInfo& info) {
        const bool bPending = info.HasPendingData();
        if (bPendingOnly && !bPending) {
            return;
        }
        const uint32_t nEvent = ConnectionInterest(bPending, bSendPaused, bRecvPaused);
        ModifyInfoEpollFlag(epfd, info, nEvent);
        Log(LOG_LEVEL_LOWEST, "CNetworkMultiBase::DealNoToken(%s, we set fd flag to %s, connect id: %u)", pszWhy,
            InterestText(nEvent), info.nConnectId);
    });
}

int CNetworkMultiBase::PausedWaitMilliSecond(const CNetflowTokenBucket& bucket)
{
    const unsigned int nDistance = bucket.DisMilliSecondNextCanGenNewToken();
    // The refill of this pass failed although it was due: the bucket cannot
    // refill at all (a rate below one token per period), so waiting 0 would
    // spin. Wait a whole slice instead.
    if (nDistance == 0) {
        return kMaxPausedWaitMilliSecond;
    }
    return static_cast<int>(std::min<unsigned int>(nDistance, kMaxPausedWaitMilliSecond));
}

// --------------------------------------------------------------- epoll ops --

void CNetworkMultiBase::ModifyInfoEpollFlag(int epfd, ConnectInfo& info, uint32_t nEvent)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const int nError = SetConnectInterest(epfd, EPOLL_CTL_MOD, info, nEvent);
    if (nError != 0) {
        Log(LOG_LEVEL_WARNING,
            "CNetworkMultiBase::ModifyInfoEpollFlag(epoll_ctl mod socket fd is error, fd: %d, errno: %d, ip: %s, "
            "port: %hu, connect id: %u)",
            info.sockFd, nError, info.strIp.c_str(), info.nPort, info.nConnectId);
    }
}

int CNetworkMultiBase::AddConnectToEpoll(int epfd, ConnectInfo& info, uint32_t nEvent)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    return SetConnectInterest(epfd, EPOLL_CTL_ADD, info, nEvent);
}

int CNetworkMultiBase::SetConnectInterest(int epfd, int nOp, ConnectInfo& info, uint32_t nEvent)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    info.nWantedEvents = nEvent;
    struct epoll_event event;
    memset(&event, 0, sizeof(event));
    event.events = info.bRecvHeld ? (nEvent & ~static_cast<uint32_t>(EPOLLIN)) : nEvent;
    event.data.ptr = &info;
    return epoll_ctl(epfd, nOp, info.sockFd, &event) == 0 ? 0 : errno;
}

void CNetworkMultiBase::AddLoopFdOrExit(ConnectInfo* pInfo, int fd, int epfd, const char* pszWhat)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const int nRet = AddSpecialFdToEpoll(pInfo, fd, epfd);
    if (nRet != 0) {
        Log(LOG_LEVEL_ERROR, "%s::Run(epoll_ctl add %s fd is error, fd: %d, errno: %d)", EngineName(), pszWhat, fd,
            nRet);
        FatalExit(nRet);
    }
}

int CNetworkMultiBase::AddSpecialFdToEpoll(ConnectInfo* pInfo, int fd, int epfd)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    *pInfo = ConnectInfo();
    pInfo->nConnectId = 0;
    pInfo->sockFd = fd;
    struct epoll_event event;
    memset(&event, 0, sizeof(event));
    event.events = EPOLLIN;
    event.data.ptr = pInfo;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event) != 0) {
        return errno;
    }
    return 0;
}

// ----------------------------------------------------------------- closing --

void CNetworkMultiBase::CloseConnectInner(int epfd, ConnectInfo& info, bool bClosedOrFailed)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    assert(info.nConnectId != 0 && m_mapIdConnectInfo.count(info.nConnectId) == 1);
    Log(LOG_LEVEL_DEBUG, "CNetworkMultiBase::CloseConnectInner(remote ip: %s, port: %hu, fd: %d, connect id: %u)",
        info.strIp.c_str(), info.nPort, info.sockFd, info.nConnectId);
    const uint32_t nConnectId = info.nConnectId;
    const int fd = info.sockFd;
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    CloseConnectInfo(info);
    ReportConnect(nConnectId, bClosedOrFailed ? TOVR_CONNECT_CLOSE : TOVR_CONNECT_FAILED, fd, info.strIp, info.nPort);
    if (m_setRecvHeld.erase(nConnectId) != 0) {
        --m_nRecvHeldCount;
    }
    NoteSendProgress(info);  // gone: no longer waited for
    OnConnectRemoved(nConnectId);
    m_mapIdConnectInfo.erase(nConnectId);
}

void CNetworkMultiBase::CloseConnectInfo(ConnectInfo& info)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (info.nConnectId != 0) {
        ForgetQueuedBytes(info.nConnectId);
    }
    if (info.sockFd >= 0) {
        close(info.sockFd);
    }
    info.recvBuf.Free();
    CDataBufferSTLDeque::FreePopData(info.pSendData);
    info.pSendData = nullptr;
    info.nSendDataLen = 0;
    info.nSendDataUsedLen = 0;
    for (const BufDeq& waiting : info.deqSend) {
        CDataBufferSTLDeque::FreePopData(waiting.pBuf);
    }
    info.deqSend.clear();
}

std::vector<unsigned int> CNetworkMultiBase::RealCloseClientVec(int epfd)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    std::vector<unsigned int> vecClose;
    {
        CAutoLock lock(m_lock);
        vecClose.swap(m_vecNeedCloseConnectId);
    }
    for (unsigned int nConnectId : vecClose) {
        auto it = m_mapIdConnectInfo.find(nConnectId);
        if (it != m_mapIdConnectInfo.end()) {
            CloseConnectInner(epfd, it->second, true);
        }
    }
    return vecClose;
}

void CNetworkMultiBase::AutoCloseNoAccessConnect(int epfd)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const time_t nLimit = m_nAutoCloseConnectTime;
    for (auto it = m_mapIdConnectInfo.begin(); it != m_mapIdConnectInfo.end();) {
        ConnectInfo& info = it->second;
        ++it;  // the close erases the record
        if (m_nNowTime - info.nLastAccessTime >= nLimit) {
            CloseConnectInner(epfd, info, true);
        } else {
            ShrinkReceiveBuffer(info);
        }
    }
}

void CNetworkMultiBase::ShrinkReceiveBuffer(ConnectInfo& info)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // A buffer grown for a large packet goes back to the default size once
    // it holds nothing and the connection has been quiet for a check
    // interval: idle connections keep no megabytes each, busy ones keep
    // their buffer instead of faulting it in again.
    if (info.recvBuf.nLen <= m_nReceiveBufDefaultSize || !info.recvBuf.Empty() || info.bNeedTestConnected ||
        m_nNowTime - info.nLastAccessTime < kIdleCheckSecond) {
        return;
    }
    info.recvBuf.Replace(m_nReceiveBufDefaultSize);  // without the memory the large one stays; it works
}

// ------------------------------------------------------------------ helpers --

void CNetworkMultiBase::InitConnectInfo(ConnectInfo& info, uint32_t nConnectId, int fd, const std::string& strIp,
                                        uint16_t nPort, const AsnRecvBuffer& recvBuf)
{
    info.nConnectId = nConnectId;
    info.sockFd = fd;
    info.bNeedTestConnected = false;
    info.lBeginTime = 0;
    info.nConnectTimeout = 0;
    info.strIp = strIp;
    info.nPort = nPort;
    info.recvBuf = recvBuf;
    info.pSendData = nullptr;
    info.nSendDataLen = 0;
    info.nSendDataUsedLen = 0;
    info.nLastAccessTime = 0;
    info.deqSend.clear();
    info.nWantedEvents = 0;
    info.bRecvHeld = false;
    info.nSendStalledOutq = 0;
}

void CNetworkMultiBase::ReportConnect(uint32_t nConnectId, TOVR_NET_CALLBACK_TYPE nType, int fd,
                                      const std::string& strIp, uint16_t nPort)
{
    if (m_funTovrNetCallback == nullptr && m_funTovrNetEventCallback == nullptr) {
        return;
    }
    {
        // Checked under the life-cycle lock: once a stop request has returned
        // no callback starts. The callback itself runs without the lock, so a
        // stop request never waits for it.
        CAutoLock lock(m_runLock);
        if (m_nContinueRun == 0) {
            return;
        }
    }
    if (m_funTovrNetEventCallback != nullptr) {
        TovrNetEvent event;
        event.nConnectId = nConnectId;
        event.nType = nType;
        event.fd = fd;
        event.strIp = strIp;
        event.nPort = nPort;
        m_funTovrNetEventCallback(event, m_pTovrNetCallbackAppend);
    } else {
        m_funTovrNetCallback(nConnectId, nType, m_pTovrNetCallbackAppend, fd);
    }
}

}  // namespace tovr_lib
