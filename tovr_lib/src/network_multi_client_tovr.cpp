/*
 * Opens outgoing TCP connections for the shared multi-connection engine and tracks the ones still
 * connecting until they finish or time out. Any thread may call the connect methods: each builds a
 * record with a receive buffer and a socket, adds it to a locked list, and queues a high-priority
 * new-client marker on the send queue. The engine thread later takes the list into its id table,
 * registers each socket with epoll and keeps unfinished connects in a map of pointers into that
 * table. Each pass, m_nNextConnectTimeoutMs holds the earliest deadline among those connects, with
 * UINT64_MAX meaning none, so the clock is read only when a deadline is pending.
 */
#include "network_multi_client_tovr.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "connect_id_counter.h"
#include "fatal_exit.h"
#include "log.h"
#include "socket.h"

namespace tovr_lib {

namespace {

// Ids of outgoing connections, process-wide and apart from the listener's.
CConnectIdCounter g_nConnectInfoId;

}  // namespace

// UINT64_MAX marks that no connect deadline is pending.
CNetworkMultiClientTovr::CNetworkMultiClientTovr(CDataBufferSTLDeque& revBuffer, CDataBufferSTLDeque& sendBuffer,
                                                 unsigned int nReceiveBufDefaultSize)
    : CNetworkMultiBase(revBuffer, sendBuffer, nReceiveBufDefaultSize), m_nNextConnectTimeoutMs(UINT64_MAX)
{}

CNetworkMultiClientTovr::~CNetworkMultiClientTovr()
{
    // Records still waiting in the list after Stop are never taken in, so they are freed here with
    // their sockets.
    Stop();
    ClearNewClientVec();
}

int CNetworkMultiClientTovr::ConnectToServerAsync(unsigned int& nConnectId, const std::string& strServerIp,
                                                  unsigned short nServerPort, unsigned int nConnectTimeoutMilliSecond)
{
    // Only the sync path reads the run flag, so a constant one fills the parameter.
    const std::atomic<uint32_t> nContinueRun(1);
    return ConnectToServerPrivate(nConnectId, nContinueRun, false, strServerIp, nServerPort,
                                  nConnectTimeoutMilliSecond);
}

int CNetworkMultiClientTovr::ConnectToServer(unsigned int& nConnectId, const std::atomic<uint32_t>& nContinueRun,
                                             const std::string& strServerIp, unsigned short nServerPort,
                                             unsigned int nConnectTimeoutMilliSecond)
{
    return ConnectToServerPrivate(nConnectId, nContinueRun, true, strServerIp, nServerPort, nConnectTimeoutMilliSecond);
}

int CNetworkMultiClientTovr::ConnectToServerPrivate(unsigned int& nConnectId, const std::atomic<uint32_t>& nContinueRun,
                                                    bool bSync, const std::string& strServerIp,
                                                    unsigned short nServerPort, unsigned int nConnectTimeoutMilliSecond)
{
    // Taken before the buffer is allocated and the connect starts, so the timeout counts from the
    // call.
    const uint64_t nBeginTime = NowMs();
    AsnRecvBuffer recvBuf;
    if (!recvBuf.Replace(m_nReceiveBufDefaultSize)) {
        Log(LOG_LEVEL_WARNING,
            "CNetworkMultiClientTovr::ConnectToServer(malloc receive buf is failed, malloc size: %u, connect server "
            "ip: %s, port: %hu)",
            m_nReceiveBufDefaultSize, strServerIp.c_str(), nServerPort);
        return -1;
    }

    CSocket sock;
    const int nRet =
        bSync ? sock.ConnectToServerNonBlock(strServerIp, nServerPort, nContinueRun, nConnectTimeoutMilliSecond)
              : sock.ConnectToServerAsync(strServerIp, nServerPort);
    if (nRet != 0) {
        // No record owns the buffer yet, so it is freed here.
        recvBuf.Free();
        Log(LOG_LEVEL_DEBUG,
            "CNetworkMultiClientTovr::ConnectToServer(connect the server is failed immediately, errno: %d, server "
            "ip: %s, port: %hu, is %s)",
            nRet, strServerIp.c_str(), nServerPort, bSync ? "sync" : "async");
        return nRet;
    }

    // An id is drawn only after the connect succeeds or starts, so failed attempts use none.
    nConnectId = g_nConnectInfoId.Next();
    const int fd = sock.GetSocket();
    ConnectInfo* pInfo = new ConnectInfo;
    InitConnectInfo(*pInfo, nConnectId, fd, strServerIp, nServerPort, recvBuf);
    // A sync connect is already done; an async one must wait until epoll reports the socket
    // writable.
    pInfo->bNeedTestConnected = !bSync;
    pInfo->lBeginTime = nBeginTime;
    pInfo->nConnectTimeout = nConnectTimeoutMilliSecond;
    sock.Detach();  // the record owns the descriptor now

    {
        CAutoLock lock(m_lock);
        m_vecNewClient.push_back(pInfo);
    }
    // Queued after the record is in the list, so when the marker is handled the record is already
    // there; the length counts the terminating null.
    m_sendBuffer.Push2(TOVR_SPECIAL_EVENT_NEW_CLIENT, strlen(TOVR_SPECIAL_EVENT_NEW_CLIENT) + 1, 0, TOVR_DATA_HIGH_PRI);

    if (bSync) {
        Log(LOG_LEVEL_DEBUG,
            "CNetworkMultiClientTovr::ConnectToServer(sync connect the server is ok, server ip: %s, port: %hu, fd: %d, "
            "connect id: %u)",
            strServerIp.c_str(), nServerPort, fd, nConnectId);
    } else {
        Log(LOG_LEVEL_DEBUG,
            "CNetworkMultiClientTovr::ConnectToServer(async connecting the server, server ip: %s, port: %hu, fd: %d, "
            "connect id: %u)",
            strServerIp.c_str(), nServerPort, fd, nConnectId);
    }
    return 0;
}

void CNetworkMultiClientTovr::NewClientEventDeal(int epfd, bool bRecvNoToken)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    std::vector<ConnectInfo*> vecNewClient;
    {
        CAutoLock lock(m_lock);
        vecNewClient.swap(m_vecNewClient);
    }
    for (ConnectInfo* pNew : vecNewClient) {
        const uint32_t nConnectId = pNew->nConnectId;
        // The id is fresh from the counter, so operator[] makes a new table entry for it.
        ConnectInfo& info = m_mapIdConnectInfo[nConnectId];
        info = *pNew;  // the receive buffer and socket now belong to the table record
        // Only the heap shell goes; its contents now live in the table.
        delete pNew;
        // Idle time counts from the take-in: the engine time is the engine
        // thread's, and a record may wait in the list while the engine is stopped.
        info.nLastAccessTime = m_nNowTime;

        // An unfinished connect waits for EPOLLOUT; a finished one reads with EPOLLIN, or
        // registers no events at all when bRecvNoToken is set.
        const uint32_t nEvent =
            info.bNeedTestConnected ? EPOLLOUT : (bRecvNoToken ? 0u : static_cast<uint32_t>(EPOLLIN));
        const int nError = AddConnectToEpoll(epfd, info, nEvent);
        if (nError != 0) {
            Log(LOG_LEVEL_ERROR,
                "CNetworkMultiClientTovr::NewClientEventDeal(epoll_ctl add new socket fd is error, fd: %d, errno: %d, "
                "server ip: %s, port: %hu, connect id: %u)",
                info.sockFd, nError, info.strIp.c_str(), info.nPort, nConnectId);
            // A socket that epoll cannot watch stops the process.
            FatalExit(nError);
        }
        if (info.bNeedTestConnected) {
            // The map stores a pointer into the table, so the entry must be removed before the
            // table record goes, which OnConnectRemoved does.
            m_mapAsyncNewClient[nConnectId] = &info;
            m_nNextConnectTimeoutMs = std::min(m_nNextConnectTimeoutMs, ConnectDeadlineMs(info));
        }
    }
}

