// CProcessCommon: construction, start, stop, reload and the core thread's pass.
#include "process_common.h"

#include <cstdlib>

#include "agent_globals.h"
#include "file_trans_cache.h"
#include "ini_file.h"
#include "log.h"
#include "time_util.h"
#include "util.h"

// Written at the top of each pass of the core thread's loop, so readers see a clock that is behind
// by at most one pass.
std::atomic<time_t> g_timeNow(time(nullptr));

namespace {
// Longest wait for a received packet in one pass; with no traffic the timers below are still
// looked at about ten times a second.
const uint32_t PACKET_WAIT_MS = 100;
// Tested with a strict greater-than, so the maps are pruned once 180 seconds have gone by since
// the last prune.
const int PRUNE_INTERVAL_SECOND = 179;
const size_t WORK_ID_MAP_MAX = 1000;
// 100 checks with a 10 ms pause between them gives the send queue about one second to empty after
// the exit message, the "1s" in the warning.
const int EXIT_DRAIN_CHECKS = 100;
const uint32_t EXIT_DRAIN_PAUSE_MS = 10;
// Caps the ReqGetNewWs calls of one Run at two, each sent on a heartbeat tick while
// g_bNeedGetNewWs is set.
const int NEW_WS_REQUESTS_PER_PROCESS = 2;
}  // namespace

// The defaults match LoadCfg's fallbacks. The encode buffer stays null until Start allocates it.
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
      m_timePreSendHeartbeat(0),
      m_timePreRespondHeartbeat(0),
      m_bHeartbeat(false),
      m_nGetNewWsRequestsSent(0),
      m_nPublicKeyVersion(0),
      m_nSessionKeyUpdateSecond(86400)
{
}

CProcessCommon::~CProcessCommon()
{
    // Joins the core thread before its encode buffer is freed; after FreeAllRes the pointer is
    // null and the free does nothing.
    tovr_lib::CThread::Stop();
    free(m_pPacketBuf);
}

void CProcessCommon::LoadCfg()
{
    tovr_lib::CIniFile ini;
    // A file that fails to load keeps every value as it was, so a reload with a bad file changes
    // nothing.
    if (ini.Load(m_strCfgFile) != 0) {
        return;
    }
    int nHeartbeat = tovr_lib::StringToInt(ini.GetIni("heartbeat_second", ""));
    if (nHeartbeat < 1) {
        nHeartbeat = 50;
    }
    m_nHeartbeatSecond = nHeartbeat;
    int nRespond = tovr_lib::StringToInt(ini.GetIni("server_heartbeat_respond_second", ""));
    if (nRespond < 1) {
        nRespond = 300;
    }
    // The server's heartbeat window gets two of our heartbeat periods as slack: 300 + 2 × 50 = 400
    // seconds with the defaults.
    m_nServerHeartbeatRespondSecond = nRespond + 2 * nHeartbeat;
    uint32_t nFailedTimes = static_cast<uint32_t>(
        tovr_lib::StringToInt(ini.GetIni("server_heartbeat_failed_times_to_exit", "")));
    // A missing, zero or unparsable value falls back to 5 failed checks.
    m_nRespondHeartbeatFailedCount = nFailedTimes == 0 ? 5 : nFailedTimes;
    int nAdjust = tovr_lib::StringToInt(ini.GetIni("asn_buffer_auto_adjust_second", ""));
    m_nAsnBufferAutoAdjustSecond = nAdjust < 1 ? 7200 : nAdjust;
    uint32_t nKeep = static_cast<uint32_t>(tovr_lib::StringToInt(ini.GetIni("work_history_keep_second", "")));
    m_nWorkHistoryKeepSecond = nKeep == 0 ? 600 : nKeep;
    std::string strRestart = ini.GetIni("restart_shell", "");
    if (strRestart.empty()) {
        strRestart = "../tools/op/restart.sh";
    }
    {
        // The only value here written under m_lock; the numbers are plain stores.
        tovr_lib::CAutoLock lock(m_lock);
        m_strRestartShell = strRestart;
    }
    uint32_t nKeyVersion = static_cast<uint32_t>(tovr_lib::StringToInt(ini.GetIni("public_key_version", "")));
    // A missing or zero key version ends the process, at start and on a reload alike.
    if (nKeyVersion == 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::LoadCfg(public key version error)");
        QuvFastExit(1);
    }
    m_nPublicKeyVersion = nKeyVersion;
    m_nSessionKeyUpdateSecond = tovr_lib::StringToInt(ini.GetIni("session_key_update_second", "3600"));
    // Also read by the main thread for the network client; here it bounds the
    // wait for a new work server's connection.
    int nConnectTimeout = tovr_lib::StringToInt(ini.GetIni("connect_timeout_second", "10"));
    // A negative timeout is kept as 0.
    m_nConnectTimeoutSecond = nConnectTimeout < 0 ? 0 : nConnectTimeout;
}

