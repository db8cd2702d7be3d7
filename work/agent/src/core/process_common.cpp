// CProcessCommon: construction, start, stop, reload and the core thread's pass.
#include "process_common.h"

#include <malloc.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent_config_keys.h"
#include "agent_globals.h"
#include "config_key.h"
#include "file_trans_cache.h"
#include "gather_encoding.h"
#include "ini_file.h"
#include "log.h"
#include "pid_lock.h"
#include "restart_shell.h"
#include "saturating.h"
#include "time_util.h"
#include "util.h"

namespace {
// The maps are pruned once more than this many seconds have passed.
const int PRUNE_INTERVAL_SECOND = 179;
// Packets dispatched per wake-up before the duties are looked at again.
const size_t PACKET_BATCH = 16;
const size_t WORK_ID_MAP_MAX = 1000;
const int EXIT_DRAIN_CHECKS = 100;
const uint32_t EXIT_DRAIN_PAUSE_MS = 10;
const int NEW_WS_REQUESTS_PER_PROCESS = 2;
const uint32_t LARGE_PACKET_BYTES = 1u << 20;

// A restart command that cannot start is otherwise seen only when the server
// has gone silent, and the agent then ends without a successor. The value is
// used all the same: the program may be put in place before that happens.
void WarnUnusableRestartShell(const tovr_lib::CIniFile& ini, const std::string& strRestart)
{
    if (ini.LineOf(agent_key::RESTART_SHELL.pszName) == 0) {
        return;  // not written: the install tree's own script
    }
    const std::string strProblem = RestartShellProblem(strRestart);
    if (!strProblem.empty()) {
        ini.WarnValue(agent_key::RESTART_SHELL.pszName,
                      strProblem + ", a silent server would end the agent without a successor", strRestart);
    }
}

}  // namespace

CProcessCommon::CProcessCommon(tovr_lib::CDataBufferSTLDeque& revDataBuffer,
                               tovr_lib::CDataBufferSTLDeque& sendDataBuffer)
    : tovr_lib::CThread(0),
      m_revDataBuffer(revDataBuffer),
      m_sendDataBuffer(sendDataBuffer),
      m_pNetwork(nullptr),
      m_fileTransClientManager(*this),
      m_nNowAppend(0),
      m_pPacketBuf(nullptr),
      m_nPacketBufSize(0),
      m_nHeartbeatSecond(50),
      m_nServerHeartbeatRespondSecond(300),
      m_bRespondHeartbeatOk(false),
      m_nRespondHeartbeatFailedCount(5),
      m_nRespondHeartbeatFailedNowCount(0),
      m_nWorkHistoryKeepSecond(600),
      m_nAsnBufferAutoAdjustSecond(7200),
      m_nConnectTimeoutSecond(10),
      m_nNowSrcServerIp(0),
      m_nNowSrcServerId(0),
      m_pClock(&SystemClock()),
      m_nConnectedAt(0),
      m_bHeartbeat(false),
      m_nGetNewWsRequestsSent(0),
      m_nPublicKeyVersion(0),
      m_nSessionKeyUpdateSecond(86400)
{}

CProcessCommon::~CProcessCommon()
{
    tovr_lib::CThread::Stop();
    free(m_pPacketBuf);
}

