// CFileTransSvrManager: the manager thread, its works, the listener and the
// peer connections.
#include "file_trans_svr_manager.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <set>

#include "agent_clock.h"
#include "asn_parse.h"
#include "file_trans_cache.h"
#include "file_trans_work_codes.h"
#include "log.h"
#include "quv_body.h"
#include "time_util.h"
#include "util.h"

using namespace file_work;

namespace {
const uint32_t PEER_RECEIVE_BUF_SIZE = 4096;
const uint32_t MAX_ENTRIES_PER_PASS = 499;
const int AUTO_DELETE_INTERVAL_SECOND = 10;
const int MD5_PRUNE_INTERVAL_SECOND = 100;
const uint16_t LOWEST_BIND_PORT = 1025;

// Listener thread: hands the event, with the peer address, to the manager
// thread through the queue that carries the connection's packets, so the
// event is always handled before its first packet and after its last.
void FileTransSvrNetEvent(const tovr_lib::TovrNetEvent& event, void* pAppend)
{
    if (pAppend == nullptr) {
        return;
    }
    auto* pManager = static_cast<CFileTransSvrManager*>(pAppend);
    auto* pReq = new CFileSvrReqNetCallback(pManager);
    pReq->m_nConnectId = event.nConnectId;
    pReq->m_nType = event.nType;
    pReq->m_strPeerIp = event.strIp;
    pReq->m_nPeerPort = event.nPort;
    pReq->m_nSockFd = event.fd;
    pManager->AddReq(pReq);
}

// A queue entry with connection id 0 holds a request pointer.
CFileSvrReqBase* RequestOfEntry(const char* pData, uint32_t nSize)
{
    CFileSvrReqBase* pReq = nullptr;
    assert(nSize == sizeof(pReq));
    memcpy(&pReq, pData, sizeof(pReq));
    (void)nSize;
    return pReq;
}

uint32_t U32(const AsnInt& value)
{
    return static_cast<uint32_t>(static_cast<int>(value));
}
}  // namespace

void CFileSvrReqCreate::DoReq()
{
    m_pSvrManager->Create(this);
}

void CFileSvrReqDelete::DoReq()
{
    m_pSvrManager->Delete(this);
}

void CFileSvrReqNetCallback::DoReq()
{
    m_pSvrManager->NetCallback(this);
}

CFileTransSvrManager::CFileTransSvrManager()
    : tovr_lib::CThread(THREAD_STACK_SIZE),
      m_pReporter(nullptr),
      m_revDataBuffer(true, 0),
      m_sendDataBuffer(false, 0),
      m_networkServer(m_revDataBuffer, m_sendDataBuffer, PEER_RECEIVE_BUF_SIZE),
      m_encoder("CFileTransSvrManager", 10, 0),
      m_nCheckMd5MaxSize(DEFAULT_CHECK_MD5_MAX_SIZE),
      m_md5PruneTimer(0),
      m_nBindPort(65010),
      m_nNowWorkId(0),
      m_nNowAppend(0),
      m_nNowRouteSrcServerIp(0),
      m_nNowRouteSrcServerId(0),
      m_nMaxFileReadThread(4),
      m_nWorkMaxConcurrent(100),
      m_nSvrThreadKeepTimeoutSecond(600),
      m_nNotGetKeepSecondBeforeAutoDelete(600),
      m_nMaxSendSpeed(0),
      m_nMaxConnect(0),
      m_nNoReqCloseSecond(0),
      m_nNoReadCloseSecond(0),
      m_lWindowBudget(0),
      m_tServerLastRunning(0),
      m_blockHashPool(CBlockDigestPool::DEFAULT_THREADS),
      m_nNowFileReadThread(0),
      m_digestFn(ComputeFileMd5),
      m_openFn(OpenServedFile),
      m_nStopWaitMs(STOP_WAIT_MS),
      m_bPrintAgentInfo(false),
      m_bLoadCfg(false),
      m_lWorkAllCount(0),
      m_timeLastTaskEnd(0),
      m_autoDeletePass(AUTO_DELETE_INTERVAL_SECOND)
{
    m_networkServer.SetNetEventCallback(FileTransSvrNetEvent, this);
    m_networkServer.SetRecvPacketMaxSize(PEER_PACKET_MAX_SIZE);
    m_networkServer.SetConnectSendQueueLimit(PEER_SEND_QUEUE_LIMIT);
    m_networkServer.SetSendRoomCallback(&CFileTransSvrManager::OnPeerSendRoom, this);
    m_networkServer.SetRecvBacklogLimits(PEER_RECV_BACKLOG_LIMIT, ENGINE_RECV_BACKLOG_LIMIT);
    // The server link, command pipes, destination connections and files
    // keep their descriptors, also under a limit lowered while we run.
    m_networkServer.SetReserveDescriptors(true);
}