void CNetworkMultiClientTovr::DealAsyncConnectEvent(int epfd, uint32_t nEvent, ConnectInfo& info, bool bRecvNoToken)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Removed first, so both the failure and success paths leave the connect out of the timeout
    // scan.
    ForgetAsyncConnect(info.nConnectId);
    // Any bit besides EPOLLOUT, such as EPOLLERR or EPOLLHUP, counts as a failed connect;
    // EPOLLOUT|EPOLLERR fails too.
    if (nEvent & ~static_cast<uint32_t>(EPOLLOUT)) {
        int nError = 0;
        socklen_t nLen = sizeof(nError);
        if (getsockopt(info.sockFd, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0) {
            // The error value is only logged, so a failed getsockopt falls back to errno.
            nError = errno;
        }
        Log(LOG_LEVEL_DEBUG,
            "CNetworkMultiClientTovr::DealAsyncConnectEvent(async connect to server is error, errno: %d, event: %u, "
            "connect id: %u)",
            nError, nEvent, info.nConnectId);
        CloseConnectInner(epfd, info, false);
        return;
    }
    info.bNeedTestConnected = false;
    // Moves the socket from waiting for writability to reading, or to no events when bRecvNoToken
    // is set.
    ModifyInfoEpollFlag(epfd, info, bRecvNoToken ? 0u : static_cast<uint32_t>(EPOLLIN));
    ReportConnect(info.nConnectId, TOVR_CONNECT_OK, info.sockFd, info.strIp, info.nPort);
}

