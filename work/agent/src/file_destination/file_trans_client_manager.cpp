// CFileTransClientManager: start, stop, settings, the manager thread, the
// engine's events, routing of set-action, query and delete, and the dump.
#include "file_trans_client_manager.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "agent_clock.h"
#include "agent_globals.h"
#include "asn_framing.h"
#include "file_trans_client_config.h"
#include "ini_file.h"
#include "log.h"
#include "time_util.h"

using namespace file_client;
using namespace file_work;

namespace {
// Stack size of the manager thread, 1 MiB, handed to the CThread base in the constructor.
const uint32_t THREAD_STACK_SIZE = 1048576;
// Size given to the engine's constructor together with the two queues, 128 KiB.
const uint32_t RECEIVE_BUF_SIZE = 131072;
// ForwardReceivedPackets forwards at most this many packets per call, so Run still reaches the
// dump flag and the idle check while packets keep coming.
const int PACKETS_PER_PASS = 499;
// The largest block the automatic adjustment asks for.
const uint32_t LARGEST_ADJUSTED_BLOCK = 5242880;
// Room for a block's packet around its content.
const uint32_t BLOCK_PACKET_OVERHEAD = 65536;
// Received blocks not yet written, of one source and of all, above which the
// engine stops reading: a source that sends faster than the disk takes, or
// sends what was not asked for, waits in its own socket. A window of the
// largest blocks fits the first bound; the second leaves room for the write
// threads' works together.
const uint64_t SOURCE_RECV_BACKLOG_MIN = 32 * 1048576;
const uint64_t ENGINE_RECV_BACKLOG_MIN = 128 * 1048576;
// Indexed by the callback type's value; index 0 has no name.
const char* const NET_CALLBACK_TYPE_NAMES[] = {"", "new client", "connect close", "connect ok", "connect failed"};

const char* NetCallbackTypeName(int nType)
{
    // Values outside 0..4 get the empty name instead of reading past the five entries.
    return nType >= 0 && nType <= 4 ? NET_CALLBACK_TYPE_NAMES[nType] : "";
}
}  // namespace

// Members are built in declaration order, so both queues exist before the engine that takes
// references to them, and the budget exists before the pool that uses it.
CFileTransClientManager::CFileTransClientManager(CWorkReporter& reporter)
    : tovr_lib::CThread(THREAD_STACK_SIZE),
      m_reporter(reporter),
      m_windowBudget(g_lClientWindowBudget),
      m_digestPool(CBlockDigestPool::DEFAULT_THREADS),
      m_revDataBuffer(true, 0),
      m_sendDataBuffer(false, 0),
      m_networkMultiClient(m_revDataBuffer, m_sendDataBuffer, RECEIVE_BUF_SIZE),
      m_tServerLastRunning(0),
      m_nNowFileWriteThread(0),
      m_bPrintAgentInfo(false)
{
    // The engine gets this object as its opaque pointer; FileTransClientNetCallback casts it back
    // and forwards each event to NetCallback on the engine thread.
    m_networkMultiClient.SetNetClientCallback(FileTransClientNetCallback, this);
    // Room freed in the budget wakes every write thread, since any of them may be waiting for
    // room; the lambda reads the pool vector without m_lock.
    m_windowBudget.SetRoomCallback([this] {
        for (CFileWriteThread* pThread : m_vecFileWriteThread) {
            pThread->Wake();
        }
    });
}

// Stopping here brings down the threads, engine and pool before the members they reference are
// destroyed.
CFileTransClientManager::~CFileTransClientManager()
{
    Stop();
}