void CProcessCommon::LoadCfg()
{
    tovr_lib::CIniFile ini;
    if (ini.Load(m_strCfgFile) != 0) {
        return;
    }
    const int nHeartbeat = tovr_lib::ReadIntKey(ini, agent_key::HEARTBEAT_SECOND);
    m_nHeartbeatSecond = nHeartbeat;
    // The sum stops at the largest interval: 2147483647 means practically
    // never, not a negative interval due at every pass.
    const int64_t nRespond = tovr_lib::ReadIntKey(ini, agent_key::SERVER_HEARTBEAT_RESPOND_SECOND);
    m_nServerHeartbeatRespondSecond =
        tovr_lib::SaturatedCast<int>(tovr_lib::SaturatingAdd(nRespond, tovr_lib::SaturatingMul(2, nHeartbeat)));
    m_nRespondHeartbeatFailedCount = tovr_lib::ReadUInt32Key(ini, agent_key::SERVER_HEARTBEAT_FAILED_TIMES_TO_EXIT);
    m_nAsnBufferAutoAdjustSecond = tovr_lib::ReadIntKey(ini, agent_key::ASN_BUFFER_AUTO_ADJUST_SECOND);
    m_nWorkHistoryKeepSecond = tovr_lib::ReadUInt32Key(ini, agent_key::WORK_HISTORY_KEEP_SECOND);
    const std::string strRestart = tovr_lib::ReadTextKey(ini, agent_key::RESTART_SHELL);
    WarnUnusableRestartShell(ini, strRestart);
    {
        tovr_lib::CAutoLock lock(m_lock);
        m_strRestartShell = strRestart;
    }
    const tovr_lib::ConfigReading keyVersion = tovr_lib::EvaluateKey(ini, agent_key::PUBLIC_KEY_VERSION);
    if (keyVersion.nValue == 0) {
        ini.TellFatalValue(agent_key::PUBLIC_KEY_VERSION.pszName,
                           "the value is not a number other than 0, the agent ends");
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::LoadCfg(public key version error)");
        QuvFastExit(1);
    }
    tovr_lib::TellReading(ini, agent_key::PUBLIC_KEY_VERSION, keyVersion);
    m_nPublicKeyVersion = static_cast<uint32_t>(keyVersion.nValue);
    TellUnreadablePublicKey();
    m_nSessionKeyUpdateSecond = tovr_lib::ReadIntKey(ini, agent_key::SESSION_KEY_UPDATE_SECOND);
    // Also read by the main thread for the network client; here it bounds the
    // wait for a new work server's connection.
    m_nConnectTimeoutSecond = tovr_lib::ReadIntKey(ini, agent_key::CONNECT_TIMEOUT_SECOND);
}

void CProcessCommon::SetClock(const IClock& clock)
{
    m_pClock = &clock;
    m_taskManager.SetClock(clock);
}

int CProcessCommon::Start()
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CProcessCommon::Start");
    {
        tovr_lib::CAutoLock lock(m_lock);
        m_pPacketBuf = static_cast<char*>(malloc(DEFAULT_PACKET_BUF_SIZE));
        if (m_pPacketBuf == nullptr) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::Start(malloc asn buf is error, malloc size: %u)",
                          DEFAULT_PACKET_BUF_SIZE);
            QuvFastExit(1);
        }
        m_nPacketBufSize = DEFAULT_PACKET_BUF_SIZE;
    }
    LoadCfg();
    g_fileTransCache.SetCfgFile(m_strCfgFile);
    if (m_pNetwork != nullptr) {
        m_pNetwork->SetNetCallback(GNetConnected, this);
    }
    m_taskManager.SetReplySink(this);
    m_taskManager.SetCfgFile(m_strCfgFile);
    int nRet = m_taskManager.Start();
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::Start(m_taskManager Start is error, ret: %d)", nRet);
        QuvFastExit(1);
    }
    m_fileTransClientManager.SetCfgFile(m_strCfgFile);
    // The pid file's lock makes the record beside it this instance's own.
    m_fileTransClientManager.SetPartRecordFile(PartRecordFileOf(m_strPidFile));
    nRet = m_fileTransClientManager.Start();
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CProcessCommon::Start(m_fileTransClientManager Start is error, ret: %d)", nRet);
        QuvFastExit(1);
    }
    m_fileTransSvrManager.SetWorkReporter(this);
    m_fileTransSvrManager.SetCfgFile(m_strCfgFile);
    nRet = m_fileTransSvrManager.Start();
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::Start(m_fileTransSvrManager Start is error, ret: %d)",
                      nRet);
        QuvFastExit(1);
    }
    // The first heartbeat goes at once; the other duties count from the
    // start, not from whenever the new thread first looks at the clock.
    const time_t start = m_pClock->Now();
    g_timeNow = start;
    m_heartbeatTimer.Reset(0);
    m_respondCheckTimer.Reset(start);
    m_bufferAdjustTimer.Reset(start);
    m_pruneTimer.Reset(start);
    return tovr_lib::CThread::Start();
}

