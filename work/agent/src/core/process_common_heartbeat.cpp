// CProcessCommon: heartbeats, the check that the server answers (failover and
// restart), requests for a new work server and orders to move to another
// server (the move itself: process_common_move.cpp), agent information and the
// exit message.
#include <cstdlib>
#include <string>

#include "agent_globals.h"
#include "config_rewrite.h"
#include "log.h"
#include "pid_lock.h"
#include "process_common.h"
#include "restart_shell.h"
#include "time_util.h"
#include "util.h"

void CProcessCommon::ReqHeartbeat()
{
    // WaitNewServerAnswers also calls this as its probe of a new server. m_bHeartbeat records that
    // a heartbeat has gone out.
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const uint32_t nAgentId = g_nAgentId;
    tovr_lib::Log(tovr_lib::LOG_LEVEL_LOWEST, "CProcessCommon::SendHeartbeat(send heartbeat to server, agent id: %u)",
                  nAgentId);
    ReqWorkAgentHeartbeat req;
    req.agentId = static_cast<int>(nAgentId);
    SendToServer(req, Quv::reqWorkAgentHeartbeatCid, 0);
    m_bHeartbeat = true;
}

void CProcessCommon::RspHeartbeat(const RspWorkAgentHeartbeat& /*rsp*/)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Any answer marks the current period as answered and resets the run of consecutive silent
    // periods to zero.
    m_bRespondHeartbeatOk = true;
    m_nRespondHeartbeatFailedNowCount = 0;
    tovr_lib::Log(tovr_lib::LOG_LEVEL_LOWEST, "CProcessCommon::DealHeartbeatResult(server is respond)");
}

void CProcessCommon::DealHeartbeatTimeout()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const uint32_t nRespondSecond = static_cast<uint32_t>(m_nServerHeartbeatRespondSecond.load());
    const uint32_t nFailedCount = m_nRespondHeartbeatFailedCount;
    // The restart test runs before this period is judged. With 30 s periods and a limit of 3, it
    // fires once three silent periods have been counted, and the log reports 30 × (3 + 1) = 120 s
    // of silence. A limit of 0 makes the test true on every call.
    if (m_nRespondHeartbeatFailedNowCount >= nFailedCount) {
        // Both configured: the product takes 64 bits.
        const uint64_t nSilentSecond =
            static_cast<uint64_t>(nRespondSecond) * (static_cast<uint64_t>(nFailedCount) + 1);
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CProcessCommon::DealHeartbeatTimeout(server is not respond in %llusec, we will restart)",
                      static_cast<unsigned long long>(nSilentSecond));
        RunRestartShell();
    }
    // A silent period sets the network flag to connect to the next server in the list and
    // lengthens the silent run. An answered period clears the flag, so the next period must earn
    // its own answer.
    if (!m_bRespondHeartbeatOk) {
        if (m_pNetwork != nullptr) {
            m_pNetwork->SetFlag(tovr_lib::CNetworkClientTovr::NET_FLAG_CONNECT_NEXT_SERVER);
        }
        ++m_nRespondHeartbeatFailedNowCount;
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CProcessCommon::DealHeartbeatTimeout(server is not respond in %usec, we reconnect it)",
                      nRespondSecond);
    } else {
        m_bRespondHeartbeatOk = false;
        tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                      "CProcessCommon::DealHeartbeatTimeout(server is respond in we want sec)");
    }
}

// The script usually starts a new agent: the pid-file lock is released first
// so that the new agent does not take this one for a running instance.
void CProcessCommon::RunRestartShell()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // The script path is copied under m_lock, which guards m_strRestartShell, so the command runs
    // without holding the lock.
    std::string strShell;
    {
        tovr_lib::CAutoLock lock(m_lock);
        strShell = m_strRestartShell;
    }
    // A failed release is only logged; the script still runs and the process still exits.
    int nRet = ReleasePidFileLock(m_strPidFile);
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CProcessCommon::DealHeartbeatTimeout(release pid file lock failed, errno: %d)", nRet);
    }
    RunRestartShellCommand(strShell);
    // Exit code 1 follows the script whatever the script did.
    QuvFastExit(1);
}