// The order matters: buffer, then config, then the network callback and the three managers, and
// the core thread last, so that Run only dispatches to managers that have started. Any failure to
// start ends the process.
int CProcessCommon::Start()
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CProcessCommon::Start");
    m_pPacketBuf = static_cast<char*>(malloc(DEFAULT_PACKET_BUF_SIZE));
    if (m_pPacketBuf == nullptr) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::Start(malloc asn buf is error, malloc size: %u)",
                      DEFAULT_PACKET_BUF_SIZE);
        exit(1);
    }
    m_nPacketBufSize = DEFAULT_PACKET_BUF_SIZE;
    LoadCfg();
    g_fileTransCache.SetCfgFile(m_strCfgFile);
    if (m_pNetwork != nullptr) {
        m_pNetwork->SetNetCallback(GNetConnected, this);
    }
    m_taskManager.SetWorkReporter(this);
    m_taskManager.SetCfgFile(m_strCfgFile);
    int nRet = m_taskManager.Start();
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::Start(m_taskManager Start is error, ret: %d)", nRet);
        QuvFastExit(1);
    }
    m_fileTransClientManager.SetCfgFile(m_strCfgFile);
    nRet = m_fileTransClientManager.Start();
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::Start(m_fileTransClientManager Start is error, ret: %d)",
                      nRet);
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
    return tovr_lib::CThread::Start();
}

// The core thread stops first, so no request reaches a manager being stopped; then the task,
// source and client managers, then the shared state is reset. Any failure ends the process.
int CProcessCommon::Stop()
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CProcessCommon::Stop");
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
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::Stop(m_fileTransClientManager Stop is error, ret: %d)",
                      nRet);
        QuvFastExit(1);
    }
    FreeAllRes();
    return 0;
}

// Reloads the core's own values before each manager's. The encode buffer keeps its size.
void CProcessCommon::ReloadCfg()
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CProcessCommon::ReloadCfg");
    LoadCfg();
    m_taskManager.ReloadCfg();
    m_fileTransSvrManager.ReloadCfg();
    m_fileTransClientManager.ReloadCfg();
    g_fileTransCache.ReloadCfg();
}

void CProcessCommon::FreeAllRes()
{
    // Taken because the encode buffer and its size are guarded by m_lock.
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
    tovr_lib::CAutoLock lock(m_lock);
    // Only a buffer grown past the default is shrunk back, which frees the memory one large packet
    // took until the next adjust period.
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

void CProcessCommon::PushEncoded(const char* pData, uint32_t nLen)
{
    m_sendDataBuffer.Push(pData, nLen, tovr_lib::TOVR_DATA_NORMAL_PRI);
}

// The send queue locks itself; m_lock guards only the core's encode buffer.
void CProcessCommon::SendEncodedToServer(const char* pData, uint32_t nLen)
{
    PushEncoded(pData, nLen);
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
        // The size is looked at on each step, so an overfull map loses entries from its start, its
        // lowest ids, whatever their age: with 1003 entries the first three go. After the re-stamp
        // above, now minus the stamp is never negative, so the cast to unsigned keeps its value.
        if (mapWorkId.size() > WORK_ID_MAP_MAX ||
            static_cast<uint32_t>(now - it->second) >= nKeepSecond) {
            it = mapWorkId.erase(it);
        } else {
            ++it;
        }
    }
}

void CProcessCommon::PruneWorkIdMaps(time_t now)
{
    PruneWorkIdMap(m_mapCreatedWorkId, now, m_nWorkHistoryKeepSecond);
    PruneWorkIdMap(m_mapDeletedWorkId, now, m_nWorkHistoryKeepSecond);
}