int CProcessCommon::Stop()
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CProcessCommon::Stop");
    m_nContinueRun = 0;
    Wake();
    int nRet = tovr_lib::CThread::Stop();
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::Stop(is error, ret: %d)", nRet);
        QuvFastExit(1);
    }
    nRet = m_taskManager.Stop();
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::Stop(m_taskManager Stop is error, ret: %d)", nRet);
        QuvFastExit(1);
    }
    nRet = m_fileTransSvrManager.Stop();
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::Stop(m_fileTransSvrManager Stop is error, ret: %d)",
                      nRet);
        QuvFastExit(1);
    }
    nRet = m_fileTransClientManager.Stop();
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CProcessCommon::Stop(m_fileTransClientManager Stop is error, ret: %d)", nRet);
        QuvFastExit(1);
    }
    FreeAllRes();
    return 0;
}

void CProcessCommon::ReloadCfg()
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CProcessCommon::ReloadCfg");
    LoadCfg();
    m_taskManager.ReloadCfg();
    Wake();  // the intervals may have changed
    m_fileTransSvrManager.ReloadCfg();
    m_fileTransClientManager.ReloadCfg();
    g_fileTransCache.ReloadCfg();
}

void CProcessCommon::FreeAllRes()
{
    tovr_lib::CAutoLock lock(m_lock);
    free(m_pPacketBuf);
    m_pPacketBuf = nullptr;
    m_nPacketBufSize = 0;
    m_nNowAppend = 0;
    m_nNowSrcServerIp = 0;
    m_nNowSrcServerId = 0;
    m_nRespondHeartbeatFailedNowCount = 0;
}

void CProcessCommon::DealAutoAdjustAsnBufSize()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    tovr_lib::CAutoLock lock(m_lock);
    if (m_nPacketBufSize > DEFAULT_PACKET_BUF_SIZE) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CProcessCommon::DealAutoAdjustAsnBufSize(need adjust asn buffer to default, now size: %u)",
                      m_nPacketBufSize);
        free(m_pPacketBuf);
        m_pPacketBuf = static_cast<char*>(malloc(DEFAULT_PACKET_BUF_SIZE));
        if (m_pPacketBuf == nullptr) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                          "CProcessCommon::DealAutoAdjustAsnBufSize(malloc asn buf is error, malloc size: %u)",
                          DEFAULT_PACKET_BUF_SIZE);
            QuvFastExit(1);
        }
        m_nPacketBufSize = DEFAULT_PACKET_BUF_SIZE;
    } else {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                      "CProcessCommon::DealAutoAdjustAsnBufSize(not need to adjust asn buffer, now size: %u)",
                      m_nPacketBufSize);
    }
}

void CProcessCommon::PushEncoded(const char* pData, uint32_t nLen, uint64_t nReplaceKey)
{
    if (nReplaceKey != 0) {
        m_sendDataBuffer.PushReplacing(pData, nLen, nReplaceKey);
    } else {
        m_sendDataBuffer.Push(pData, nLen, tovr_lib::TOVR_DATA_NORMAL_PRI);
    }
}

bool CProcessCommon::SendInOwnBlock(QuvPacket& packet, size_t nSizeHint, uint64_t nReplaceKey)
{
    if (nSizeHint > UINT32_MAX) {
        return false;
    }
    const uint32_t nCapacity = static_cast<uint32_t>(nSizeHint);
    char* pBlock = tovr_lib::CDataBufferSTLDeque::AllocBlock(nCapacity);
    if (pBlock == nullptr) {
        return false;
    }
    char* pStart = nullptr;
    uint32_t nLen = 0;
    if (tovr_lib::SerializeToBuffer(pStart, nLen, pBlock, nCapacity, packet) != 0) {
        tovr_lib::CDataBufferSTLDeque::FreePopData(pBlock);
        return false;
    }
    // The encoding ends at the block's end and is queued where it lies: the
    // few bytes the hint had to spare stay unused at the block's front.
    m_sendDataBuffer.PushBlock(pBlock, pStart, nLen, nReplaceKey);
    return true;
}

