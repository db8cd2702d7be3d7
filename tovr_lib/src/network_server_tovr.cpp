#include "network_server_tovr.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "connect_id_counter.h"
#include "log.h"
#include "time_util.h"

namespace tovr_lib {

namespace {

// Ids of accepted connections, process-wide and apart from the outgoing engine's.
CConnectIdCounter g_nConnectInfoId;

const uint64_t kAcceptBackoffMilliSecond = 100;
const uint64_t kAcceptFailLogMilliSecond = 10000;

}  // namespace

CNetworkServerTovr::CNetworkServerTovr(CDataBufferSTLDeque& revBuffer, CDataBufferSTLDeque& sendBuffer,
                                       unsigned int nReceiveBufDefaultSize)
    : CNetworkMultiBase(revBuffer, sendBuffer, nReceiveBufDefaultSize),
      m_nBindPort(0),
      m_bAcceptPaused(false),
      m_nAcceptResumeMs(0),
      m_nLastAcceptFailLogMs(0),
      m_bAcceptFailLogged(false),
      m_nAcceptFailNotLogged(0)
{}

CNetworkServerTovr::~CNetworkServerTovr()
{
    Stop();
}

int CNetworkServerTovr::CreateServer(const std::string& strBindIp, unsigned short nBindPort)
{
    CAutoLock lock(m_listenLock);
    m_strBindIp = strBindIp;
    m_nBindPort = nBindPort;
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

int CNetworkServerTovr::AcceptNewClient(int epfd, bool bRecvNoToken)
{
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
    char* pReceiveBuf = static_cast<char*>(malloc(m_nReceiveBufDefaultSize));
    if (pReceiveBuf == nullptr) {
        Log(LOG_LEVEL_WARNING,
            "CNetworkServerTovr::AcceptNewClient(new client, but malloc receive buf is error, malloc size: %u, "
            "client ip: %s, port: %hu)",
            m_nReceiveBufDefaultSize, strIp.c_str(), nPort);
        return -1;
    }

    const uint32_t nConnectId = g_nConnectInfoId.Next();
    const int fd = client.GetSocket();
    ConnectInfo& info = m_mapIdConnectInfo[nConnectId];
    InitConnectInfo(info, nConnectId, fd, strIp, nPort, pReceiveBuf);
    info.nLastAccessTime = m_nNowTime;

    const int nError = AddConnectToEpoll(epfd, info, bRecvNoToken ? 0u : static_cast<uint32_t>(EPOLLIN));
    if (nError != 0) {
        Log(LOG_LEVEL_ERROR,
            "CNetworkServerTovr::AcceptNewClient(epoll_ctl add new socket fd is error, fd: %d, errno: %d, "
            "client ip: %s, port: %hu, connect id: %u)",
            fd, nError, strIp.c_str(), nPort, nConnectId);
        exit(nError);
    }
    client.SetBlockOrNon(false);
    client.Detach();  // the record owns the descriptor now

    ReportConnect(nConnectId, TOVR_CONNECT_NEW_CLIENT, fd, strIp, nPort);
    Log(LOG_LEVEL_INFO,
        "CNetworkServerTovr::AcceptNewClient(new client, fd: %d, client ip: %s, port: %hu, connect id: %u)", fd,
        strIp.c_str(), nPort, nConnectId);
    return 0;
}

void CNetworkServerTovr::Run()
{
    {
        // The run owns the socket it listens on: a CreateServer for the next
        // run (while this one is still being torn down) opens another.
        CAutoLock lock(m_listenLock);
        if (m_sockTcpListen.GetSocket() < 0) {
            Log(LOG_LEVEL_ERROR, "CNetworkServerTovr::Run(are you sure call CreateServer first and success?)");
            exit(255);
        }
        m_runListen.Attach(m_sockTcpListen.GetSocket());
        m_sockTcpListen.Detach();
    }
    m_bAcceptPaused = false;
    m_bAcceptFailLogged = false;
    m_nAcceptFailNotLogged = 0;
    RunEngineLoop();
}

void CNetworkServerTovr::RegisterOwnFds(int epfd)
{
    const int fd = m_runListen.GetSocket();
    const int nRet = AddSpecialFdToEpoll(&m_listenInfo, fd, epfd);
    if (nRet != 0) {
        Log(LOG_LEVEL_ERROR, "CNetworkServerTovr::Run(epoll_ctl add listen socket fd is error, fd: %d, errno: %d)", fd,
            nRet);
        exit(nRet);
    }
}

void CNetworkServerTovr::BeginPass(int epfd)
{
    if (m_bAcceptPaused && GetMonotonicMilliSecond() >= m_nAcceptResumeMs) {
        SetListenInterest(epfd, EPOLLIN);
        m_bAcceptPaused = false;
    }
}

uint64_t CNetworkServerTovr::NextOwnDeadlineMs()
{
    return m_bAcceptPaused ? m_nAcceptResumeMs : UINT64_MAX;
}

bool CNetworkServerTovr::DealOwnEvent(int epfd, ConnectInfo* pInfo, uint32_t nEvent, bool bRecvNoToken)
{
    if (pInfo != &m_listenInfo) {
        return false;
    }
    if (nEvent & ~static_cast<uint32_t>(EPOLLIN | EPOLLOUT)) {
        Log(LOG_LEVEL_ERROR, "CNetworkServerTovr::Run(listen socket fd is error, fd: %d, event: %u)",
            m_listenInfo.sockFd, nEvent);
        exit(255);
    }
    // One connection per event; others keep the socket readable for the
    // following passes.
    const int nRet = AcceptNewClient(epfd, bRecvNoToken);
    if (IsResourceShortage(nRet)) {
        PauseAccept(epfd);
    }
    return true;
}

void CNetworkServerTovr::TeardownOwn()
{
    m_runListen.Close();
}

bool CNetworkServerTovr::IsResourceShortage(int nError)
{
    return nError == EMFILE || nError == ENFILE || nError == ENOBUFS || nError == ENOMEM;
}

void CNetworkServerTovr::PauseAccept(int epfd)
{
    SetListenInterest(epfd, 0);
    m_bAcceptPaused = true;
    m_nAcceptResumeMs = GetMonotonicMilliSecond() + kAcceptBackoffMilliSecond;
}

void CNetworkServerTovr::LogAcceptFailure(int nError)
{
    if (!IsResourceShortage(nError)) {
        Log(LOG_LEVEL_WARNING, "CNetworkServerTovr::AcceptNewClient(accept new client is failed, errno: %d)", nError);
        return;
    }
    const uint64_t nNow = GetMonotonicMilliSecond();
    if (m_bAcceptFailLogged && nNow - m_nLastAcceptFailLogMs < kAcceptFailLogMilliSecond) {
        ++m_nAcceptFailNotLogged;
        return;
    }
    Log(LOG_LEVEL_WARNING, "CNetworkServerTovr::AcceptNewClient(accept new client is failed, errno: %d)", nError);
    if (m_nAcceptFailNotLogged > 0) {
        Log(LOG_LEVEL_WARNING,
            "CNetworkServerTovr::AcceptNewClient(accept failures not logged since the last report: %u)",
            m_nAcceptFailNotLogged);
    }
    m_bAcceptFailLogged = true;
    m_nLastAcceptFailLogMs = nNow;
    m_nAcceptFailNotLogged = 0;
}

void CNetworkServerTovr::SetListenInterest(int epfd, uint32_t nEvent)
{
    struct epoll_event event;
    memset(&event, 0, sizeof(event));
    event.events = nEvent;
    event.data.ptr = &m_listenInfo;
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, m_listenInfo.sockFd, &event) != 0) {
        Log(LOG_LEVEL_WARNING,
            "CNetworkServerTovr::SetListenInterest(epoll_ctl mod listen socket fd is error, fd: %d, errno: %d)",
            m_listenInfo.sockFd, errno);
    }
}

}  // namespace tovr_lib
