// CFileWriteThread: the thread loop, creates, connections, set-action,
// query, delete, the end of a work and the periodic pass.
#include "file_trans_client_write_thread.h"

#include <algorithm>
#include <cstdlib>

#include "agent_clock.h"
#include "agent_globals.h"
#include "file_trans_cache.h"
#include "file_trans_client_config.h"
#include "file_trans_client_dst_file.h"
#include "log.h"
#include "saturating.h"
#include "time_util.h"

using namespace file_client;
using namespace file_work;

namespace {
// The write thread's stack size in bytes (1 MiB).
const uint32_t THREAD_STACK_SIZE = 1048576;
const uint32_t ENCODE_BUF_INITIAL_SIZE = 1024;
// The longest the loop goes without a pass, in seconds; ReconnectWork also divides the reconnect
// time by it to count attempts in passes.
const int PERIODIC_PASS_SECOND = 5;

}  // namespace

// Every collaborator is held by reference and must outlive the thread; the part-file record is the
// one that every write thread adds to and removes from.
CFileWriteThread::CFileWriteThread(int nThreadId, tovr_lib::CDataBufferSTLDeque& sendDataBuffer,
                                   CWorkReporter& reporter, tovr_lib::CNetworkMultiClientTovr& networkMultiClient,
                                   IFileClientRegistry& parent, CBlockBudget& windowBudget, CPartFileRecord& partRecord)
    : tovr_lib::CThread(THREAD_STACK_SIZE),
      m_nThreadId(nThreadId),
      m_sendDataBuffer(sendDataBuffer),
      m_reporter(reporter),
      m_networkMultiClient(networkMultiClient),
      m_parent(parent),
      m_windowBudget(windowBudget),
      m_partRecord(partRecord),
      m_encoder("CFileWriteThread", ENCODE_BUF_INITIAL_SIZE, ENCODE_BUF_INITIAL_SIZE),
      m_nNowWorkId(0),
      m_nNowAppend(0),
      m_nNowRouteSrcServerIp(0),
      m_nNowRouteSrcServerId(0),
      m_nNowConnectId(0),
      m_lWorkAllCount(0),
      m_nWorkFailedCount(0),
      m_lAllGetSize(0),
      m_timeLastTaskEnd(0),
      m_passTimer(PERIODIC_PASS_SECOND)
{
    // Without its event the thread could never be woken for requests, so the process exits at
    // once.
    if (m_dataEventReq.Init() != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "m_dataEventReq.Init() == 0");
        QuvFastExit(1);
    }
}

CFileWriteThread::~CFileWriteThread()
{
    // Stop comes first so that the loop is told to end before the queued requests it never ran are
    // deleted here.
    Stop();
    tovr_lib::CAutoLock lock(m_lock);
    while (!m_deqReq.empty()) {
        delete m_deqReq.front();
        m_deqReq.pop();
    }
}

void CFileWriteThread::AddReq(CFileWriteReqBase* pReq)
{
    // Called from other threads: the request learns its thread before it is queued, received data
    // tagged 1 and control requests 0, and the event wakes Run.
    pReq->m_pWriteThread = this;
    tovr_lib::CAutoLock lock(m_lock);
    m_deqReq.push(pReq, pReq->GetType() == CFileWriteReqBase::TYPE_RECEIVE_DATA ? 1 : 0);
    m_dataEventReq.SetEvent();
    tovr_lib::Log(tovr_lib::LOG_LEVEL_LOWEST, "CFileWriteThread::AddReq(req deq size: %u, thread id: %d)",
                  static_cast<uint32_t>(m_deqReq.size()), m_nThreadId);
}

int CFileWriteThread::Stop()
{
    // The flag is cleared before the wake so that the woken loop sees it and leaves instead of
    // waiting again.
    m_nContinueRun = 0;
    Wake();
    return tovr_lib::CThread::Stop();
}

void CFileWriteThread::Run()
{
    m_passTimer.Reset(AgentNow());
    while (m_nContinueRun) {
        // The wait lasts only until the pass is due, so a thread with no requests still wakes for
        // time limits, re-gets and reconnects.
        const int64_t nWaitMs = m_passTimer.MilliSecondsLeft(AgentClock().NowMilliSecond());
        if (m_dataEventReq.WaitForSingleObject(static_cast<uint32_t>(nWaitMs)) > 0) {
            RunQueuedRequests();
            RetryWorksWaitingForRoom();
            if (!m_mapWork.empty()) {
                m_passTimer.Touch();
            }
        }
        if (m_passTimer.Due(AgentNow())) {
            DealReGetAndAutoDelete();
            m_passTimer.Expect(NextWorkDue());
        }
    }
    // On exit each remaining work loses its connection and has its part file discarded through the
    // part record, before the maps are cleared.
    for (auto& entry : m_mapWork) {
        CloseWorkConnect(entry.second);
        dst_file::Discard(entry.second, m_partRecord);
    }
    m_mapWorkMasterSlave.clear();
    m_mapWork.clear();
}