// Needs no m_lock: the bytes written are few and go to a buffer of its own.
void CProcessCommon::SendReportSharingOutput(RspWorkCmdQuery& rsp, const CommonWork& task, uint64_t nReplaceKey)
{
    assert(task.bOutputFinal);
    QuvEncodeHoles holes;
    rsp.stdOut.LeaveOutOfEncoding(&holes);
    rsp.stdErr.LeaveOutOfEncoding(&holes);
    char room[cmd_work::REPORT_OVERHEAD_MAX];
    char* pStart = nullptr;
    size_t nLen = 0;
    int nRet;
    {
        CPacketAround<RspWorkCmdQuery> around(rsp, Quv::rspWorkCmdQueryCid, task.nAppend);
        nRet = tovr_lib::SerializeToBuffer(pStart, nLen, room, sizeof(room), around.Packet());
    }
    rsp.stdOut.LeaveOutOfEncoding(nullptr);
    rsp.stdErr.LeaveOutOfEncoding(nullptr);
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CProcessCommon::SendReportSharingOutput(encode is error, work id: %u, size: %zu)", task.nWorkId,
                      nLen);
        return;
    }
    std::unique_ptr<tovr_lib::CGatherPacket> pPacket =
        GatherEncoding(pStart, static_cast<size_t>(room + sizeof(room) - pStart), holes);
    assert(pPacket->Size() == nLen);
    pPacket->AddOwner(task.pStdOut);
    pPacket->AddOwner(task.pStdErr);
    m_sendDataBuffer.PushGather(std::move(pPacket), nReplaceKey);
}

void CProcessCommon::ShrinkEncodeBuffer()
{
    if (m_nPacketBufSize <= DEFAULT_PACKET_BUF_SIZE) {
        return;
    }
    char* pBuf = static_cast<char*>(realloc(m_pPacketBuf, DEFAULT_PACKET_BUF_SIZE));
    if (pBuf != nullptr) {
        m_pPacketBuf = pBuf;
        m_nPacketBufSize = DEFAULT_PACKET_BUF_SIZE;
    }
}

uint64_t CProcessCommon::ReplaceKeyOf(int nChoiceId, uint32_t nWorkId)
{
    return (static_cast<uint64_t>(nChoiceId) + 1) << 32 | nWorkId;
}

// The send queue locks itself; m_lock guards only the core's encode buffer.
void CProcessCommon::SendEncodedToServer(const char* pData, uint32_t nLen)
{
    PushEncoded(pData, nLen, 0);
}

// An overfull map loses its lowest work ids first, down to the limit; then
// entries older than the keep time go. A future stamp (clock set back) is
// re-stamped with now.
static void PruneWorkIdMap(std::map<uint32_t, time_t>& mapWorkId, time_t now, uint32_t nKeepSecond)
{
    for (auto it = mapWorkId.begin(); it != mapWorkId.end();) {
        if (it->second > now) {
            it->second = now;
        }
        if (mapWorkId.size() > WORK_ID_MAP_MAX || static_cast<uint32_t>(now - it->second) >= nKeepSecond) {
            it = mapWorkId.erase(it);
        } else {
            ++it;
        }
    }
}

void CProcessCommon::PruneWorkIdMaps(time_t now)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    PruneWorkIdMap(m_mapCreatedWorkId, now, m_nWorkHistoryKeepSecond);
    PruneWorkIdMap(m_mapDeletedWorkId, now, m_nWorkHistoryKeepSecond);
}

void CProcessCommon::Run()
{
    int nNewWsRequestsLeft = NEW_WS_REQUESTS_PER_PROCESS;
    while (m_nContinueRun) {
        RunDueDuties(nNewWsRequestsLeft);
        DispatchPackets(static_cast<uint32_t>(MilliSecondsToNextDuty()));
    }
    SendExitAndDrain();
}