CFileTransSvrManager::~CFileTransSvrManager()
{
    // A thread Stop left in a system call is waited for here: what it
    // touches goes with this object.
    Stop();
    StopWorkers(CFileSvrWorkerThread::WAIT_FOR_EVER);
    m_networkServer.Stop();
    uint32_t nSize = 0;
    int nConnectId = 0;
    while (char* pData = m_revDataBuffer.GetFrontAndPop2(nSize, nConnectId, 0)) {
        if (nConnectId == 0) {
            delete RequestOfEntry(pData, nSize);
        }
        tovr_lib::CDataBufferSTLDeque::FreePopData(pData);
    }
}

void CFileTransSvrManager::Wake()
{
    m_revDataBuffer.SetEvent();
    WakeReadThreads();
}

void CFileTransSvrManager::ReloadCfg()
{
    m_bLoadCfg = true;
    Wake();
}

// The settings, the digest thread and the read threads come before the
// manager thread, so the pool is fixed from here to Stop for the threads
// that wake it, and the start-up knows every key the manager reads once
// Start returns.
int CFileTransSvrManager::Start()
{
    assert(m_pReporter != nullptr);
    LoadCfg(true);
    m_bPrintAgentInfo = false;
    m_blockHashPool.Start();
    if (m_pDigestThread == nullptr) {
        m_pDigestThread.reset(new CFileDigestThread(m_digestFn));
        m_pDigestThread->Start();
    }
    if (m_vecFileReadThread.empty()) {
        for (uint32_t i = 0; i < m_nMaxFileReadThread; ++i) {
            auto* pThread = new CFileReadThread(*this, m_blockHashPool, m_openFn);
            pThread->Start();
            m_vecFileReadThread.push_back(pThread);
        }
    }
    return tovr_lib::CThread::Start();
}

// The manager thread first, so that no job reaches the others after their
// stop.
int CFileTransSvrManager::Stop()
{
    m_nContinueRun = 0;
    m_revDataBuffer.SetEvent();
    const int nRet = tovr_lib::CThread::Stop();
    const int nWorkers = StopWorkers(m_nStopWaitMs);
    return nRet != 0 ? nRet : nWorkers;
}

// All are asked to stop before any is waited for, and none goes before all
// have stopped: a stopping one may still wake the others. One left in a
// system call may still use them, the digest pool and this object.
int CFileTransSvrManager::StopWorkers(uint32_t nWaitMs)
{
    std::vector<CFileSvrWorkerThread*> vecThreads(m_vecFileReadThread.begin(), m_vecFileReadThread.end());
    if (m_pDigestThread != nullptr) {
        vecThreads.push_back(m_pDigestThread.get());
    }
    for (CFileSvrWorkerThread* pThread : vecThreads) {
        pThread->AskToStop();
    }
    const uint64_t nDeadline = tovr_lib::GetMonotonicMilliSecond() + nWaitMs;
    uint32_t nLeft = 0;
    for (CFileSvrWorkerThread* pThread : vecThreads) {
        uint32_t nWaitLeftMs = nWaitMs;
        if (nWaitMs != CFileSvrWorkerThread::WAIT_FOR_EVER) {
            const uint64_t nNow = tovr_lib::GetMonotonicMilliSecond();
            nWaitLeftMs = nNow < nDeadline ? static_cast<uint32_t>(nDeadline - nNow) : 0;
        }
        nLeft += pThread->StopWithin(nWaitLeftMs) != 0 ? 1 : 0;
    }
    if (nLeft != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CFileTransSvrManager::Stop(threads reading files are still in a system call, we leave them, "
                      "threads: %u, waited: %ums)",
                      nLeft, nWaitMs);
        return ETIMEDOUT;
    }
    for (CFileReadThread* pThread : m_vecFileReadThread) {
        delete pThread;
    }
    m_vecFileReadThread.clear();
    m_pDigestThread.reset();
    m_blockHashPool.Stop();
    return 0;
}

void CFileTransSvrManager::AddReq(CFileSvrReqBase* pReq)
{
    m_revDataBuffer.Push2(reinterpret_cast<const char*>(&pReq), sizeof(pReq), 0, tovr_lib::TOVR_DATA_NORMAL_PRI);
}