// The ini file's settings are applied only when it loads (result 0); the engine limits below are
// reapplied from the globals either way. The loader's result becomes the dump request.
void CFileTransClientManager::LoadCfg(bool bFirstLoad)
{
    tovr_lib::CIniFile ini;
    if (ini.Load(m_strCfgFile) == 0) {
        m_bPrintAgentInfo = LoadFileTransClientSettings(ini, bFirstLoad);
    }
    m_networkMultiClient.SetNetflowRecvSpeed(static_cast<uint32_t>(g_nMaxRecvSpeed.load()));
    m_windowBudget.SetLimit(g_lClientWindowBudget);
    // A source may send nothing larger than the largest block we ask for.
    const uint64_t lLargestPacket =
        static_cast<uint64_t>(std::max(g_nGetSizePerReq.load(), LARGEST_ADJUSTED_BLOCK)) + BLOCK_PACKET_OVERHEAD;
    m_networkMultiClient.SetRecvPacketMaxSize(
        static_cast<uint32_t>(std::min<uint64_t>(lLargestPacket, tovr_lib::TOVR_MAX_ASN_PACKET_SIZE)));
    // The backlogs use the uncapped size. From 5308416: source max(33554432, 10616832) = 33554432,
    // engine max(134217728, 67108864) = 134217728. With 32 MiB requests: packet 33619968, source
    // 67239936, engine 134479872.
    const uint64_t lSourceBacklog = std::max(SOURCE_RECV_BACKLOG_MIN, 2 * lLargestPacket);
    m_networkMultiClient.SetRecvBacklogLimits(lSourceBacklog, std::max(ENGINE_RECV_BACKLOG_MIN, 2 * lSourceBacklog));
}

void CFileTransClientManager::ReloadCfg()
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CFileTransClientManager::ReloadCfg");
    LoadCfg(false);
    Wake();  // a dump may be asked for, the intervals may have changed
}

// Signalling the receive queue ends the manager thread's wait in ForwardReceivedPackets, so Run
// checks the dump flag and recomputes the idle deadline.
void CFileTransClientManager::Wake()
{
    m_revDataBuffer.SetEvent();
    for (CFileWriteThread* pThread : m_vecFileWriteThread) {
        pThread->Wake();
    }
}

// A dump requested by the first load is dropped here. The digest pool starts before the write
// threads that use it, and the pool is built before the manager thread, whose Run posts into it.
int CFileTransClientManager::Start()
{
    LoadCfg(true);
    m_bPrintAgentInfo = false;
    m_digestPool.Start();
    // The record is opened only once; a later Start after Stop finds it enabled and removes
    // nothing.
    if (!m_partRecord.Enabled()) {
        // No work runs yet: every recorded part file is a leftover.
        m_partRecord.Open(m_strPartRecordFile);
        m_partRecord.RemoveLeftovers();
    }
    // The pool is built only when empty. If one thread fails to start, it is deleted and the error
    // returned; those already started stay in the vector for Stop, and the manager thread is not
    // started.
    if (m_vecFileWriteThread.empty()) {
        for (uint32_t i = 0; i < g_nMaxFileWriteThread; ++i) {
            CFileWriteThread* pThread = new CFileWriteThread(static_cast<int>(i), m_sendDataBuffer, m_reporter,
                                                             m_networkMultiClient, *this, m_windowBudget, m_partRecord);
            int nRet = pThread->Start();
            if (nRet != 0) {
                delete pThread;
                return nRet;
            }
            m_vecFileWriteThread.push_back(pThread);
        }
    }
    return tovr_lib::CThread::Start();
}

// The order matters. The run flag is cleared and the queue signalled so Run leaves its wait. The
// engine stops under m_engineLock with the start time reset, so a later create starts it again.
// Every write thread is stopped before any is deleted. The digest pool stops after the threads
// that post to it.
int CFileTransClientManager::Stop()
{
    // The base's loop flag, tested by Run's while.
    m_nContinueRun = 0;
    m_revDataBuffer.SetEvent();
    int nRet = tovr_lib::CThread::Stop();
    {
        tovr_lib::CAutoLock engineLock(m_engineLock);
        m_tServerLastRunning = 0;
        m_networkMultiClient.Stop();
    }
    for (CFileWriteThread* pThread : m_vecFileWriteThread) {
        pThread->Stop();
    }
    for (CFileWriteThread* pThread : m_vecFileWriteThread) {
        delete pThread;
    }
    m_vecFileWriteThread.clear();
    m_digestPool.Stop();
    tovr_lib::CAutoLock lock(m_lock);
    m_mapWorkIdThreadId.clear();
    m_mapConnectIdThreadId.clear();
    return nRet;
}

