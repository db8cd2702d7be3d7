#include "network_multi_base.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "asn_stream_transfer.h"
#include "log.h"
#include "process_control.h"
#include "time_util.h"

namespace tovr_lib {

const char* const TOVR_SPECIAL_EVENT_NEW_CLIENT = "SpecialEventStrNewClient";
const char* const TOVR_SPECIAL_EVENT_CLOSE_CLIENT = "SpecialEventStrCloseClient";

namespace {

const int kMaxEventsPerWait = 50;
const int kMaxWaitMilliSecond = 50;
const int kMaxEntriesPerPass = 50;
const int kMaxPacketsPerWrite = 50;
const time_t kIdleCheckSecond = 10;

// A control entry is a queue entry with nAppend 0 whose bytes are the text
// including its terminating NUL.
bool IsControlEntry(const char* pData, uint32_t nSize, int nAppend, const char* pszText)
{
    const size_t nTextSize = strlen(pszText) + 1;
    return nAppend == 0 && nSize == nTextSize && memcmp(pData, pszText, nTextSize) == 0;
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
      m_revBuffer(revBuffer),
      m_sendBuffer(sendBuffer),
      m_nReceiveBufDefaultSize(nReceiveBufDefaultSize),
      m_funTovrNetCallback(nullptr),
      m_pTovrNetCallbackAppend(nullptr),
      m_funTovrNetPacketComplete(&asn_packet_complete),
      m_bEnableSendNetFlow(false),
      m_bEnableRecvNetFlow(false),
      m_nNowTime(MonotonicSeconds()),
      m_nAutoCloseConnectTime(600)
{
    // A write to a closed peer must fail with EPIPE, not end the process.
    SetSignal(SIGPIPE, SIG_IGN);
}

CNetworkMultiBase::~CNetworkMultiBase()
{
    Stop();
}

int CNetworkMultiBase::Start()
{
    if (GetThreadID() != 0) {
        return 0;
    }
    return CThread::Start();
}

int CNetworkMultiBase::Stop()
{
    return CThread::Stop();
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
    for (auto& item : m_mapIdConnectInfo) {
        CloseConnectInfo(item.second);
    }
    m_mapIdConnectInfo.clear();
    CAutoLock lock(m_lock);
    m_vecNeedCloseConnectId.clear();
}

void CNetworkMultiBase::NewClientEventDeal(int /*epfd*/, bool /*bRecvNoToken*/) {}

void CNetworkMultiBase::SetNetClientCallback(TovrNetCallback pFun, void* pAppend)
{
    m_funTovrNetCallback = pFun;
    m_pTovrNetCallbackAppend = pAppend;
}

void CNetworkMultiBase::SetNetflowSendSpeed(unsigned int nSpeed)
{
    m_tokenBucketSend.SetSpeed(nSpeed);
    m_bEnableSendNetFlow = (nSpeed != 0);
}

void CNetworkMultiBase::SetNetflowRecvSpeed(unsigned int nSpeed)
{
    m_tokenBucketRecv.SetSpeed(nSpeed);
    m_bEnableRecvNetFlow = (nSpeed != 0);
}

void CNetworkMultiBase::SetNetflowSendGenMilliSecond(unsigned int nGenMilliSecond)
{
    m_tokenBucketSend.SetGenMilliSecond(nGenMilliSecond);
}

void CNetworkMultiBase::SetNetflowRecvGenMilliSecond(unsigned int nGenMilliSecond)
{
    m_tokenBucketRecv.SetGenMilliSecond(nGenMilliSecond);
}

void CNetworkMultiBase::SetPacketCompleteFun(TovrNetPacketCompleteFun pFun)
{
    m_funTovrNetPacketComplete = pFun;
}

void CNetworkMultiBase::SetAutoCloseNoAccessConnectTime(unsigned int nSeconds)
{
    m_nAutoCloseConnectTime = static_cast<int>(std::min<unsigned int>(nSeconds, INT32_MAX));
}

time_t CNetworkMultiBase::MonotonicSeconds()
{
    return static_cast<time_t>(GetMonotonicMilliSecond() / 1000);
}

// ---------------------------------------------------------------- the loop --

void CNetworkMultiBase::RunEngineLoop()
{
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
        const int nError = errno;
        Log(6, "%s::Run(epoll_create is error, errno: %d)", EngineName(), nError);
        exit(nError);
    }
    RegisterOwnFds(epfd);

    ConnectInfo sendQueueInfo;
    const int nQueueFd = m_sendBuffer.GetReadableFd();
    const int nAddRet = AddSpecialFdToEpoll(&sendQueueInfo, nQueueFd, epfd);
    if (nAddRet != 0) {
        Log(6, "%s::Run(epoll_ctl add send data buf fd is error, fd: %d, errno: %d)", EngineName(),
            nQueueFd, nAddRet);
        exit(nAddRet);
    }

    time_t nLastIdleCheck = MonotonicSeconds();
    bool bSendNoToken = false;
    bool bRecvNoToken = false;
    bool bRemovedSendFlag = false;
    bool bRemovedRecvFlag = false;
    struct epoll_event events[kMaxEventsPerWait];

    while (m_nContinueRun) {
        m_nNowTime = MonotonicSeconds();
        // Checks come every 10 s, or as often as a shorter idle limit needs.
        const time_t nCheckSecond = std::min<time_t>(kIdleCheckSecond, m_nAutoCloseConnectTime);
        if (m_nNowTime - nLastIdleCheck > nCheckSecond) {
            nLastIdleCheck = m_nNowTime;
            AutoCloseNoAccessConnect(epfd);
        }
        BeginPass(epfd);

        int nWait = DealNoToken(epfd, bSendNoToken, bRecvNoToken, bRemovedSendFlag, bRemovedRecvFlag,
                                &sendQueueInfo);
        if (nWait < 0 || nWait > kMaxWaitMilliSecond) {
            nWait = kMaxWaitMilliSecond;
        }
        bSendNoToken = false;
        bRecvNoToken = false;

        const int nEvents = epoll_wait(epfd, events, kMaxEventsPerWait, nWait);
        if (nEvents < 0) {
            const int nError = errno;
            if (nError == EINTR) {
                continue;
            }
            Log(6, "%s::Run(epoll_wait is error, errno: %d)", EngineName(), nError);
            exit(nError);
        }

        bool bCloseClient = false;
        bool bSendDataBuf = false;
        for (int i = 0; i < nEvents; ++i) {
            ConnectInfo* pInfo = static_cast<ConnectInfo*>(events[i].data.ptr);
            const uint32_t nEvent = events[i].events;
            assert(pInfo != nullptr);
            if (pInfo == &sendQueueInfo) {
                bSendDataBuf = true;
                continue;
            }
            // New connections are registered by the paused state only: a
            // direction merely starved in this pass may refill at the next one
            // without any interest being restored.
            if (DealOwnEvent(epfd, pInfo, nEvent, bRemovedRecvFlag)) {
                continue;
            }
            if (SendAndRecvFdData(epfd, nEvent, *pInfo, bSendNoToken, bRecvNoToken, bRemovedRecvFlag)) {
                break;
            }
            // Both directions starved: the rest waits for a later pass (the
            // interest is level-triggered, so nothing is lost).
            if ((bSendNoToken || bRemovedSendFlag) && (bRecvNoToken || bRemovedRecvFlag)) {
                break;
            }
        }

        if (bSendDataBuf && !bSendNoToken && !bRemovedSendFlag) {
            SendDataBufToAllClient(epfd, bSendNoToken, bCloseClient, bRemovedRecvFlag);
        }
        EndPass(epfd, bCloseClient);
    }

    close(epfd);
    TeardownOwn();
    UnInit();
}

void CNetworkMultiBase::RegisterOwnFds(int /*epfd*/) {}

void CNetworkMultiBase::BeginPass(int /*epfd*/) {}

bool CNetworkMultiBase::DealOwnEvent(int /*epfd*/, ConnectInfo* /*pInfo*/, uint32_t /*nEvent*/,
                                     bool /*bRecvNoToken*/)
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

bool CNetworkMultiBase::SendAndRecvFdData(int epfd, uint32_t nEvent, ConnectInfo& info,
                                          bool& bSendNoToken, bool& bRecvNoToken,
                                          bool bRemovedRecvFlag)
{
    if (nEvent & ~static_cast<uint32_t>(EPOLLIN | EPOLLOUT)) {
        Log(5,
            "CNetworkMultiBase::SendAndRecvFdData(socket fd is error, we close it, errno: %d, fd: %d, "
            "event: %u, ip: %s, port: %hu, connect id: %u)",
            SocketError(info.sockFd), info.sockFd, nEvent, info.strIp.c_str(), info.nPort,
            info.nConnectId);
        CloseConnectInner(epfd, info, true);
        return false;
    }

    if ((nEvent & EPOLLIN) && !bRecvNoToken) {
        Log(1, "CNetworkMultiBase::SendAndRecvFdData(recv event is ok, fd: %d, ip: %s, port: %hu, connect id: %u)",
            info.sockFd, info.strIp.c_str(), info.nPort, info.nConnectId);
        const int nRet = ReceiveConnectData(info);
        switch (nRet) {
        case TOVR_NET_NO_TOKEN:
            bRecvNoToken = true;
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
            Log(5,
                "CNetworkMultiBase::SendAndRecvFdData(recv fd data is error, we close it, ret: %d, fd: %d, "
                "ip: %s, port: %hu, connect id: %u)",
                nRet, info.sockFd, info.strIp.c_str(), info.nPort, info.nConnectId);
            CloseConnectInner(epfd, info, true);
            return false;
        }
    }

    if ((nEvent & EPOLLOUT) && !bSendNoToken) {
        Log(1, "CNetworkMultiBase::SendAndRecvFdData(send event is ok, fd: %d, ip: %s, port: %hu, connect id: %u)",
            info.sockFd, info.strIp.c_str(), info.nPort, info.nConnectId);
        const int nRet = SendConnectBufData(epfd, info);
        switch (nRet) {
        case TOVR_NET_OK:
            ModifyInfoEpollFlag(epfd, info, bRemovedRecvFlag ? 0u : static_cast<uint32_t>(EPOLLIN));
            return false;
        case TOVR_NET_NO_TOKEN:
            bSendNoToken = true;
            return bRecvNoToken;
        case TOVR_NET_STOPPED:
            return true;
        case TOVR_NET_WOULD_BLOCK:
        case TOVR_NET_MORE_WORK:
            return false;
        default:
            Log(5,
                "CNetworkMultiBase::SendAndRecvFdData(send fd data is error, we close it, ret : %d, fd: %d, "
                "ip: %s, port: %hu, connect id: %u)",
                nRet, info.sockFd, info.strIp.c_str(), info.nPort, info.nConnectId);
            CloseConnectInner(epfd, info, true);
            return false;
        }
    }
    return false;
}

int CNetworkMultiBase::ReceiveConnectData(ConnectInfo& info)
{
    info.nLastAccessTime = m_nNowTime;
    return ReceiveAsnBufData(m_nContinueRun, info.sockFd, static_cast<int>(info.nConnectId), info.strIp,
                             info.nPort, info.pReceiveBuf, info.nReceiveBufLen, info.nReceiveBufUnusedLen,
                             info.lNowPacketBeginRecvTime, m_funTovrNetPacketComplete, m_revBuffer,
                             m_bEnableRecvNetFlow ? &m_tokenBucketRecv : nullptr);
}

int CNetworkMultiBase::SendConnectBufData(int /*epfd*/, ConnectInfo& info)
{
    info.nLastAccessTime = m_nNowTime;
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
        const int nRet = SendAsnBufData(m_nContinueRun, info.sockFd, info.nConnectId, info.strIp, info.nPort,
                                        info.pSendData, info.nSendDataLen, info.nSendDataUsedLen, m_sendBuffer,
                                        m_bEnableSendNetFlow ? &m_tokenBucketSend : nullptr);
        if (nRet != TOVR_NET_OK) {
            return nRet;
        }
    }
    if (!m_nContinueRun) {
        return TOVR_NET_STOPPED;
    }
    return info.HasPendingData() ? TOVR_NET_MORE_WORK : TOVR_NET_OK;
}

// --------------------------------------------------------- send-queue pass --

bool CNetworkMultiBase::SendDataBufToAllClient(int epfd, bool& bSendNoToken, bool& bCloseClient,
                                               bool bRecvNoToken)
{
    const int nRet = SendDataBufToAllClientPrivate(epfd, bCloseClient, bRecvNoToken);
    switch (nRet) {
    case TOVR_NET_MORE_WORK:
        // Entries remain, so the queue's descriptor is reported again.
        m_sendBuffer.SetEvent();
        return false;
    case TOVR_NET_NO_TOKEN:
        bSendNoToken = true;
        // The pops cleared the queue's event; without a new signal entries
        // left behind would wait for the next push once tokens return.
        if (!m_sendBuffer.Empty()) {
            m_sendBuffer.SetEvent();
        }
        return bRecvNoToken;
    case TOVR_NET_STOPPED:
        return true;
    default:
        return false;
    }
}

int CNetworkMultiBase::SendDataBufToAllClientPrivate(int epfd, bool& bCloseClient, bool bRecvNoToken)
{
    for (int i = 0; i < kMaxEntriesPerPass && m_nContinueRun; ++i) {
        uint32_t nSize = 0;
        int nAppend = 0;
        char* pData = m_sendBuffer.GetFrontAndPop2(nSize, nAppend, 0);
        if (pData == nullptr) {
            return TOVR_NET_OK;
        }
        if (IsControlEntry(pData, nSize, nAppend, TOVR_SPECIAL_EVENT_NEW_CLIENT)) {
            NewClientEventDeal(epfd, bRecvNoToken);
            CDataBufferSTLDeque::FreePopData(pData);
            continue;
        }
        if (IsControlEntry(pData, nSize, nAppend, TOVR_SPECIAL_EVENT_CLOSE_CLIENT)) {
            bCloseClient = true;
            CDataBufferSTLDeque::FreePopData(pData);
            continue;
        }
        const uint32_t nConnectId = static_cast<uint32_t>(nAppend);
        auto it = m_mapIdConnectInfo.find(nConnectId);
        if (it == m_mapIdConnectInfo.end()) {
            CDataBufferSTLDeque::FreePopData(pData);
            Log(5, "CNetworkMultiBase::SendDataBufToAllClientPrivate(error connect id, connect id: %u)", nConnectId);
            continue;
        }
        ConnectInfo& info = it->second;
        if (info.bNeedTestConnected) {
            CDataBufferSTLDeque::FreePopData(pData);
            Log(5, "CNetworkMultiBase::SendDataBufToAllClientPrivate(the connect is not established now, connect id: %u)",
                nConnectId);
            continue;
        }
        info.nLastAccessTime = m_nNowTime;
        if (info.HasPendingData()) {
            info.deqSend.push_back(BufDeq{pData, nSize});
            Log(1,
                "CNetworkMultiBase::SendDataBufToAllClientPrivate(push data to connect info self, size: %u, fd: %d, "
                "remote ip: %s, port: %hu, connect id: %u)",
                nSize, info.sockFd, info.strIp.c_str(), info.nPort, info.nConnectId);
            continue;
        }
        assert(!info.HasPendingData());
        info.pSendData = pData;
        info.nSendDataLen = nSize;
        info.nSendDataUsedLen = 0;
        const int nRet = SendAsnBufData(m_nContinueRun, info.sockFd, info.nConnectId, info.strIp, info.nPort,
                                        info.pSendData, info.nSendDataLen, info.nSendDataUsedLen, m_sendBuffer,
                                        m_bEnableSendNetFlow ? &m_tokenBucketSend : nullptr);
        switch (nRet) {
        case TOVR_NET_OK:
            break;
        case TOVR_NET_WOULD_BLOCK:
            ModifyInfoEpollFlag(epfd, info, bRecvNoToken ? EPOLLOUT : (EPOLLIN | EPOLLOUT));
            break;
        case TOVR_NET_NO_TOKEN:
            ModifyInfoEpollFlag(epfd, info, bRecvNoToken ? EPOLLOUT : (EPOLLIN | EPOLLOUT));
            return TOVR_NET_NO_TOKEN;
        case TOVR_NET_STOPPED:
            // The connection stays open; teardown releases its packet.
            return TOVR_NET_STOPPED;
        default:
            Log(5,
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

// ------------------------------------------------------------ rate limits --

template <class Fun>
void CNetworkMultiBase::ForEachEstablished(Fun&& fun)
{
    for (auto& item : m_mapIdConnectInfo) {
        // A connect in progress keeps its EPOLLOUT whatever the limits.
        if (!item.second.bNeedTestConnected) {
            fun(item.second);
        }
    }
}

int CNetworkMultiBase::DealNoToken(int epfd, bool bSendNoToken, bool bRecvNoToken, bool& bRemovedSendFlag,
                                   bool& bRemovedRecvFlag, ConnectInfo* pSendDataBufInfo)
{
    const bool bSendLimit = m_bEnableSendNetFlow;
    const bool bRecvLimit = m_bEnableRecvNetFlow;

    if (bSendNoToken) {
        m_tokenBucketSend.GenNewToken();
        if (m_tokenBucketSend.IsEmptyToken() && !bRemovedSendFlag) {
            const uint32_t nEvent = bRemovedRecvFlag ? 0u : static_cast<uint32_t>(EPOLLIN);
            ForEachEstablished([&](ConnectInfo& info) {
                if (info.HasPendingData()) {
                    ModifyInfoEpollFlag(epfd, info, nEvent);
                    Log(1, "CNetworkMultiBase::DealNoToken(send no token, we set fd flag to %s, connect id: %u)",
                        nEvent ? "EPOLLIN" : "0", info.nConnectId);
                }
            });
            ModifyDataBufFdEpollFlag(epfd, 0, pSendDataBufInfo);
            Log(1, "CNetworkMultiBase::DealNoToken(send no token, we set data buf fd flag to 0)");
            bRemovedSendFlag = true;
        }
    } else if (bRemovedSendFlag) {
        m_tokenBucketSend.GenNewToken();
        if (!bSendLimit || !m_tokenBucketSend.IsEmptyToken()) {
            const uint32_t nEvent = bRemovedRecvFlag ? EPOLLOUT : (EPOLLIN | EPOLLOUT);
            ForEachEstablished([&](ConnectInfo& info) {
                if (info.HasPendingData()) {
                    ModifyInfoEpollFlag(epfd, info, nEvent);
                    Log(1, "CNetworkMultiBase::DealNoToken(send have token, we set fd flag to %s, connect id: %u)",
                        bRemovedRecvFlag ? "EPOLLOUT" : "EPOLLIN|EPOLLOUT", info.nConnectId);
                }
            });
            ModifyDataBufFdEpollFlag(epfd, EPOLLIN, pSendDataBufInfo);
            // Entries may wait whose signal was taken before the pause.
            if (!m_sendBuffer.Empty()) {
                m_sendBuffer.SetEvent();
            }
            Log(1, "CNetworkMultiBase::DealNoToken(send have token, we set data buf fd flag to EPOLLIN)");
            bRemovedSendFlag = false;
        }
    }

    if (bRecvNoToken) {
        m_tokenBucketRecv.GenNewToken();
        if (m_tokenBucketRecv.IsEmptyToken() && !bRemovedRecvFlag) {
            ForEachEstablished([&](ConnectInfo& info) {
                if (info.HasPendingData() && !bRemovedSendFlag) {
                    ModifyInfoEpollFlag(epfd, info, EPOLLOUT);
                    Log(1, "CNetworkMultiBase::DealNoToken(recv no token, we set fd flag to EPOLLOUT, connect id: %u)",
                        info.nConnectId);
                } else {
                    ModifyInfoEpollFlag(epfd, info, 0);
                    Log(1, "CNetworkMultiBase::DealNoToken(recv no token, we set fd flag to 0, connect id: %u)",
                        info.nConnectId);
                }
            });
            bRemovedRecvFlag = true;
        }
    } else if (bRemovedRecvFlag) {
        m_tokenBucketRecv.GenNewToken();
        if (!bRecvLimit || !m_tokenBucketRecv.IsEmptyToken()) {
            ForEachEstablished([&](ConnectInfo& info) {
                if (info.HasPendingData() && !bRemovedSendFlag) {
                    ModifyInfoEpollFlag(epfd, info, EPOLLIN | EPOLLOUT);
                    Log(1,
                        "CNetworkMultiBase::DealNoToken(recv have token, we set fd flag to EPOLLIN|EPOLLOUT, connect id: %u)",
                        info.nConnectId);
                } else {
                    ModifyInfoEpollFlag(epfd, info, EPOLLIN);
                    Log(1, "CNetworkMultiBase::DealNoToken(recv have token, we set fd flag to EPOLLIN, connect id: %u)",
                        info.nConnectId);
                }
            });
            bRemovedRecvFlag = false;
        }
    }

    int nSendWait = -1;
    if (bSendLimit && bRemovedSendFlag) {
        nSendWait = PausedWaitMilliSecond(m_tokenBucketSend);
        Log(1, "CNetworkMultiBase::DealNoToken(no send token, after this time will gen send token: %dms)", nSendWait);
    }
    int nRecvWait = -1;
    if (bRecvLimit && bRemovedRecvFlag) {
        nRecvWait = PausedWaitMilliSecond(m_tokenBucketRecv);
        Log(1, "CNetworkMultiBase::DealNoToken(no recv token, after this time will gen recv token: %dms)", nRecvWait);
    }
    if (nSendWait >= 0 && nRecvWait >= 0) {
        return std::min(nSendWait, nRecvWait);
    }
    return nSendWait >= 0 ? nSendWait : nRecvWait;
}

int CNetworkMultiBase::PausedWaitMilliSecond(const CNetflowTokenBucket& bucket)
{
    const unsigned int nDistance = bucket.DisMilliSecondNextCanGenNewToken();
    // The refill of this pass failed although it was due: the bucket cannot
    // refill at all (a rate below one token per period), so waiting 0 would
    // spin. Wait a whole slice instead.
    if (nDistance == 0) {
        return kMaxWaitMilliSecond;
    }
    return static_cast<int>(std::min<unsigned int>(nDistance, kMaxWaitMilliSecond));
}

// --------------------------------------------------------------- epoll ops --

void CNetworkMultiBase::ModifyInfoEpollFlag(int epfd, ConnectInfo& info, uint32_t nEvent)
{
    struct epoll_event event;
    memset(&event, 0, sizeof(event));
    event.events = nEvent;
    event.data.ptr = &info;
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, info.sockFd, &event) != 0) {
        Log(5,
            "CNetworkMultiBase::ModifyInfoEpollFlag(epoll_ctl mod socket fd is error, fd: %d, errno: %d, ip: %s, "
            "port: %hu, connect id: %u)",
            info.sockFd, errno, info.strIp.c_str(), info.nPort, info.nConnectId);
    }
}

void CNetworkMultiBase::ModifyDataBufFdEpollFlag(int epfd, uint32_t nEvent, ConnectInfo* pSendDataBufInfo)
{
    struct epoll_event event;
    memset(&event, 0, sizeof(event));
    event.events = nEvent;
    event.data.ptr = pSendDataBufInfo;
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, pSendDataBufInfo->sockFd, &event) != 0) {
        Log(5, "CNetworkMultiBase::ModifyDataBufFdEpollFlag(epoll_ctl mod data buf fd is error, fd: %d, errno: %d)",
            pSendDataBufInfo->sockFd, errno);
    }
}

int CNetworkMultiBase::AddSpecialFdToEpoll(ConnectInfo* pInfo, int fd, int epfd)
{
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
    assert(info.nConnectId != 0 && m_mapIdConnectInfo.count(info.nConnectId) == 1);
    Log(3, "CNetworkMultiBase::CloseConnectInner(remote ip: %s, port: %hu, fd: %d, connect id: %u)",
        info.strIp.c_str(), info.nPort, info.sockFd, info.nConnectId);
    const uint32_t nConnectId = info.nConnectId;
    const int fd = info.sockFd;
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    CloseConnectInfo(info);
    ReportConnect(nConnectId, bClosedOrFailed ? TOVR_CONNECT_CLOSE : TOVR_CONNECT_FAILED, fd);
    OnConnectRemoved(nConnectId);
    m_mapIdConnectInfo.erase(nConnectId);
}

void CNetworkMultiBase::CloseConnectInfo(ConnectInfo& info)
{
    if (info.sockFd >= 0) {
        close(info.sockFd);
    }
    free(info.pReceiveBuf);
    info.pReceiveBuf = nullptr;
    info.nReceiveBufLen = 0;
    info.nReceiveBufUnusedLen = 0;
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
    const time_t nLimit = m_nAutoCloseConnectTime;
    for (auto it = m_mapIdConnectInfo.begin(); it != m_mapIdConnectInfo.end();) {
        ConnectInfo& info = it->second;
        ++it;  // the close erases the record
        if (m_nNowTime - info.nLastAccessTime >= nLimit) {
            CloseConnectInner(epfd, info, true);
        }
    }
}

// ------------------------------------------------------------------ helpers --

void CNetworkMultiBase::InitConnectInfo(ConnectInfo& info, uint32_t nConnectId, int fd, const std::string& strIp,
                                        uint16_t nPort, char* pReceiveBuf)
{
    info.nConnectId = nConnectId;
    info.sockFd = fd;
    info.bNeedTestConnected = false;
    info.lBeginTime = 0;
    info.nConnectTimeout = 0;
    info.strIp = strIp;
    info.nPort = nPort;
    info.pReceiveBuf = pReceiveBuf;
    info.nReceiveBufLen = m_nReceiveBufDefaultSize;
    info.nReceiveBufUnusedLen = m_nReceiveBufDefaultSize;
    info.pSendData = nullptr;
    info.nSendDataLen = 0;
    info.nSendDataUsedLen = 0;
    info.nLastAccessTime = 0;
    info.lNowPacketBeginRecvTime = 0;
    info.deqSend.clear();
}

void CNetworkMultiBase::ReportConnect(uint32_t nConnectId, TOVR_NET_CALLBACK_TYPE nType, int fd)
{
    if (m_funTovrNetCallback != nullptr) {
        m_funTovrNetCallback(nConnectId, nType, m_pTovrNetCallbackAppend, fd);
    }
}

}  // namespace tovr_lib