void CFileTransSvrManager::Run()
{
    const time_t start = AgentNow();
    m_autoDeletePass.Reset(start);
    m_md5PruneTimer.Reset(start);
    uint32_t nWaitMs = 0;
    while (m_nContinueRun) {
        if (DealQueueBatch(nWaitMs) && !m_mapWork.empty()) {
            m_autoDeletePass.Touch();
        }
        nWaitMs = DealTimers();
    }
    TearDown();
}

// Waits up to nWaitMs for the first entry, then takes those queued by then,
// at most a batch, so that the timers are looked at between batches (and
// after an entry, before any that was queued later). Whether an entry came.
bool CFileTransSvrManager::DealQueueBatch(uint32_t nWaitMs)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    uint32_t nSize = 0;
    int nConnectId = 0;
    char* pData = m_revDataBuffer.GetFrontAndPop2(nSize, nConnectId, nWaitMs);
    if (pData == nullptr) {
        return false;
    }
    const uint32_t nQueued = std::min<uint32_t>(m_revDataBuffer.GetDataNum(), MAX_ENTRIES_PER_PASS - 1);
    DealQueueEntry(pData, nSize, nConnectId);
    for (uint32_t i = 0; i < nQueued && m_nContinueRun; ++i) {
        pData = m_revDataBuffer.GetFrontAndPop2(nSize, nConnectId, 0);
        if (pData == nullptr) {
            break;
        }
        DealQueueEntry(pData, nSize, nConnectId);
    }
    return true;
}

// One entry of the queue, released here: a request (connection id 0) or a
// packet of a peer.
void CFileTransSvrManager::DealQueueEntry(char* pData, uint32_t nSize, int nConnectId)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (nConnectId == 0) {
        CFileSvrReqBase* pReq = RequestOfEntry(pData, nSize);
        pReq->DoReq();
        delete pReq;
    } else if (!DealFileClientReq(pData, nSize, static_cast<uint32_t>(nConnectId))) {
        m_networkServer.ReleaseReceived(static_cast<uint32_t>(nConnectId), nSize);
    }
    tovr_lib::CDataBufferSTLDeque::FreePopData(pData);
}

// Runs what is due: a reload or a dump asked for, the automatic deletion of
// works, the pruning of the MD5 cache and the listener's stop after its keep
// time without works. The milliseconds until the next of them is due.
uint32_t CFileTransSvrManager::DealTimers()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (m_bLoadCfg.exchange(false)) {
        LoadCfg(false);
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CFileTransSvrManager::Run(ReloadCfg)");
        m_autoDeletePass.Touch();  // the keep time may have changed
    }
    if (m_bPrintAgentInfo.exchange(false)) {  // a reload may have asked for it
        PrintAgentInfo();
    }
    const int64_t nowMs = AgentClock().NowMilliSecond();
    const time_t now = static_cast<time_t>(nowMs / 1000);
    if (m_autoDeletePass.Due(now)) {
        DealAutoDelete(now);
        m_autoDeletePass.Expect(NextAutoDeleteDue(now));
    }
    if (m_md5PruneTimer.Due(now, MD5_PRUNE_INTERVAL_SECOND)) {
        m_md5Cache.Prune(now);
    }
    int64_t nWaitMs = m_autoDeletePass.MilliSecondsLeft(nowMs);
    if (m_md5Cache.Size() != 0) {
        nWaitMs = std::min(nWaitMs, m_md5PruneTimer.MilliSecondsLeft(nowMs, MD5_PRUNE_INTERVAL_SECOND));
    }
    return static_cast<uint32_t>(std::min(nWaitMs, StopListenerWhenIdle(nowMs)));
}

// Stops the listener once it has run the keep time without works; the
// milliseconds until that is due.
int64_t CFileTransSvrManager::StopListenerWhenIdle(int64_t nowMs)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (m_tServerLastRunning == 0 || !m_mapWork.empty()) {
        return SLEEP_MAX_MILLISECOND;
    }
    const time_t now = static_cast<time_t>(nowMs / 1000);
    if (m_tServerLastRunning > now) {
        m_tServerLastRunning = now;
    }
    const time_t due = m_tServerLastRunning + m_nSvrThreadKeepTimeoutSecond;
    if (now < due) {
        return MilliSecondsUntil(nowMs, due);
    }
    StopListener();
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                  "CFileTransSvrManager::Run(no any client, and keep second timeout now, we close the server "
                  "listen, timeout: %ds)",
                  m_nSvrThreadKeepTimeoutSecond);
    return SLEEP_MAX_MILLISECOND;
}