void CFileWriteThread::RunQueuedRequests()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // One request is taken under the lock and run outside it, so AddReq from other threads never
    // waits on a DoReq; the stop flag is checked between requests, leaving the rest to the
    // destructor.
    while (m_nContinueRun) {
        CFileWriteReqBase* pReq = nullptr;
        uint32_t nLeft = 0;
        {
            tovr_lib::CAutoLock lock(m_lock);
            if (m_deqReq.empty()) {
                return;
            }
            pReq = m_deqReq.front();
            m_deqReq.pop();
            // The event is cleared under the lock right after a pop, so an AddReq that follows
            // sets it again and its request is not missed.
            m_dataEventReq.ClearEvent();
            nLeft = static_cast<uint32_t>(m_deqReq.size());
        }
        tovr_lib::Log(tovr_lib::LOG_LEVEL_LOWEST, "CFileWriteThread::Run(req deq size: %u, thread id: %d)", nLeft,
                      m_nThreadId);
        pReq->DoReq();
        // Once dequeued the request belongs to this thread and is deleted right after it ran.
        delete pReq;
    }
}

// The budget had room given back: a waiting work asks again (only the first
// in line gets it).
void CFileWriteThread::RetryWorksWaitingForRoom()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    for (auto& entry : m_mapWork) {
        FileTransClient& work = entry.second;
        // Only a running work with a live connection may ask; the others start from their connect
        // event or the pass.
        if (work.bWaitingForRoom && work.bConnectionUp && work.nStatus == STATUS_RUNNING) {
            ReqFileAgentGet(work);
        }
    }
}

FileTransClient* CFileWriteThread::FindWork(uint32_t nWorkId)
{
    auto it = m_mapWork.find(nWorkId);
    return it == m_mapWork.end() ? nullptr : &it->second;
}

FileTransClient* CFileWriteThread::FindWorkByConnect(uint32_t nConnectId)
{
    // Id 0 means no connection and must never match a work whose id was cleared; otherwise a
    // linear search over the thread's works.
    if (nConnectId == 0) {
        return nullptr;
    }
    for (auto& entry : m_mapWork) {
        if (entry.second.nConnectId == nConnectId) {
            return &entry.second;
        }
    }
    return nullptr;
}

CFileWriteThread::WorkList* CFileWriteThread::MasterSlaveList(const FileTransClient& work)
{
    // A work without a cache id (a common transfer) belongs to no master/slave list.
    if (work.strCacheId.empty()) {
        return nullptr;
    }
    auto it = m_mapWorkMasterSlave.find(work.strCacheId);
    return it == m_mapWorkMasterSlave.end() ? nullptr : &it->second;
}

void CFileWriteThread::SetReplyContext(const FileTransClient& work)
{
    // The m_nNow* fields name the work and route that the following Send* replies go to, so they
    // are set before each reply.
    m_nNowWorkId = work.nWorkId;
    m_nNowAppend = work.nAppend;
    m_nNowRouteSrcServerIp = work.nRouteSrcServerIp;
    m_nNowRouteSrcServerId = work.nRouteSrcServerId;
}

void CFileWriteThread::SetReplyContext(const FileWorkRequestContext& ctx)
{
    m_nNowWorkId = ctx.nWorkId;
    m_nNowAppend = ctx.nAppend;
    m_nNowRouteSrcServerIp = ctx.nRouteSrcServerIp;
    m_nNowRouteSrcServerId = ctx.nRouteSrcServerId;
}

// ---- creates ----

// The new work's record: the request's fields, the configured window, begun now.
FileTransClient& CFileWriteThread::AddWork(const FileTransClient& req, uint32_t nStatus)
{
    // operator[] makes the entry and the whole request is copied over it; the window counts come
    // from the configuration, not from the request.
    FileTransClient& work = m_mapWork[req.nWorkId];
    work = req;
    work.nStatus = nStatus;
    work.nNowAllGetNum = g_nGetNumPerReq;
    work.nNowInGetNum = work.nNowAllGetNum;
    work.nNowGetSize = g_nGetSizePerReq;
    work.nBeginTime = AgentNow();
    work.nEndTime = work.nBeginTime;
    return work;
}

// A plain create: no reply is sent yet; OnConnectOk sends the create ok on the first connect, and
// a connect that fails at once is answered RET_NO_SRC_REACHABLE through DealConnectFailedWork.
void CFileWriteThread::CreateTransClient(const FileTransClient& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    ++m_lWorkAllCount;
    FileTransClient& work = AddWork(req, STATUS_CREATED);
    SetReplyContext(work);
    work.bIsFirstMaster = true;
    work.nTransType = TRANS_COMMON;
    int nRet = ConnectToFileServerAsync(work);
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::CreateTransClient(async connect the file svr is failed immediately, ret: "
                      "%d, work id: %u, now use server ip: %s, port: %hu, append: %d)",
                      nRet, work.nWorkId, work.NowServerIp().c_str(), work.nSrcServerPort, work.nAppend);
        DealConnectFailedWork(work);
        return;
    }
    if (!work.IsQuiet()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CFileWriteThread::CreateTransClient(async connecting the file svr, work id: %u, now use "
                      "server ip: %s, port: %hu, append: %d, connect id: %u)",
                      work.nWorkId, work.NowServerIp().c_str(), work.nSrcServerPort, work.nAppend, work.nConnectId);
    }
}