void CProcessCommon::Run()
{
    int nNewWsRequestsLeft = NEW_WS_REQUESTS_PER_PROCESS;
    time_t now = time(nullptr);
    g_timeNow = now;
    time_t timePreAdjustBuf = now;
    time_t timePrePrune = now;
    // The server's heartbeat window starts when Run starts, so the first check comes one full
    // window later.
    m_timePreRespondHeartbeat = now;

    while (m_nContinueRun) {
        now = time(nullptr);
        g_timeNow = now;

        // A clock set back would hold every timer off until it caught up; clamping the stamps to
        // now keeps the periods running.
        if (m_timePreSendHeartbeat > now) {
            m_timePreSendHeartbeat = now;
        }
        if (m_timePreRespondHeartbeat > now) {
            m_timePreRespondHeartbeat = now;
        }
        if (timePreAdjustBuf > now) {
            timePreAdjustBuf = now;
        }
        m_sessionKeys.ClampClock(now);

        if (now - m_timePreSendHeartbeat >= m_nHeartbeatSecond) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_LOWEST, "CProcessCommon::Run(it is time to send heartbeat)");
            m_timePreSendHeartbeat = now;
            ReqHeartbeat();
            // Only on a heartbeat tick, so the two requests are at least one heartbeat period
            // apart.
            if (g_bNeedGetNewWs && nNewWsRequestsLeft > 0) {
                --nNewWsRequestsLeft;
                ReqGetNewWs();
            }
        }

        if (NeedUpdateSessionKey()) {
            ReqUpdateSessionKey();
        }

        // Each full window runs DealHeartbeatTimeout once, whether or not the server answered in
        // it.
        if (now - m_timePreRespondHeartbeat >= m_nServerHeartbeatRespondSecond) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_LOWEST,
                          "CProcessCommon::Run(it is time to check the server respond heartbeat)");
            m_timePreRespondHeartbeat = now;
            DealHeartbeatTimeout();
        }

        if (now - timePreAdjustBuf >= m_nAsnBufferAutoAdjustSecond) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                          "CProcessCommon::Run(it is time to auto adjust the asn buffer size)");
            timePreAdjustBuf = now;
            DealAutoAdjustAsnBufSize();
        }

        if (timePrePrune > now) {
            timePrePrune = now;
        }
        if (now - timePrePrune > PRUNE_INTERVAL_SECOND) {
            timePrePrune = now;
            PruneWorkIdMaps(now);
        }
        // Runs on every pass, at most about every 100 ms when idle, and no less often when packets
        // arrive.
        g_fileTransCache.DealAutoDelete(now);

        uint32_t nSize = 0;
        // Waits up to PACKET_WAIT_MS. A popped packet is handled and freed in the same pass, and
        // the timers are checked again before the next pop.
        char* pData = m_revDataBuffer.GetFrontAndPop(nSize, PACKET_WAIT_MS);
        if (pData != nullptr) {
            DealReq(pData, nSize);
            tovr_lib::CDataBufferSTLDeque::FreePopData(pData);
        }
    }
    // Runs once the run flag is cleared, on the core thread, after the last packet of the loop.
    SendExitAndDrain();
}

void CProcessCommon::SendExitAndDrain()
{
    // Without a connection the exit message is not sent at all.
    if (m_pNetwork == nullptr || !m_pNetwork->IsConnected()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CProcessCommon::Run(send to server agent exit is failed because network was not connect now)");
        return;
    }
    ReqExit();
    for (int i = 0; i < EXIT_DRAIN_CHECKS; ++i) {
        // An empty send queue is taken as the exit having been handed to the network; it is
        // checked before each pause.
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
        // Back-dates the last heartbeat so the next one goes out two seconds after connecting:
        // with a 50 s period, a connect at t stamps t − 48, and now − stamp reaches 50 at t + 2.
        m_timePreSendHeartbeat = time(nullptr) - m_nHeartbeatSecond + 2;
    }
}

void GNetConnected(unsigned int /*nConnectId*/, tovr_lib::TOVR_NET_CALLBACK_TYPE nType, void* pAppend, int /*fd*/)
{
    // Only a successful connect is passed on, and only with a core object given as pAppend.
    if (pAppend != nullptr && nType == tovr_lib::TOVR_CONNECT_OK) {
        static_cast<CProcessCommon*>(pAppend)->NetConnected(nType);
    }
}