void CFileTransSvrManager::TearDown()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    StopListener();
    for (auto& atDigest : m_mapAtDigest) {
        for (CFileSvrReqBase* pReq : atDigest.second.held) {
            delete pReq;
        }
    }
    m_mapAtDigest.clear();
    m_mapWork.clear();
}

void CFileTransSvrManager::Create(CFileSvrReqCreate* pReq)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (pReq->m_bDigestDone && !pReq->m_pDigestGate->IsOpen()) {
        return;  // given up by a delete, which answered it
    }
    std::deque<CFileSvrReqBase*>* pHeld = pReq->m_bDigestDone ? nullptr : HeldBehind(pReq->m_nWorkId);
    if (pHeld != nullptr) {
        pHeld->push_back(new CFileSvrReqCreate(*pReq));
        return;
    }
    if (!pReq->m_strExpectedMd5.empty()) {
        pReq->m_pDigestGate = std::make_shared<CWorkGate>();
        m_mapAtDigest[pReq->m_nWorkId].pCreate.reset(new CFileSvrReqCreate(*pReq));
        m_pDigestThread->AddJob(new CFileSvrDigestJob(*pReq, m_md5Cache, *this));
        return;
    }
    m_nNowWorkId = pReq->m_nWorkId;
    m_nNowAppend = pReq->m_nAppend;
    m_nNowRouteSrcServerIp = pReq->m_nRouteSrcServerIp;
    m_nNowRouteSrcServerId = pReq->m_nRouteSrcServerId;
    int nRet = pReq->m_nCheckRet;
    if (nRet == 0 && m_mapWork.size() >= m_nWorkMaxConcurrent) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransSvrManager::Create(we receive a new work, but it need wait for concurrent, now "
                      "concurrent size: %u, work id: %u, src file: %s, dst ip: %s)",
                      m_nWorkMaxConcurrent, pReq->m_nWorkId, pReq->m_strSrcFile.c_str(), pReq->m_strDstIp.c_str());
        nRet = RET_TOO_MANY_WORKS;
    } else if (nRet == 0 && m_mapWork.count(pReq->m_nWorkId) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransSvrManager::Create(work id is exist, work id: %u, src file: %s, dst ip: %s)",
                      pReq->m_nWorkId, pReq->m_strSrcFile.c_str(), pReq->m_strDstIp.c_str());
        nRet = RET_WORK_ID_EXISTS;
    } else if (nRet == 0) {
        nRet = EnterWork(*pReq);
    }
    // The checks of a registration are the core's, and so is the log line of
    // their failure, also of the MD5 check that runs on the digest thread:
    // operators look for it.
    ReplyToCreate(*pReq, nRet, pReq->m_nCheckRet != 0 ? CORE_NAME : MANAGER_NAME);
    if (pReq->m_bDigestDone) {
        ReleaseHeld(pReq->m_nWorkId);
    }
}

void CFileTransSvrManager::ReplyToCreate(const CFileSvrReqCreate& req, int nRet, const char* pszSender)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const bool bCreate2 = (req.m_nFlag & FLAG_CREATE2_REPLY) != 0;
    std::string strIp;
    uint16_t nPort = 0;
    m_networkServer.GetServerBindIpPort(strIp, nPort);
    if (nRet != 0) {
        bCreate2 ? SendFileSrcToServerCreate2Failed(nRet, pszSender) : SendFileSrcToServerCreateFailed(nRet, pszSender);
    } else if (bCreate2) {
        SendFileSrcToServerCreate2Ok(m_vecBindEth, nPort, req.m_tFileModify, req.m_lFileSize);
    } else {
        SendFileSrcToServerCreateOk(m_vecBindEth.empty() ? 0 : m_vecBindEth.front(), nPort);
    }
}

// The requests waiting behind a registration of the work id that is at the
// digest thread; null when none is.
std::deque<CFileSvrReqBase*>* CFileTransSvrManager::HeldBehind(uint32_t nWorkId)
{
    auto it = m_mapAtDigest.find(nWorkId);
    return it == m_mapAtDigest.end() ? nullptr : &it->second.held;
}