void CFileWriteThread::CreateTransClient2(const FileTransClient& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    ++m_lWorkAllCount;
    // The reply context comes from the request because the cache-complete answer below goes out
    // with no work record.
    m_nNowWorkId = req.nWorkId;
    m_nNowAppend = req.nAppend;
    m_nNowRouteSrcServerIp = req.nRouteSrcServerIp;
    m_nNowRouteSrcServerId = req.nRouteSrcServerId;
    std::string strCacheId;
    bool bComplete = false;
    uint32_t nThreadId = 0;
    // Only a cache entry that exists and is complete ends the create here; nThreadId is not used.
    if (g_fileTransCache.GetFromCache(strCacheId, bComplete, nThreadId, req.strDstPath) && bComplete) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                      "CFileWriteThread::CreateTransClient2(file in cache and completed, work id: %u)", req.nWorkId);
        // The manager forgets the id before the reply, so a create that follows finds it free.
        m_parent.DeleteWorkId(req.nWorkId);
        SendFileDstToServerCreateFailed(RET_CACHE_COMPLETE);
        return;
    }
    FileTransClient& work = AddWork(req, STATUS_RUNNING);
    work.bIsFirstMaster = false;
    WorkList& list = m_mapWorkMasterSlave[work.strCacheId];
    list.push_back(&work);
    // Example: a second create for one cache id makes a list of two; the new work becomes slave,
    // never connects, and replies now only when the master is already connected (otherwise
    // OnConnectOk replies for it).
    if (list.size() > 1) {
        FileTransClient& master = *list.front();
        work.nTransType = TRANS_SLAVE;
        if (!work.IsQuiet()) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                          "CFileWriteThread::CreateTransClient2(is slave, work id: %u, src work id: %u, now use "
                          "server ip: %s, port: %hu, append: %d, master work id: %u, connect id: %u)",
                          work.nWorkId, work.nSrcWorkId, work.NowServerIp().c_str(), work.nSrcServerPort, work.nAppend,
                          master.nWorkId, master.nConnectId);
        }
        if (master.bConnectOk) {
            SendFileDstToServerCreateFailed(RET_IN_TRANSIT_DOWNLOAD);
        }
        return;
    }
    work.nTransType = TRANS_MASTER;
    work.bIsFirstMaster = true;
    // Marked downloading before the connect; DealConnectFailedWork, HandOverMaster and FinishWork
    // clear it again when the download ends.
    g_fileTransCache.SetDownloading(work.strCacheId, true);
    int nRet = ConnectToFileServerAsync(work);
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::CreateTransClient2(async connect the file svr is failed immediately, ret: "
                      "%d, work id: %u, now use server ip: %s, port: %hu, append: %d)",
                      nRet, work.nWorkId, work.NowServerIp().c_str(), work.nSrcServerPort, work.nAppend);
        DealConnectFailedWork(work);
        return;
    }
    if (!work.IsQuiet()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CFileWriteThread::CreateTransClient2(is master, async connecting the file svr, work id: %u, "
                      "src work id: %u, now use server ip: %s, port: %hu, append: %d, connect id: %u)",
                      work.nWorkId, work.nSrcWorkId, work.NowServerIp().c_str(), work.nSrcServerPort, work.nAppend,
                      work.nConnectId);
    }
}

// ---- connections ----

// Tries the work's addresses from the current one on; the manager maps the
// id that opens before the engine's event for it can be looked up.
int CFileWriteThread::ConnectToFileServerAsync(FileTransClient& work)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    uint32_t nOpenedId = 0;
    // Addresses that fail at once are skipped until one starts or the last is tried, leaving
    // nNowUseServerIp on it; e.g. with three addresses where the first refuses immediately, the
    // connect starts on index 1.
    const int nRet = m_parent.ConnectAndMap(work.nWorkId, [&](uint32_t& nConnectId) {
        int nConnectRet = -1;
        while (work.nNowUseServerIp < work.vecSrcServerIp.size()) {
            nConnectRet = m_networkMultiClient.ConnectToServerAsync(
                nConnectId, work.vecSrcServerIp[work.nNowUseServerIp], work.nSrcServerPort,
                tovr_lib::SecondsToMilliSeconds(g_nClientConnectSvrTimeoutSecond));
            if (nConnectRet == 0 || work.nNowUseServerIp + 1 >= work.vecSrcServerIp.size()) {
                break;
            }
            ++work.nNowUseServerIp;
        }
        nOpenedId = nConnectId;
        return nConnectRet;
    });
    // Only on success is the new id taken and the asked-for state reset, since nothing asked on an
    // earlier connection will arrive on this one.
    if (nRet == 0) {
        work.nConnectId = nOpenedId;
        work.bConnectionUp = false;
        work.ForgetAsked();
    }
    return nRet;
}

// The blocks asked for on the connection are lost with it: their room in
// the budget goes back.
void CFileWriteThread::CloseWorkConnect(FileTransClient& work)
{
    if (work.nConnectId != 0) {
        m_networkMultiClient.CloseClient(work.nConnectId);
        // The id is cleared so that events still coming for the closed connection match no work in
        // FindWorkByConnect.
        work.nConnectId = 0;
    }
    work.bConnectionUp = false;
    block_pipeline::ReleaseWindow(work, m_windowBudget);
}