// Sleeps until a packet, a wake-up or the engine's idle stop is due.
void CFileTransClientManager::Run()
{
    // The first pass does not wait.
    uint32_t nWaitMs = 0;
    while (m_nContinueRun) {
        ForwardReceivedPackets(nWaitMs);
        if (m_bPrintAgentInfo.exchange(false)) {
            PrintAgentInfo();
        }
        // Its result is the next pass's longest wait.
        nWaitMs = StopEngineWhenIdle();
    }
    // Packets still queued belong to connections that are gone.
    uint32_t nSize = 0;
    uint32_t nSpeed = 0;
    int nConnectId = 0;
    // The third output is the connection id. Each packet is freed and its size returned to the
    // engine for that connection.
    while (char* pData = m_revDataBuffer.GetFrontAndPop3(nSize, nSpeed, nConnectId, 0)) {
        tovr_lib::CDataBufferSTLDeque::FreePopData(pData);
        m_networkMultiClient.ReleaseReceived(static_cast<uint32_t>(nConnectId), nSize);
    }
}

// Waits up to nWaitMs for the first packet, then takes those already queued.
void CFileTransClientManager::ForwardReceivedPackets(uint32_t nWaitMs)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    for (int i = 0; i < PACKETS_PER_PASS; ++i) {
        uint32_t nSize = 0;
        uint32_t nSpeed = 0;
        int nAppend = 0;
        // Only the first pop waits; later ones use 0, so the call returns as soon as the queue is
        // empty.
        char* pData = m_revDataBuffer.GetFrontAndPop3(nSize, nSpeed, nAppend, i == 0 ? nWaitMs : 0);
        if (pData == nullptr) {
            return;
        }
        const uint32_t nConnectId = static_cast<uint32_t>(nAppend);
        uint32_t nThread = 0;
        {
            tovr_lib::CAutoLock lock(m_lock);
            auto it = m_mapConnectIdThreadId.find(nConnectId);
            // A connection with no owner (closed, failed, or cleared by the idle stop) has its
            // packet dropped and its size released, so it does not count against the backlog
            // limits.
            if (it == m_mapConnectIdThreadId.end()) {
                tovr_lib::CDataBufferSTLDeque::FreePopData(pData);
                m_networkMultiClient.ReleaseReceived(nConnectId, nSize);
                continue;
            }
            nThread = it->second;
        }
        // Posted outside m_lock; the owner is the thread that opened the connection.
        Post(nThread,
             new CFileWriteReqReceiveData(pData, nSize, nSpeed, nConnectId, m_networkMultiClient, m_digestPool));
    }
}

// Stops the engine once it has run the keep time without works; the
// milliseconds until that is due (the longest sleep while it runs with works
// or is stopped: the last work's end wakes the manager).
//
// The engine is stopped without m_lock held: its thread may be waiting for
// m_lock in NetCallback. m_engineLock keeps a create from starting it again
// half way.
uint32_t CFileTransClientManager::StopEngineWhenIdle()
{
    // Example: engine timestamp 1000, keep time 30, nowMs 1012500 → now 1012 and due 1030, so it
    // returns the milliseconds from nowMs to second 1030.
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    tovr_lib::CAutoLock engineLock(m_engineLock);
    const int64_t nowMs = AgentClock().NowMilliSecond();
    const time_t now = static_cast<time_t>(nowMs / 1000);
    {
        tovr_lib::CAutoLock lock(m_lock);
        // A stopped engine or a live work means no deadline.
        if (m_tServerLastRunning == 0 || !m_mapWorkIdThreadId.empty()) {
            return static_cast<uint32_t>(SLEEP_MAX_MILLISECOND);
        }
        // If the clock stepped back, the timestamp is clamped to now so the deadline does not move
        // far into the future.
        if (m_tServerLastRunning > now) {
            m_tServerLastRunning = now;
        }
        const time_t due = m_tServerLastRunning + g_nClientThreadKeepTimeoutSecond;
        if (now < due) {
            return static_cast<uint32_t>(MilliSecondsUntil(nowMs, due));
        }
        // Cleared under m_lock before the engine stops. Later packets for the old ids are dropped
        // by ForwardReceivedPackets, and later callbacks are logged as unknown.
        m_tServerLastRunning = 0;
        m_mapConnectIdThreadId.clear();
    }
    m_networkMultiClient.Stop();
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CFileTransClientManager::Run(no any connect server, and keep second timeout now, we exit the "
                  "client thread)");
    return static_cast<uint32_t>(SLEEP_MAX_MILLISECOND);
}