// The registration of nWorkId is back from the digest thread: the requests
// held behind it run in their order (one of them may make such a trip in
// turn and hold the rest again).
void CFileTransSvrManager::ReleaseHeld(uint32_t nWorkId)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    auto it = m_mapAtDigest.find(nWorkId);
    if (it == m_mapAtDigest.end()) {
        return;
    }
    std::deque<CFileSvrReqBase*> held;
    held.swap(it->second.held);
    m_mapAtDigest.erase(it);
    for (CFileSvrReqBase* pReq : held) {
        pReq->DoReq();
        delete pReq;
    }
}

// Its gate shut, the digest ends before its next read (a read of a hung
// file system may hold it longer, but nothing waits for that), and what it
// posts back is dropped. The requests held behind it then run in their
// order, before the delete. The flag of the registration given up.
uint32_t CFileTransSvrManager::GiveUpDigest(uint32_t nWorkId)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    AtDigest& atDigest = m_mapAtDigest.at(nWorkId);
    const CFileSvrReqCreate& create = *atDigest.pCreate;
    create.m_pDigestGate->Shut();
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileTransSvrManager::Delete(the work is deleted while the md5 of its src file is computed, we "
                  "give it up, work id: %u, src file: %s)",
                  nWorkId, create.m_strSrcFile.c_str());
    m_nNowWorkId = create.m_nWorkId;
    m_nNowAppend = create.m_nAppend;
    m_nNowRouteSrcServerIp = create.m_nRouteSrcServerIp;
    m_nNowRouteSrcServerId = create.m_nRouteSrcServerId;
    // The MD5 check is one of the registration's checks, so is its refusal.
    ReplyToCreate(create, RET_SRC_READ_FAILED, CORE_NAME);
    const uint32_t nFlag = create.m_nFlag;
    ReleaseHeld(nWorkId);  // erases the registration's copy
    return nFlag;
}

// Records the work and makes sure the listener runs: 0 or 313 (the work
// stays, to go by a delete or the automatic deletion).
int CFileTransSvrManager::EnterWork(const CFileSvrReqCreate& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    FileTransSvr& work = m_mapWork[req.m_nWorkId];
    work.strSrcFile = req.m_strSrcFile;
    work.strDstIp = req.m_strDstIp;
    work.nFlag = req.m_nFlag;
    work.nWorkId = req.m_nWorkId;
    work.nLastGetTime = AgentNow();
    work.nBeginTime = work.nLastGetTime;
    work.strCacheId = req.m_strCacheId;
    work.pCacheHold = req.m_pCacheHold;
    work.identity = req.m_identity;
    work.pGate = std::make_shared<CWorkGate>();
    if (work.nFlag & FLAG_TRANSIT_CACHE) {
        g_fileTransCache.UpdateCacheAccessTime(work.strCacheId);
    }
    if (m_tServerLastRunning == 0) {
        int nRet = 0;
        if (!StartListener(nRet)) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                          "CFileTransSvrManager::Create(create server is error, ret: %d, work id: %u, bind ip: %s, src "
                          "file: %s, dst ip: %s)",
                          nRet, work.nWorkId, m_strBindIp.c_str(), work.strSrcFile.c_str(), work.strDstIp.c_str());
            return RET_LISTEN_FAILED;
        }
    }
    m_tServerLastRunning = AgentNow();
    if ((work.nFlag & FLAG_QUIET) == 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CFileTransSvrManager::Create(work id: %u, src file: %s, dst ip: %s)",
                      work.nWorkId, work.strSrcFile.c_str(), work.strDstIp.c_str());
    }
    return 0;
}

// Ports are tried from the begin port down to 1025. Whether the listener
// runs; nRet is the engine's last error, 0 when no port was tried.
bool CFileTransSvrManager::StartListener(int& nRet)
{
    nRet = 0;
    for (uint32_t nPort = m_nBindPort; nPort >= LOWEST_BIND_PORT; --nPort) {
        nRet = m_networkServer.CreateServer(m_strBindIp, static_cast<uint16_t>(nPort));
        if (nRet == 0) {
            nRet = m_networkServer.Start();
            return nRet == 0;
        }
    }
    return false;
}

// Closes the listening socket and every peer connection.
void CFileTransSvrManager::StopListener()
{
    m_tServerLastRunning = 0;
    m_networkServer.Stop();
    for (auto it = m_mapConnectIdThreadId.begin(); it != m_mapConnectIdThreadId.end();) {
        it = ForgetPeer(it);
    }
}