void CFileWriteThread::NetConnectCallback(uint32_t nConnectId, tovr_lib::TOVR_NET_CALLBACK_TYPE nType)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    FileTransClient* pWork = FindWorkByConnect(nConnectId);
    // Events for a connection no work holds any more are dropped.
    if (pWork == nullptr) {
        return;
    }
    FileTransClient& work = *pWork;
    SetReplyContext(work);
    switch (nType) {
    case tovr_lib::TOVR_CONNECT_OK:
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CFileWriteThread::NetConnectCallback(async connect the file svr is sucess, work id: %u, "
                      "append: %d, connect id: %u)",
                      work.nWorkId, work.nAppend, nConnectId);
        OnConnectOk(work);
        break;
    case tovr_lib::TOVR_CONNECT_CLOSE:
        tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                      "CFileWriteThread::NetConnectCallback(the connect is closed, work id: %u, append: %d, connect "
                      "id: %u)",
                      work.nWorkId, work.nAppend, nConnectId);
        // The work stays running with connect id 0, which the next pass treats as a reconnect; the
        // request times are cleared so that no re-get is counted meanwhile.
        work.nConnectId = 0;
        work.bConnectionUp = false;
        work.nLastReqTime = 0;
        work.nLastRspTime = 0;
        block_pipeline::ConnectionClosed(work, m_windowBudget);
        break;
    case tovr_lib::TOVR_CONNECT_FAILED:
        OnConnectFailed(work, nConnectId);
        break;
    default:
        break;
    }
}

void CFileWriteThread::OnConnectOk(FileTransClient& work)
{
    work.bConnectionUp = true;
    // A reconnect resumes asking (never for a slave, only when running); past this point
    // bConnectOk was false, so it is the work's first successful connect.
    if (work.IsReconnect()) {
        if (work.nTransType != TRANS_SLAVE && work.nStatus == STATUS_RUNNING) {
            work.ClearStat();
            ReqFileAgentGet(work);
        }
        return;
    }
    const bool bFirstConnect = !work.bConnectOk;
    work.bConnectOk = true;
    // A common work sends its create ok, then starts if a set-action already made it running.
    if (work.nTransType == TRANS_COMMON) {
        if (bFirstConnect) {
            SendFileDstToServerCreateOk();
        }
        // A set-action that came before the connection starts the transfer now.
        if (work.nStatus == STATUS_RUNNING) {
            ReqFileAgentGet(work);
        }
        return;
    }
    if (work.nTransType != TRANS_MASTER) {
        return;
    }
    // A first master answers its own create and every slave's with RET_IN_TRANSIT_DOWNLOAD; an
    // heir from HandOverMaster has bIsFirstMaster false, so it repeats no reply and only starts
    // asking.
    if (work.bIsFirstMaster && bFirstConnect) {
        SendFileDstToServerCreateFailed(RET_IN_TRANSIT_DOWNLOAD);
        WorkList* pList = MasterSlaveList(work);
        if (pList != nullptr) {
            for (FileTransClient* pSlave : *pList) {
                if (pSlave != &work) {
                    SetReplyContext(*pSlave);
                    SendFileDstToServerCreateFailed(RET_IN_TRANSIT_DOWNLOAD);
                }
            }
        }
        // The context goes back to the master after the slaves' replies, since what follows
        // concerns it.
        SetReplyContext(work);
    }
    ReqFileAgentGet(work);
}

void CFileWriteThread::OnConnectFailed(FileTransClient& work, uint32_t nConnectId)
{
    // The address is kept before a retry can move nNowUseServerIp on, so the logs name the one
    // that failed.
    const std::string strFailedIp = work.NowServerIp();
    work.nConnectId = 0;
    work.bConnectionUp = false;
    // A failed reconnect only logs: the work keeps connect id 0 and the pass tries again, counting
    // attempts.
    if (work.IsReconnect()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::NetConnectCallback(async connect the file svr is failed, work id: %u, "
                      "failed server ip: %s, port: %hu, append: %d, connect id: %u)",
                      work.nWorkId, strFailedIp.c_str(), work.nSrcServerPort, work.nAppend, nConnectId);
        return;
    }
    bool bGiveUp = false;
    if (work.nNowUseServerIp + 1 < work.vecSrcServerIp.size()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                      "CFileWriteThread::NetConnectCallback(async connect the file svr is failed, we will retry the "
                      "next file svr ip, work id: %u, failed server ip: %s, port: %hu, append: %d, connect id: %u)",
                      work.nWorkId, strFailedIp.c_str(), work.nSrcServerPort, work.nAppend, nConnectId);
        ++work.nNowUseServerIp;
        int nRet = ConnectToFileServerAsync(work);
        if (nRet != 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CFileWriteThread::NetConnectCallback(async connect the file svr is failed immediately, "
                          "ret: %d, work id: %u, now use server ip: %s, port: %hu, append: %d, connect id: %u)",
                          nRet, work.nWorkId, work.NowServerIp().c_str(), work.nSrcServerPort, work.nAppend,
                          nConnectId);
            bGiveUp = true;
        } else {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                          "CFileWriteThread::NetConnectCallback(async connecting the file svr, work id: %u, now use "
                          "server ip: %s, port: %hu, append: %d, connect id: %u)",
                          work.nWorkId, work.NowServerIp().c_str(), work.nSrcServerPort, work.nAppend, work.nConnectId);
        }
    } else {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::NetConnectCallback(async connect the file svr is failed, this is the last "
                      "file svr ip, work id: %u, failed server ip: %s, port: %hu, append: %d, connect id: %u)",
                      work.nWorkId, strFailedIp.c_str(), work.nSrcServerPort, work.nAppend, nConnectId);
        bGiveUp = true;
    }
    if (!bGiveUp) {
        return;
    }
    // A first master or common work was never answered and is dropped; any other, such as an heir,
    // ends as a finished work with the code.
    if (work.bIsFirstMaster) {
        DealConnectFailedWork(work);
    } else {
        FinishWork(work, RET_NO_SRC_REACHABLE);
    }
}