void CFileTransClientManager::EnsureEngineRunning()
{
    tovr_lib::CAutoLock engineLock(m_engineLock);
    // The engine starts only when stopped; the timestamp then records the start.
    if (m_tServerLastRunning == 0) {
        m_networkMultiClient.Start();
        m_tServerLastRunning = AgentNow();
    }
}

void CFileTransClientManager::Post(uint32_t nThread, CFileWriteReqBase* pReq)
{
    // nThread comes from a map or the round counter; the check exists only in builds with assert
    // enabled.
    assert(nThread < m_vecFileWriteThread.size());
    m_vecFileWriteThread[nThread]->AddReq(pReq);
}

// ---- registry ----

int CFileTransClientManager::ConnectAndMap(uint32_t nWorkId, const ConnectFn& connect)
{
    // connect writes the new id into nConnectId. No mapping is made if it fails or the work id is
    // already gone, so that connection's events are logged and dropped.
    tovr_lib::CAutoLock lock(m_lock);
    uint32_t nConnectId = 0;
    const int nRet = connect(nConnectId);
    auto it = m_mapWorkIdThreadId.find(nWorkId);
    if (nRet == 0 && it != m_mapWorkIdThreadId.end()) {
        m_mapConnectIdThreadId[nConnectId] = it->second;
    }
    return nRet;
}

// The keep time of the engine counts from the end of the last work.
void CFileTransClientManager::DeleteWorkId(uint32_t nWorkId)
{
    {
        tovr_lib::CAutoLock lock(m_lock);
        // Only erasing the last work while the engine runs restarts the keep time. The manager is
        // then woken, because with works present it was sleeping the longest wait.
        if (m_mapWorkIdThreadId.erase(nWorkId) == 0 || !m_mapWorkIdThreadId.empty() || m_tServerLastRunning == 0) {
            return;
        }
        m_tServerLastRunning = AgentNow();
    }
    m_revDataBuffer.SetEvent();
}

void CFileTransClientManager::NetCallback(uint32_t nConnectId, tovr_lib::TOVR_NET_CALLBACK_TYPE nType, int sockFd)
{
    uint32_t nThread = 0;
    {
        tovr_lib::CAutoLock lock(m_lock);
        auto it = m_mapConnectIdThreadId.find(nConnectId);
        if (it == m_mapConnectIdThreadId.end()) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CFileTransClientManager::NetCallback(connect id is not exist, call back type: %d(%s), "
                          "connect id: %u)",
                          static_cast<int>(nType), NetCallbackTypeName(static_cast<int>(nType)), nConnectId);
            return;
        }
        nThread = it->second;
        // Close and failure are a connection's last events, so the mapping goes; other types keep
        // it.
        if (nType == tovr_lib::TOVR_CONNECT_CLOSE || nType == tovr_lib::TOVR_CONNECT_FAILED) {
            m_mapConnectIdThreadId.erase(it);
        }
    }
    // Posted after m_lock is released.
    Post(nThread, new CFileWriteReqNetConnectCallback(nConnectId, nType, sockFd));
}

void FileTransClientNetCallback(unsigned int nConnectId, tovr_lib::TOVR_NET_CALLBACK_TYPE nType, void* pAppend,
                                int sockFd)
{
    // An event without the manager pointer is ignored.
    if (pAppend != nullptr) {
        static_cast<CFileTransClientManager*>(pAppend)->NetCallback(nConnectId, nType, sockFd);
    }
}

// ---- set-action, query, delete ----