// Core thread: the periodic duties that are due now.
void CProcessCommon::RunDueDuties(int& nNewWsRequestsLeft)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const time_t now = m_pClock->Now();
    g_timeNow = now;
    const time_t connectedAt = m_nConnectedAt.exchange(0);
    if (connectedAt != 0) {
        // A new connection gets its first heartbeat two seconds later.
        m_heartbeatTimer.Reset(connectedAt - m_nHeartbeatSecond + 2);
    }
    m_sessionKeys.ClampClock(now);

    if (m_heartbeatTimer.Due(now, m_nHeartbeatSecond)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_LOWEST, "CProcessCommon::Run(it is time to send heartbeat)");
        ReqHeartbeat();
        if (g_bNeedGetNewWs && nNewWsRequestsLeft > 0) {
            --nNewWsRequestsLeft;
            ReqGetNewWs();
        }
    }
    if (NeedUpdateSessionKey()) {
        ReqUpdateSessionKey();
    }
    if (m_respondCheckTimer.Due(now, m_nServerHeartbeatRespondSecond)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_LOWEST,
                      "CProcessCommon::Run(it is time to check the server respond heartbeat)");
        DealHeartbeatTimeout();
    }
    if (m_bufferAdjustTimer.Due(now, m_nAsnBufferAutoAdjustSecond)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CProcessCommon::Run(it is time to auto adjust the asn buffer size)");
        DealAutoAdjustAsnBufSize();
    }
    if (m_pruneTimer.Due(now, PRUNE_INTERVAL_SECOND + 1)) {
        PruneWorkIdMaps(now);
    }
    g_fileTransCache.DealAutoDelete(now);  // runs its passes when they are due
}

// Core thread: how long the core may sleep before a duty is due.
int64_t CProcessCommon::MilliSecondsToNextDuty() const
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const int64_t nowMs = m_pClock->NowMilliSecond();
    int64_t nWait = m_heartbeatTimer.MilliSecondsLeft(nowMs, m_nHeartbeatSecond);
    nWait = std::min(nWait, m_respondCheckTimer.MilliSecondsLeft(nowMs, m_nServerHeartbeatRespondSecond));
    nWait = std::min(nWait, m_bufferAdjustTimer.MilliSecondsLeft(nowMs, m_nAsnBufferAutoAdjustSecond));
    nWait = std::min(nWait, m_pruneTimer.MilliSecondsLeft(nowMs, PRUNE_INTERVAL_SECOND + 1));
    nWait = std::min(nWait, g_fileTransCache.MilliSecondsToNextPass(nowMs));
    nWait =
        std::min(nWait, MilliSecondsUntil(nowMs, m_sessionKeys.UpdateDueTime(m_bHeartbeat, m_nSessionKeyUpdateSecond)));
    return nWait;
}

// Core thread: waits up to nWaitMs for packets and dispatches those that came.
void CProcessCommon::DispatchPackets(uint32_t nWaitMs)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    tovr_lib::CDataBufferSTLDeque::PoppedEntry entries[PACKET_BATCH];
    const size_t nCount = m_revDataBuffer.GetFrontAndPopBatch(entries, PACKET_BATCH, nWaitMs);
    for (size_t i = 0; i < nCount; ++i) {
        if (m_nContinueRun) {
            g_timeNow = m_pClock->Now();
            DealReq(entries[i].pData, entries[i].nSize);
        }
        tovr_lib::CDataBufferSTLDeque::FreePopData(entries[i].pData);
        if (entries[i].nSize >= LARGE_PACKET_BYTES) {
            // The heap keeps freed blocks of this size for reuse; hand
            // them back so a burst of large packets does not stay resident.
            malloc_trim(0);
        }
    }
}

void CProcessCommon::SendExitAndDrain()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (m_pNetwork == nullptr || !m_pNetwork->IsConnected()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CProcessCommon::Run(send to server agent exit is failed because network was not connect now)");
        return;
    }
    ReqExit();
    for (int i = 0; i < EXIT_DRAIN_CHECKS; ++i) {
        if (m_sendDataBuffer.GetDataNum() == 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CProcessCommon::Run(send to server agent exit is ok)");
            return;
        }
        tovr_lib::Sleep(EXIT_DRAIN_PAUSE_MS);
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "CProcessCommon::Run(send to server agent exit is failed in 1s)");
}

void CProcessCommon::NetConnected(tovr_lib::TOVR_NET_CALLBACK_TYPE nType)
{
    if (nType == tovr_lib::TOVR_CONNECT_OK) {
        m_nConnectedAt = m_pClock->Now();
        Wake();
    }
}

void GNetConnected(unsigned int /*nConnectId*/, tovr_lib::TOVR_NET_CALLBACK_TYPE nType, void* pAppend, int /*fd*/)
{
    if (pAppend != nullptr && nType == tovr_lib::TOVR_CONNECT_OK) {
        static_cast<CProcessCommon*>(pAppend)->NetConnected(nType);
    }
}