// Answered at once: the work's gate is shut by then, so nothing of it
// reaches a peer after the answer, whatever a read thread is in the middle
// of. A registration of the work id at the digest thread is given up first
// (a request held behind it may send another there); the delete has then
// removed that registration, and says so.
void CFileTransSvrManager::Delete(CFileSvrReqDelete* pReq)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    bool bGivenUp = false;
    uint32_t nFlag = 0;
    while (m_mapAtDigest.count(pReq->m_nWorkId) != 0) {
        nFlag = GiveUpDigest(pReq->m_nWorkId);
        bGivenUp = true;
    }
    SetNowRequest(*pReq);
    WorkMap::iterator it = m_mapWork.find(pReq->m_nWorkId);
    if (it == m_mapWork.end() && !bGivenUp) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "CFileTransSvrManager::Delete(work id is not exist, work id: %u)",
                      pReq->m_nWorkId);
        SendFileSrcToServerDeleteFailed(RET_NO_SUCH_WORK);
        return;
    }
    if (it != m_mapWork.end()) {
        nFlag = it->second.nFlag;
        EndWork(it);
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CFileTransSvrManager::Delete(work id: %u)", pReq->m_nWorkId);
    m_timeLastTaskEnd = AgentNow();
    if ((nFlag & FLAG_NO_DELETE_REPLY) == 0) {
        SendFileSrcToServerDeleteOk();
    }
}

void CFileTransSvrManager::SetNowRequest(const CFileSvrReqDelete& req)
{
    m_nNowWorkId = req.m_nWorkId;
    m_nNowAppend = req.m_nAppend;
    m_nNowRouteSrcServerIp = req.m_nRouteSrcServerIp;
    m_nNowRouteSrcServerId = req.m_nRouteSrcServerId;
}

// The listener's keep time counts from the end of the last work.
void CFileTransSvrManager::EndWork(WorkMap::iterator it)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const uint32_t nWorkId = it->second.nWorkId;
    it->second.pGate->Shut();
    CloseConnect(it->second.nConnectId);
    m_mapWork.erase(it);
    if (m_mapWork.empty() && m_tServerLastRunning != 0) {
        m_tServerLastRunning = AgentNow();
    }
    for (CFileReadThread* pThread : m_vecFileReadThread) {
        pThread->AddReq(new CFileReadThreadReqForgetWork(nWorkId));
    }
}

void CFileTransSvrManager::NetCallback(CFileSvrReqNetCallback* pReq)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (pReq->m_nType == tovr_lib::TOVR_CONNECT_NEW_CLIENT) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                      "CFileTransSvrManager::NetCallback(new file client connect, connect id: %u, fd: %d, client ip: "
                      "%s, port: %hu)",
                      pReq->m_nConnectId, pReq->m_nSockFd, pReq->m_strPeerIp.c_str(), pReq->m_nPeerPort);
        PeerConnect& peer = m_mapConnectIdThreadId[pReq->m_nConnectId];
        peer.nThreadIndex = m_nNowFileReadThread;
        peer.strIp = pReq->m_strPeerIp;
        peer.nPort = pReq->m_nPeerPort;
        if (++m_nNowFileReadThread >= m_vecFileReadThread.size()) {
            m_nNowFileReadThread = 0;
        }
    } else if (pReq->m_nType == tovr_lib::TOVR_CONNECT_CLOSE) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                      "CFileTransSvrManager::NetCallback(client disconnect, connect id: %u, fd: %d)",
                      pReq->m_nConnectId, pReq->m_nSockFd);
        auto it = m_mapConnectIdThreadId.find(pReq->m_nConnectId);
        if (it != m_mapConnectIdThreadId.end()) {
            ForgetPeer(it);
        }
    }
}

void CFileTransSvrManager::CloseConnect(uint32_t nConnectId)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (nConnectId == 0) {
        return;
    }
    m_networkServer.CloseClient(nConnectId);
    auto it = m_mapConnectIdThreadId.find(nConnectId);
    if (it != m_mapConnectIdThreadId.end()) {
        ForgetPeer(it);
    }
}

CFileTransSvrManager::PeerMap::iterator CFileTransSvrManager::ForgetPeer(PeerMap::iterator it)
{
    m_vecFileReadThread[it->second.nThreadIndex]->AddReq(new CFileReadThreadReqForget(it->first));
    return m_mapConnectIdThreadId.erase(it);
}