namespace {
// Factories for RouteToOwner, one for each request type, each wrapping the same routing context.
CFileWriteReqBase* MakeSetAction(const FileWorkRequestContext& ctx)
{
    return new CFileWriteReqSetAction(ctx);
}
CFileWriteReqBase* MakeQuery(const FileWorkRequestContext& ctx)
{
    return new CFileWriteReqQuery(ctx);
}
CFileWriteReqBase* MakeDelete(const FileWorkRequestContext& ctx)
{
    return new CFileWriteReqDelete(ctx);
}
}  // namespace

// Finds the owner under m_lock and posts outside it. An unknown work id returns RET_NO_SUCH_WORK,
// which the core sends as the early failure reply, and no request is built.
int CFileTransClientManager::RouteToOwner(uint32_t nWorkId, int nAppend, uint32_t nRouteIp, uint32_t nRouteId,
                                          const char* pszWho,
                                          CFileWriteReqBase* (*makeReq)(const FileWorkRequestContext&))
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CFileTransClientManager::%s(work id: %u, append: %d)", pszWho, nWorkId,
                  nAppend);
    uint32_t nThread = 0;
    {
        tovr_lib::CAutoLock lock(m_lock);
        auto it = m_mapWorkIdThreadId.find(nWorkId);
        if (it == m_mapWorkIdThreadId.end()) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CFileTransClientManager::%s(work id is not exist, work id: %u, append: %d)", pszWho, nWorkId,
                          nAppend);
            return RET_NO_SUCH_WORK;
        }
        nThread = it->second;
    }
    // The context is filled in this order: work id, append, route ip, route id.
    Post(nThread, makeReq({nWorkId, nAppend, nRouteIp, nRouteId}));
    return 0;
}

template <class T>
static void ReadRouting(const T& req, uint32_t& nWorkId, uint32_t& nRouteIp, uint32_t& nRouteId)
{
    // Each field goes through int before uint32, so a negative value wraps: -1 becomes 4294967295.
    nWorkId = static_cast<uint32_t>(static_cast<int>(req.workId));
    nRouteIp = static_cast<uint32_t>(static_cast<int>(req.routeSrcServerIp));
    nRouteId = static_cast<uint32_t>(static_cast<int>(req.routeSrcServerId));
}

int CFileTransClientManager::SetActionWork(const ReqWorkFileDstSetAction& req, int nAppend)
{
    uint32_t nWorkId, nRouteIp, nRouteId;
    ReadRouting(req, nWorkId, nRouteIp, nRouteId);
    return RouteToOwner(nWorkId, nAppend, nRouteIp, nRouteId, "SetActionWork", MakeSetAction);
}

int CFileTransClientManager::QueryWork(const ReqWorkFileDstQuery& req, int nAppend)
{
    uint32_t nWorkId, nRouteIp, nRouteId;
    ReadRouting(req, nWorkId, nRouteIp, nRouteId);
    return RouteToOwner(nWorkId, nAppend, nRouteIp, nRouteId, "QueryWork", MakeQuery);
}

int CFileTransClientManager::DeleteWork(const ReqWorkFileDstDelete& req, int nAppend)
{
    uint32_t nWorkId, nRouteIp, nRouteId;
    ReadRouting(req, nWorkId, nRouteIp, nRouteId);
    return RouteToOwner(nWorkId, nAppend, nRouteIp, nRouteId, "DeleteWork", MakeDelete);
}

// ---- state dump ----

void CFileTransClientManager::PrintAgentInfo()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // If the info file cannot be opened, nothing is printed and no thread is asked.
    FILE* f = OpenFileClientInfo("CFileTransClientManager");
    if (f == nullptr) {
        return;
    }
    fprintf(f,
            "\n\n===========================[Start Print File Trans Client Info][Now Time: %s]"
            "===========================\n",
            tovr_lib::ConvertUnixTimeToStr(AgentNow()).c_str());
    fprintf(f, "agent start time: %s\n\n\n\n", tovr_lib::ConvertUnixTimeToStr(g_nStartTime).c_str());
    fclose(f);
    // m_lock is taken before each thread's queue lock, as the lock order requires, while a print
    // request is posted to every thread.
    tovr_lib::CAutoLock lock(m_lock);
    for (CFileWriteThread* pThread : m_vecFileWriteThread) {
        pThread->AddReq(new CFileWriteReqPrintAgentInfo);
    }
}