void CProcessCommon::ReqGetNewWs()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    tovr_lib::Log(tovr_lib::LOG_LEVEL_LOWEST, "CProcessCommon::ReqGetNewWs(need get new ws)");
    ReqWorkAgentGetNewWs req;
    req.agentId = static_cast<int>(g_nAgentId.load());
    SendToServer(req, Quv::reqWorkAgentGetNewWsCid, 0);
    // RspGetNewWs drops every answer while this counter is still zero.
    ++m_nGetNewWsRequestsSent;
}

void CProcessCommon::RspGetNewWs(const RspWorkAgentGetNewWs& rsp)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Only an answer to our own request may move the agent.
    if (m_nGetNewWsRequestsSent == 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CProcessCommon::RspGetNewWs(we did not ask for a new server, drop it)");
        return;
    }
    // exchange clears the flag and reports its old value in one step, so only the first answer
    // while it was set rewrites need_get_new_ws to 0. A failed rewrite is only logged, and the
    // in-memory flag stays cleared.
    if (g_bNeedGetNewWs.exchange(false)) {
        int nRet = RewriteConfigKeys(OwnConfigFilePath(), {{"need_get_new_ws", "0"}});
        if (nRet != 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "CProcessCommon::RspGetNewWs(change the config fail, errno: %d)",
                          nRet);
        }
    }
    // Values pass through int before narrowing, so a port of 70000 would become 4464.
    const uint32_t nIp = static_cast<uint32_t>(static_cast<int>(rsp.newServerIp));
    const uint16_t nPort = static_cast<uint16_t>(static_cast<int>(rsp.newServerPort));
    const uint32_t nSlaveIp = static_cast<uint32_t>(static_cast<int>(rsp.newServerSlaveIp));
    const uint16_t nSlavePort = static_cast<uint16_t>(static_cast<int>(rsp.newServerSlavePort));
    // Only the master address and port decide here. PlanServerMove judges the slave address and
    // rejects bad values again.
    if (nIp != 0 && nPort != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CProcessCommon::RspGetNewWs(need connect to new server)");
        DealConnectToNewServer(nIp, nPort, nSlaveIp, nSlavePort);
    } else {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CProcessCommon::RspGetNewWs(not need connect to new server)");
    }
}

void CProcessCommon::ReqConnectNewServer(const ReqWorkAgentConnectNewServer& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // A move ordered by the server is not checked against m_nGetNewWsRequestsSent, unlike an
    // answer to our own request.
    DealConnectToNewServer(static_cast<uint32_t>(static_cast<int>(req.newServerIp)),
                           static_cast<uint16_t>(static_cast<int>(req.newServerPort)),
                           static_cast<uint32_t>(static_cast<int>(req.newServerSlaveIp)),
                           static_cast<uint16_t>(static_cast<int>(req.newServerSlavePort)));
}

void CProcessCommon::ReqInfo(const ReqWorkAgentInfo& /*req*/)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const time_t now = g_timeNow;
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CProcessCommon::ReqInfo(send agent info to server, version: %s, start time: %u, now time: %u)",
                  m_strAgentVersion.c_str(), static_cast<uint32_t>(g_nStartTime), static_cast<uint32_t>(now));
    uint32_t nVersion = 0;
    // A version string that will not parse is reported as 0.
    if (tovr_lib::VersionStringToInt(nVersion, m_strAgentVersion) != 0) {
        nVersion = 0;
    }
    RspWorkAgentInfo rsp;
    rsp.agentInfo = new WorkAgentInfo;
    rsp.agentInfo->agentId = static_cast<int>(g_nAgentId.load());
    rsp.agentInfo->version = static_cast<int>(nVersion);
    // The start time is cut to 32 bits and then reinterpreted as an int for the message.
    rsp.agentInfo->startTime = static_cast<int>(static_cast<uint32_t>(g_nStartTime));
    // Region is always sent as 0.
    rsp.agentInfo->region = 0;
    SendToServer(rsp, Quv::rspWorkAgentInfoCid, 0);
}

void CProcessCommon::ReqExit()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CProcessCommon::ReqExit(send agent exit to server)");
    // The exit notice is sent with append 0, and nothing here waits for a reply.
    ReqWorkAgentExit req;
    req.agentId = static_cast<int>(g_nAgentId.load());
    SendToServer(req, Quv::reqWorkAgentExitCid, 0);
}