bool CFileTransSvrManager::DealFileClientReq(const char* pData, uint32_t nSize, uint32_t nConnectId)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    auto itPeer = m_mapConnectIdThreadId.find(nConnectId);
    if (itPeer == m_mapConnectIdThreadId.end()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CFileTransSvrManager::DealFileClientReq(can not find connect id: %u, receive data size: %u, we "
                      "close connect)",
                      nConnectId, nSize);
        m_networkServer.CloseClient(nConnectId);
        return false;
    }
    QuvPacket packet;
    size_t nUsed = 0;
    if (tovr_lib::ParseFromBuffer(packet, nUsed, pData, nSize) != 0 || packet.body == nullptr) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransSvrManager::DealFileClientReq(parse from buffer is error, we close connect, connect "
                      "id: %u, receive data size: %u)",
                      nConnectId, nSize);
        CloseConnect(nConnectId);
        return false;
    }
    PeerConnect& peer = itPeer->second;
    m_nNowAppend = packet.append;
    Quv& body = *packet.body;
    if (body.choiceId == Quv::reqWorkFileAgentGetCid) {
        const ReqWorkFileAgentGet& req = *body.reqWorkFileAgentGet;
        const uint32_t nWorkId = U32(req.srcWorkId);
        if (UpdateClientInfo(nWorkId, U32(req.dstWorkId), nConnectId) != 0) {
            return false;
        }
        ConfirmPeer(peer, nConnectId);
        const FileTransSvr& work = m_mapWork[nWorkId];
        auto* pRead = new CFileReadThreadReqRead;
        pRead->m_nSrcWorkId = nWorkId;
        pRead->m_nDstWorkId = U32(req.dstWorkId);
        pRead->m_strSrcFile = work.strSrcFile;
        pRead->m_identity = work.identity;
        pRead->m_pGate = work.pGate;
        pRead->m_nBeginPosHigh = U32(req.beginPosHigh);
        pRead->m_nBeginPosLow = U32(req.beginPosLow);
        pRead->m_nGetSize = req.getSize;
        pRead->m_nGetNum = req.getNum;
        pRead->m_nNowAppend = m_nNowAppend;
        pRead->m_nNowConnectId = nConnectId;
        pRead->m_nPacketSize = nSize;
        m_vecFileReadThread[peer.nThreadIndex]->AddReq(pRead);
        return true;
    }
    if (body.choiceId == Quv::reqWorkFileAgentHeartbeatCid) {
        const ReqWorkFileAgentHeartbeat& req = *body.reqWorkFileAgentHeartbeat;
        if (UpdateClientInfo(U32(req.srcWorkId), U32(req.dstWorkId), nConnectId) == 0) {
            ConfirmPeer(peer, nConnectId);
        }
    } else {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::DealFileClientReq(we recevie a data, but we don't know it, the choiceid: %d, "
                      "connect id: %u)",
                      static_cast<int>(body.choiceId), nConnectId);
        tovr_lib::LogAsnObj(tovr_lib::LOG_LEVEL_OBJDBG, packet);
    }
    return false;
}

// A peer that asked for a live work is no longer closed as an idle stranger.
void CFileTransSvrManager::ConfirmPeer(PeerConnect& peer, uint32_t nConnectId)
{
    if (!peer.bConfirmed) {
        peer.bConfirmed = true;
        m_networkServer.ConfirmConnect(nConnectId);
    }
}

// A request for an unknown work, or from another address than the work's
// destination, closes the connection: a peer may fetch only what was
// registered for it. 0 or -1.
int CFileTransSvrManager::UpdateClientInfo(uint32_t nWorkId, uint32_t nDstWorkId, uint32_t nConnectId)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    WorkMap::iterator it = m_mapWork.find(nWorkId);
    if (it == m_mapWork.end()) {
        tovr_lib::Log(
            tovr_lib::LOG_LEVEL_WARNING,
            "CFileTransSvrManager::UpdateClientInfo(can not find src work id, work id: %u, connect id: %u, we "
            "close it)",
            nWorkId, nConnectId);
        CloseConnect(nConnectId);
        return -1;
    }
    FileTransSvr& work = it->second;
    const std::string& strPeerIp = m_mapConnectIdThreadId[nConnectId].strIp;
    if (!work.strDstIp.empty() && strPeerIp != work.strDstIp) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransSvrManager::UpdateClientInfo(the peer is not the destination of the work, we close "
                      "it, work id: %u, connect id: %u, peer ip: %s, dst ip: %s)",
                      nWorkId, nConnectId, strPeerIp.c_str(), work.strDstIp.c_str());
        CloseConnect(nConnectId);
        return -1;
    }
    work.nLastGetTime = AgentNow();
    work.nDstWorkId = nDstWorkId;
    work.nConnectId = nConnectId;
    if (work.nFlag & FLAG_TRANSIT_CACHE) {
        g_fileTransCache.UpdateCacheAccessTime(work.strCacheId);
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CFileTransSvrManager::UpdateClientInfo(work id: %u, dst work id: %u, connect id: %u)", nWorkId,
                  nDstWorkId, nConnectId);
    return 0;
}