// A work whose first connection could not be made was never answered: it
// (and, for a master, every slave) gets create reply 317 and is forgotten.
// The transit-cache entry stays for a later create or its expiry.
void CFileWriteThread::DealConnectFailedWork(FileTransClient& work)
{
    const uint32_t nWorkId = work.nWorkId;
    const bool bMaster = work.nTransType == TRANS_MASTER;
    const std::string strCacheId = work.strCacheId;
    // Ids are gathered first and the list erased before the loop, because erasing each work below
    // would leave the list's pointers dangling.
    std::vector<uint32_t> vecWorkIds{nWorkId};
    if (bMaster) {
        WorkList* pList = MasterSlaveList(work);
        // With no list the loop runs over an empty one.
        for (FileTransClient* pSlave : pList != nullptr ? *pList : WorkList()) {
            if (pSlave->nWorkId != nWorkId) {
                vecWorkIds.push_back(pSlave->nWorkId);
            }
        }
        m_mapWorkMasterSlave.erase(strCacheId);
        g_fileTransCache.SetDownloading(strCacheId, false);
    }
    for (uint32_t nId : vecWorkIds) {
        FileTransClient* pWork = FindWork(nId);
        if (pWork == nullptr) {
            continue;
        }
        SetReplyContext(*pWork);
        CloseWorkConnect(*pWork);
        dst_file::Close(*pWork);
        m_mapWork.erase(nId);
        m_parent.DeleteWorkId(nId);
        // Each reply goes out after the work and its id are forgotten, with the context set for
        // that work.
        SendFileDstToServerCreateFailed(RET_NO_SRC_REACHABLE);
    }
}

// ---- set-action, query, delete ----

// The work a set-action, query or delete names, with the reply context
// set; null when it is unknown (logged under pszWho, answered 300 by
// sendFailed).
FileTransClient* CFileWriteThread::WorkOfRequest(const FileWorkRequestContext& ctx, const char* pszWho,
                                                 void (CFileWriteThread::*sendFailed)(int))
{
    // The context is set before the lookup so that even the failure reply reaches the requester;
    // sendFailed lets each caller choose its own failure reply.
    SetReplyContext(ctx);
    FileTransClient* pWork = FindWork(ctx.nWorkId);
    if (pWork == nullptr) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::%s(work id is not exist, work id: %u, thread id: %d)", pszWho, ctx.nWorkId,
                      m_nThreadId);
        (this->*sendFailed)(RET_NO_SUCH_WORK);
    }
    return pWork;
}

void CFileWriteThread::SetActionWork(const FileWorkRequestContext& ctx)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    FileTransClient* pWork = WorkOfRequest(ctx, "SetActionWork", &CFileWriteThread::SendFileDstToServerSetActionFailed);
    if (pWork == nullptr) {
        return;
    }
    FileTransClient& work = *pWork;
    // The ok reply comes even for a work already running, so a repeated set-action is answered but
    // starts nothing.
    if ((work.nFlag & FLAG_NO_START_REPLY) == 0) {
        SendFileDstToServerSetActionOk();
    }
    if (work.nStatus != STATUS_CREATED) {
        return;
    }
    work.nStatus = STATUS_RUNNING;
    // The set-action's append replaces the one from the create.
    work.nAppend = ctx.nAppend;
    StartRunningWork(work);
}

// Blocks are asked for once the connection is up; a work still connecting
// starts from its connect event.
void CFileWriteThread::StartRunningWork(FileTransClient& work)
{
    // Nothing is asked before TOVR_CONNECT_OK; OnConnectOk then asks for a running work.
    if (work.bConnectionUp) {
        ReqFileAgentGet(work);
    }
}