uint64_t CNetworkMultiClientTovr::ConnectDeadlineMs(const ConnectInfo& info)
{
    // For example, a start at 1000 ms with a 3000 ms timeout gives a deadline of 4000 ms.
    return info.lBeginTime + info.nConnectTimeout;
}

void CNetworkMultiClientTovr::DealAsyncConnectTimeout(int epfd)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Reset so the minimum is rebuilt from the connects that remain after this scan.
    m_nNextConnectTimeoutMs = UINT64_MAX;
    if (m_mapAsyncNewClient.empty()) {
        return;
    }
    const uint64_t nNow = NowMs();
    std::vector<ConnectInfo*> vecTimeout;
    for (const auto& item : m_mapAsyncNewClient) {
        ConnectInfo* pInfo = item.second;
        // With a start of 1000, a timeout of 3000 and a current time of 4000, 3000 >= 3000 times
        // out; a zero timeout expires on the first scan.
        if (nNow - pInfo->lBeginTime >= pInfo->nConnectTimeout) {
            vecTimeout.push_back(pInfo);
        } else {
            m_nNextConnectTimeoutMs = std::min(m_nNextConnectTimeoutMs, ConnectDeadlineMs(*pInfo));
        }
    }
    // Closed after the walk: each close takes its entry out of the map.
    for (ConnectInfo* pInfo : vecTimeout) {
        Log(LOG_LEVEL_DEBUG,
            "CNetworkMultiClientTovr::DealAsyncConnectTimeout(async connect is timeout, remote ip: %s, port: %hu, "
            "timeout: %u, connect id: %u)",
            pInfo->strIp.c_str(), pInfo->nPort, pInfo->nConnectTimeout, pInfo->nConnectId);
        CloseConnectInner(epfd, *pInfo, false);
    }
}

void CNetworkMultiClientTovr::ClearNewClientVec()
{
    std::vector<ConnectInfo*> vecNewClient;
    {
        CAutoLock lock(m_lock);
        vecNewClient.swap(m_vecNewClient);
    }
    for (ConnectInfo* pInfo : vecNewClient) {
        // No caller learns of such a connection again, so its socket goes too.
        close(pInfo->sockFd);
        // The buffer is freed by hand because the record is deleted without passing through the
        // table.
        pInfo->recvBuf.Free();
        delete pInfo;
    }
}

void CNetworkMultiClientTovr::Run()
{
    // Each run starts with no pending deadline, since no connects are tracked yet.
    m_nNextConnectTimeoutMs = UINT64_MAX;
    RunEngineLoop();
}

bool CNetworkMultiClientTovr::DealOwnEvent(int epfd, ConnectInfo* pInfo, uint32_t nEvent, bool bRecvNoToken)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // False leaves the event to the shared handling; only records still waiting on a connect are
    // handled here.
    if (!pInfo->bNeedTestConnected) {
        return false;
    }
    DealAsyncConnectEvent(epfd, nEvent, *pInfo, bRecvNoToken);
    return true;
}

uint64_t CNetworkMultiClientTovr::NextOwnDeadlineMs()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // UINT64_MAX tells the engine there is no connect deadline to wait for.
    return m_nNextConnectTimeoutMs;
}

void CNetworkMultiClientTovr::EndPass(int epfd, bool bCloseClient)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (bCloseClient) {
        // When clients are being closed, the timeout scan runs whatever the deadline.
        RealCloseClientVec(epfd);
        DealAsyncConnectTimeout(epfd);
    } else if (m_nNextConnectTimeoutMs != UINT64_MAX && NowMs() >= m_nNextConnectTimeoutMs) {
        DealAsyncConnectTimeout(epfd);
    }
}

void CNetworkMultiClientTovr::TeardownOwn()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // The records themselves are closed by UnInit with the rest of the table.
    m_mapAsyncNewClient.clear();
    // Connects made after a Start that came during this stop belong to the
    // next run, which takes them in like the packets left on the queue.
    if (!IsRunning()) {
        ClearNewClientVec();
    }
}

void CNetworkMultiClientTovr::OnConnectRemoved(uint32_t nConnectId)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // The timeout map points into the table, so its entry must go before the record does.
    ForgetAsyncConnect(nConnectId);
}

void CNetworkMultiClientTovr::ForgetAsyncConnect(uint32_t nConnectId)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Erasing an id that is not in the map does nothing.
    m_mapAsyncNewClient.erase(nConnectId);
    // While entries remain, the old minimum stays; if it is now too early, the next timeout scan
    // rebuilds it.
    if (m_mapAsyncNewClient.empty()) {
        m_nNextConnectTimeoutMs = UINT64_MAX;  // the passes read no clock for time-outs from now on
    }
}

}  // namespace tovr_lib