// Works the destination stopped asking for go at once. A work never asked
// for stays while another work of the same file and destination is being
// asked for, and goes with it.
void CFileTransSvrManager::DealAutoDelete(time_t now)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    std::vector<uint32_t> vecNeverAsked;
    for (WorkMap::iterator it = m_mapWork.begin(); it != m_mapWork.end();) {
        FileTransSvr& work = it->second;
        if (work.nLastGetTime > now) {
            work.nLastGetTime = now;
        }
        if (now - work.nLastGetTime < m_nNotGetKeepSecondBeforeAutoDelete) {
            ++it;
        } else if (work.nLastGetTime != work.nBeginTime) {
            m_timeLastTaskEnd = now;
            AutoDeleteWork(it++);
        } else {
            vecNeverAsked.push_back(work.nWorkId);
            ++it;
        }
    }
    if (vecNeverAsked.empty()) {
        return;
    }
    std::set<std::string> setAskedKeys;
    for (const auto& entry : m_mapWork) {
        if (entry.second.nLastGetTime != entry.second.nBeginTime) {
            setAskedKeys.insert(entry.second.strSrcFile + entry.second.strDstIp);
        }
    }
    for (uint32_t nWorkId : vecNeverAsked) {
        WorkMap::iterator it = m_mapWork.find(nWorkId);
        if (setAskedKeys.count(it->second.strSrcFile + it->second.strDstIp) == 0) {
            AutoDeleteWork(it);
        }
    }
}

void CFileTransSvrManager::AutoDeleteWork(WorkMap::iterator it)
{
    const FileTransSvr& work = it->second;
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileTransSvrManager::DealAutoDelete(auto delete work, it not get data in very many time, work id: "
                  "%u, begin time: %s, last get data time: %s)",
                  work.nWorkId, tovr_lib::ConvertUnixTimeToStr(work.nBeginTime).c_str(),
                  tovr_lib::ConvertUnixTimeToStr(work.nLastGetTime).c_str());
    EndWork(it);
}

// The earliest time a work stops being kept without requests. Works kept
// past it (never asked for, while another of their file and destination is)
// are left out: a request or the end of that other work brings the pass back.
time_t CFileTransSvrManager::NextAutoDeleteDue(time_t now) const
{
    time_t due = TIME_NEVER;
    for (const auto& entry : m_mapWork) {
        const time_t workDue = entry.second.nLastGetTime + m_nNotGetKeepSecondBeforeAutoDelete;
        if (workDue > now) {
            due = std::min(due, workDue);
        }
    }
    return due;
}

void CFileTransSvrManager::SendToPeer(uint32_t nConnectId, const char* pData, uint32_t nLen)
{
    m_networkServer.PushToConnect(nConnectId, pData, nLen);
}

void CFileTransSvrManager::SendGatherToPeer(uint32_t nConnectId, std::unique_ptr<tovr_lib::CGatherPacket> pPacket)
{
    m_networkServer.PushGatherToConnect(nConnectId, std::move(pPacket));
}

CPeerSender::Room CFileTransSvrManager::RoomFor(uint32_t nConnectId)
{
    if (m_networkServer.IsConnectSendFull(nConnectId)) {
        return Room::PEER_FULL;
    }
    return m_networkServer.IsSendQueueTotalFull() ? Room::BUDGET_FULL : Room::ROOM;
}

void CFileTransSvrManager::RequestDone(uint32_t nConnectId, uint32_t nSize)
{
    m_networkServer.ReleaseReceived(nConnectId, nSize);
}

// The listener's thread (or a read thread): the read threads do not know
// which of them serves the connection, and waking all costs four event
// writes per peer that drained.
void CFileTransSvrManager::OnPeerSendRoom(uint32_t /*nConnectId*/, void* pManager)
{
    static_cast<CFileTransSvrManager*>(pManager)->WakeReadThreads();
}

void CFileTransSvrManager::WakeReadThreads()
{
    for (CFileReadThread* pThread : m_vecFileReadThread) {
        pThread->Wake();
    }
}