void CFileWriteThread::QueryWork(const FileWorkRequestContext& ctx)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    FileTransClient* pWork = WorkOfRequest(ctx, "QueryWork", &CFileWriteThread::SendFileDstToServerQueryFailed);
    if (pWork == nullptr) {
        return;
    }
    pWork->nAppend = ctx.nAppend;
    // A running slave reports the master's progress, copied into its own record at the moment of
    // the query.
    if (pWork->nTransType == TRANS_SLAVE && pWork->nStatus == STATUS_RUNNING) {
        WorkList* pList = MasterSlaveList(*pWork);
        if (pList != nullptr && !pList->empty()) {
            pWork->CopyProgressFrom(*pList->front());
        }
    }
    SendFileDstToServerQueryOk(*pWork);
}

void CFileWriteThread::DeleteWork(const FileWorkRequestContext& ctx)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    SetReplyContext(ctx);
    FileTransClient* pWork = FindWork(ctx.nWorkId);
    if (pWork == nullptr) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::DeleteWork(work id is not exist, work id: %u, append: %d, thread id: %d)",
                      ctx.nWorkId, ctx.nAppend, m_nThreadId);
        SendFileDstToServerDeleteFailed(RET_NO_SUCH_WORK);
        return;
    }
    FileTransClient& work = *pWork;
    // Read before CloseWorkConnect clears it, for the hand-over's log.
    const uint32_t nConnectId = work.nConnectId;
    CloseWorkConnect(work);
    // A master hands over before Discard runs, so the heir, not the master, holds the part file by
    // then; a slave only leaves the list.
    if (work.nTransType == TRANS_MASTER) {
        HandOverMaster(work, nConnectId);
    } else if (work.nTransType == TRANS_SLAVE) {
        WorkList* pList = MasterSlaveList(work);
        if (pList != nullptr) {
            pList->remove(&work);
        }
    }
    dst_file::Discard(work, m_partRecord);
    // The flag is copied because the work's record is gone after the erase.
    const uint32_t nFlag = work.nFlag;
    m_mapWork.erase(ctx.nWorkId);
    // The manager forgets the work before the server hears of it, so that a
    // create that follows the reply finds room and the id free.
    m_parent.DeleteWorkId(ctx.nWorkId);
    m_timeLastTaskEnd = AgentNow();
    // Set again so the delete reply goes to this request whatever the calls above replied.
    SetReplyContext(ctx);
    if ((nFlag & FLAG_NO_DELETE_REPLY) == 0) {
        SendFileDstToServerDeleteOk();
    }
}

// The deleted master's first slave takes over its progress, its part file
// and the download, but only when it fetches the same source file: its own
// source would otherwise be spliced onto the master's bytes. Without a
// slave the download ends with the master (its part file goes).
void CFileWriteThread::HandOverMaster(FileTransClient& master, uint32_t nOldConnectId)
{
    WorkList* pList = MasterSlaveList(master);
    if (pList == nullptr) {
        return;
    }
    pList->remove(&master);
    // The master was alone: the cache entry stops downloading, and the master's own Discard then
    // takes the part file.
    if (pList->empty()) {
        m_mapWorkMasterSlave.erase(master.strCacheId);
        g_fileTransCache.SetDownloading(master.strCacheId, false);
        return;
    }
    FileTransClient& heir = *pList->front();
    // Progress comes first, then the part file, so the heir carries on at the master's nNowPos in
    // the same file.
    heir.CopyProgressFrom(master);
    heir.nTransType = TRANS_MASTER;
    // A zero retry count (with bConnectOk still false) makes the heir's connect count as a first
    // connect, not a reconnect.
    heir.nRetryConnectCount = 0;
    heir.TakePartFileFrom(master);
    // Checked after the take-over so that FinishWork on the heir, now a master, discards the part
    // file it owns and finishes the remaining slaves too.
    if (!heir.SameSourceAs(master)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::DeleteWork(the slave become master, but its source file differs, work id: "
                      "%u, src file: %s, master src file: %s)",
                      heir.nWorkId, heir.strSrcFile.c_str(), master.strSrcFile.c_str());
        FinishWork(heir, RET_SRC_CHANGED);
        return;
    }
    int nRet = ConnectToFileServerAsync(heir);
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::DeleteWork(the slave become master, async connect the file svr is failed "
                      "immediately, ret: %d, work id: %u)",
                      nRet, heir.nWorkId);
        FinishWork(heir, RET_NO_SRC_REACHABLE);
        return;
    }
    if (!master.IsQuiet()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CFileWriteThread::DeleteWork(the slave become master, async connecting the file svr, work id: "
                      "%u, connect id: %u)",
                      master.nWorkId, nOldConnectId);
    }
}

// ---- the end of a work ----

// A work that fails removes its part file; the destination name keeps
// what stood there.
void CFileWriteThread::FinishWork(FileTransClient& work, int nCode)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // The work stays in m_mapWork as finished so the pass can repeat its result until the keep
    // time ends.
    CloseWorkConnect(work);
    dst_file::Discard(work, m_partRecord);
    work.nEndTime = AgentNow();
    work.nErrno = nCode;
    work.nStatus = STATUS_FINISHED;
    const bool bMaster = work.nTransType == TRANS_MASTER;
    const std::string strCacheId = work.strCacheId;
    // The cache knows how the download ended before the server hears of it:
    // a create that follows the report finds the file complete.
    if (bMaster && nCode == 0) {
        g_fileTransCache.SetCacheFileFinish(strCacheId, work.nNowPos);
    } else if (bMaster) {
        g_fileTransCache.SetDownloading(strCacheId, false);
    }
    SendFileDstToServerQueryOk(work);
    // Only a non-zero code counts as a failed work.
    if (nCode != 0) {
        ++m_nWorkFailedCount;
    }
    if (!bMaster) {
        return;
    }
    // Made common before its slaves are finished, and each slave is made common too, so the
    // recursive FinishWork calls stop after their own report.
    work.nTransType = TRANS_COMMON;
    WorkList* pList = MasterSlaveList(work);
    if (pList != nullptr) {
        // Copied because the list is erased before its slaves are walked.
        WorkList slaves = *pList;
        m_mapWorkMasterSlave.erase(strCacheId);
        for (FileTransClient* pSlave : slaves) {
            if (pSlave == &work) {
                continue;
            }
            pSlave->CopyProgressFrom(work);
            pSlave->nTransType = TRANS_COMMON;
            FinishWork(*pSlave, nCode);
        }
    }
}

void CFileWriteThread::ForgetWork(uint32_t nWorkId)
{
    // The manager forgets the id too, so it can be used again.
    m_mapWork.erase(nWorkId);
    m_parent.DeleteWorkId(nWorkId);
    m_timeLastTaskEnd = AgentNow();
}

// ---- the periodic pass ----

void CFileWriteThread::DealReGetAndAutoDelete()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const time_t now = AgentNow();
    std::vector<uint32_t> vecForget;
    for (auto& entry : m_mapWork) {
        FileTransClient& work = entry.second;
        // A clock set back leaves times in the future; they are clamped to now so the differences
        // below never go negative, e.g. nBeginTime 1000 at now 900 becomes 900.
        for (time_t* pTime : {&work.nStatBeginTime, &work.nLastReqTime, &work.nLastRspTime, &work.nBeginTime,
                              &work.nEndTime, &work.tLastKeepAlive}) {
            if (*pTime > now) {
                *pTime = now;
            }
        }
        if (work.nStatus == STATUS_FINISHED) {
            if (DealFinishedWork(work, now)) {
                vecForget.push_back(work.nWorkId);
            }
        } else if (work.nStatus == STATUS_CREATED) {
            // A work never set running is forgotten after the keep time without a reply.
            if (now - work.nBeginTime >= g_nClientNotBeginKeepSecondBeforeAutoDelete) {
                tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                              "CFileWriteThread::DealReGetAndAutoDelete(auto delete not begin task, work id: %u, "
                              "begin time: %u)",
                              work.nWorkId, static_cast<uint32_t>(work.nBeginTime));
                CloseWorkConnect(work);
                dst_file::Close(work);
                vecForget.push_back(work.nWorkId);
            }
        } else {
            DealRunningWork(work, now);
        }
    }
    // Works are forgotten after the walk, so no entry is erased while the loop stands on it.
    for (uint32_t nWorkId : vecForget) {
        ForgetWork(nWorkId);
    }
}

// The earliest time the pass may find one of the works due: a result to
// repeat or forget, a work never begun to forget, a running work's time
// limit, re-get or reconnect. TIME_NEVER without works.
time_t CFileWriteThread::NextWorkDue() const
{
    time_t due = TIME_NEVER;
    for (const auto& entry : m_mapWork) {
        const FileTransClient& work = entry.second;
        if (work.nStatus == STATUS_FINISHED) {
            const int64_t nPeriod = g_nFinishSendResultDisSecondBeforeAutoDelete;
            // The next report is due at nEndTime + (count + 1) * period, e.g. end 100, period 30,
            // count 2 gives 190; the end of the keep time may come sooner.
            due = std::min(due, work.nEndTime + (work.nNowReportResultCount + 1) * nPeriod);
            due = std::min<time_t>(due, work.nEndTime + g_nClientFinishKeepSecondBeforeAutoDelete);
        } else if (work.nStatus == STATUS_CREATED) {
            due = std::min<time_t>(due, work.nBeginTime + g_nClientNotBeginKeepSecondBeforeAutoDelete);
        } else {
            // A running work is due at its time limit; a slave stops there, having no connection
            // of its own to watch.
            due = std::min<time_t>(due, work.nBeginTime + work.nTimeoutSecond);
            if (work.nTransType == TRANS_SLAVE) {
                continue;
            }
            if (work.nConnectId == 0) {
                return 0;  // reconnects at every pass
            }
            // A work waiting for room is due for its next keep-alive; one that has asked is due at
            // its re-get time.
            if (work.bWaitingForRoom) {
                due = std::min<time_t>(due, work.tLastKeepAlive + block_pipeline::KEEP_ALIVE_SECOND);
            } else if (work.nLastReqTime != 0) {
                due = std::min<time_t>(due, work.nLastReqTime + g_nClientReGetTimeoutSecond);
            }
        }
    }
    return due;
}

// Repeats the result every period and says whether the keep time is over.
bool CFileWriteThread::DealFinishedWork(FileTransClient& work, time_t now)
{
    const int nPeriod = g_nFinishSendResultDisSecondBeforeAutoDelete;
    // nDue counts whole periods since the end, e.g. period 30 and 75 seconds after the end gives
    // 2; a report goes out whenever it differs from the count, so a late pass sends one report,
    // not one per missed period.
    const uint32_t nDue = static_cast<uint32_t>((now - work.nEndTime) / nPeriod);
    bool bSent = false;
    if (nDue != work.nNowReportResultCount) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                      "CFileWriteThread::DealReGetAndAutoDelete(send finish work to js, work id: %u, now count: %u)",
                      work.nWorkId, work.nNowReportResultCount);
        SendFileDstToServerQueryOk(work);
        work.nNowReportResultCount = nDue;
        bSent = true;
    }
    if (now - work.nEndTime < g_nClientFinishKeepSecondBeforeAutoDelete) {
        return false;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileWriteThread::DealReGetAndAutoDelete(auto delete finish task, work id: %u, begin time: %s, end "
                  "time: %s)",
                  work.nWorkId, tovr_lib::ConvertUnixTimeToStr(work.nBeginTime).c_str(),
                  tovr_lib::ConvertUnixTimeToStr(work.nEndTime).c_str());
    // The result goes out once more before the work is forgotten, unless it was just sent in this
    // call.
    if (!bSent) {
        SendFileDstToServerQueryOk(work);
    }
    return true;
}

void CFileWriteThread::DealRunningWork(FileTransClient& work, time_t now)
{
    // The time limit counts from the begin time, for slaves as well.
    if (now - work.nBeginTime >= work.nTimeoutSecond) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::DealReGetAndAutoDelete(transport is timeout, work id: %u, timeout: %d, begin "
                      "time: %u, now pos: %llu)",
                      work.nWorkId, work.nTimeoutSecond, static_cast<uint32_t>(work.nBeginTime),
                      static_cast<unsigned long long>(work.nNowPos));
        FinishWork(work, RET_TIMEOUT);
        return;
    }
    // A slave has no connection of its own; only its time limit applies here.
    if (work.nTransType == TRANS_SLAVE) {
        return;
    }
    if (work.nConnectId == 0) {
        ReconnectWork(work);
        return;
    }
    // A work waiting for room has nothing on its way to wait for; it only
    // keeps its connection.
    if (work.bWaitingForRoom) {
        SendKeepAliveWhenDue(work);
        return;
    }
    if (work.nLastReqTime == 0 || now - work.nLastReqTime < g_nClientReGetTimeoutSecond) {
        return;
    }
    // A work that never got a response counts its silence from its request.
    if (work.nLastRspTime == 0) {
        work.nLastRspTime = work.nLastReqTime;
    }
    // Silence up to the failed timeout gets a re-get with the window reset below; beyond it the
    // work ends.
    if (now - work.nLastRspTime >= g_nClientReGetFailedTimeoutSecond) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::DealReGetAndAutoDelete(task is timeout out of max retry count, work id: %u, "
                      "begin time: %u, now pos: %llu)",
                      work.nWorkId, static_cast<uint32_t>(work.nBeginTime),
                      static_cast<unsigned long long>(work.nNowPos));
        FinishWork(work, RET_NO_BLOCK_TOO_LONG);
        return;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileWriteThread::DealReGetAndAutoDelete(retry get, work id: %u, begin time: %u, now pos: %llu)",
                  work.nWorkId, static_cast<uint32_t>(work.nBeginTime), static_cast<unsigned long long>(work.nNowPos));
    block_pipeline::SetReGetWindow(work);
    ReqFileAgentGet(work);
}

void CFileWriteThread::ReconnectWork(FileTransClient& work)
{
    // Only the flag is cleared, so this connect is not counted against the limit.
    if (work.bFreeReconnect) {
        work.bFreeReconnect = false;  // the close came while it waited: no attempt of its own
    } else if (++work.nRetryConnectCount >= static_cast<uint32_t>(g_nClientRetryConnectSecond / PERIODIC_PASS_SECOND)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::DealReGetAndAutoDelete(connect the server is failed out of max retry, work "
                      "id: %u, begin time: %u, now pos: %llu, now use server ip: %s, port: %hu)",
                      work.nWorkId, static_cast<uint32_t>(work.nBeginTime),
                      static_cast<unsigned long long>(work.nNowPos), work.NowServerIp().c_str(), work.nSrcServerPort);
        FinishWork(work, RET_NO_SRC_REACHABLE);
        return;
    }
    int nRet = ConnectToFileServerAsync(work);
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::DealReGetAndAutoDelete(need retry connect, async connect the file svr is "
                      "failed immediately, ret: %d, work id: %u, now use server ip: %s, port: %hu, append: %d)",
                      nRet, work.nWorkId, work.NowServerIp().c_str(), work.nSrcServerPort, work.nAppend);
        work.nConnectId = 0;
        return;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                  "CFileWriteThread::DealReGetAndAutoDelete(need retry connect, async connecting the file svr, work "
                  "id: %u, now use server ip: %s, port: %hu, append: %d, connect id: %u)",
                  work.nWorkId, work.NowServerIp().c_str(), work.nSrcServerPort, work.nAppend, work.nConnectId);
}
