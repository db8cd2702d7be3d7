// CProcessCommon: heartbeats, the check that the server answers (failover and
// restart), requests for a new work server, orders to move to another server,
// agent information and the exit message.
#include <cstdlib>
#include <string>
#include <vector>

#include "agent_globals.h"
#include "config_rewrite.h"
#include "log.h"
#include "packet_peek.h"
#include "pid_lock.h"
#include "process_common.h"
#include "restart_shell.h"
#include "time_util.h"
#include "util.h"

namespace {
const int RET_NOT_MOVED = 310;
const uint32_t WAIT_PAUSE_MS = 50;
const uint32_t OLD_SERVER_MAX_WAITS = 200;  // about 10 s
const uint32_t NEW_SERVER_MIN_WAITS = 40;   // about 2 s

std::string IpToText(uint32_t nIp, bool& bOk)
{
    std::string strIp;
    bOk = tovr_lib::IpIntToString(strIp, nIp) == 0;
    return strIp;
}
}  // namespace

void CProcessCommon::ReqHeartbeat()
{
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
    m_bRespondHeartbeatOk = true;
    m_nRespondHeartbeatFailedNowCount = 0;
    tovr_lib::Log(tovr_lib::LOG_LEVEL_LOWEST, "CProcessCommon::DealHeartbeatResult(server is respond)");
}

void CProcessCommon::DealHeartbeatTimeout()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const uint32_t nRespondSecond = static_cast<uint32_t>(m_nServerHeartbeatRespondSecond.load());
    const uint32_t nFailedCount = m_nRespondHeartbeatFailedCount;
    if (m_nRespondHeartbeatFailedNowCount >= nFailedCount) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CProcessCommon::DealHeartbeatTimeout(server is not respond in %usec, we will restart)",
                      nRespondSecond * (nFailedCount + 1));
        RunRestartShell();
    }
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
    std::string strShell;
    {
        tovr_lib::CAutoLock lock(m_lock);
        strShell = m_strRestartShell;
    }
    int nRet = ReleasePidFileLock(m_strPidFile);
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CProcessCommon::DealHeartbeatTimeout(release pid file lock failed, errno: %d)", nRet);
    }
    RunRestartShellCommand(strShell);
    QuvFastExit(1);
}

void CProcessCommon::ReqGetNewWs()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    tovr_lib::Log(tovr_lib::LOG_LEVEL_LOWEST, "CProcessCommon::ReqGetNewWs(need get new ws)");
    ReqWorkAgentGetNewWs req;
    req.agentId = static_cast<int>(g_nAgentId.load());
    SendToServer(req, Quv::reqWorkAgentGetNewWsCid, 0);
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
    if (g_bNeedGetNewWs.exchange(false)) {
        int nRet = RewriteConfigKeys(OwnConfigFilePath(), {{"need_get_new_ws", "0"}});
        if (nRet != 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "CProcessCommon::RspGetNewWs(change the config fail, errno: %d)",
                          nRet);
        }
    }
    const uint32_t nIp = static_cast<uint32_t>(static_cast<int>(rsp.newServerIp));
    const uint16_t nPort = static_cast<uint16_t>(static_cast<int>(rsp.newServerPort));
    const uint32_t nSlaveIp = static_cast<uint32_t>(static_cast<int>(rsp.newServerSlaveIp));
    const uint16_t nSlavePort = static_cast<uint16_t>(static_cast<int>(rsp.newServerSlavePort));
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
    DealConnectToNewServer(static_cast<uint32_t>(static_cast<int>(req.newServerIp)),
                           static_cast<uint16_t>(static_cast<int>(req.newServerPort)),
                           static_cast<uint32_t>(static_cast<int>(req.newServerSlaveIp)),
                           static_cast<uint16_t>(static_cast<int>(req.newServerSlavePort)));
}

void CProcessCommon::SendConnectNewServerFailed(int nAppend)
{
    RspWorkAgentConnectNewServer rsp;
    rsp.ret = RET_NOT_MOVED;
    rsp.agentId = static_cast<int>(g_nAgentId.load());
    SendToServer(rsp, Quv::rspWorkAgentConnectNewServerCid, nAppend);
}

bool CProcessCommon::ConnectedToOneOf(const std::string& strIp, uint16_t nPort, const std::string& strSlaveIp,
                                      uint16_t nSlavePort)
{
    std::string strNowIp;
    uint16_t nNowPort = 0;
    if (!m_pNetwork->IsConnected() || m_pNetwork->GetRemoteIpPort(strNowIp, nNowPort) != 0) {
        return false;
    }
    return (strNowIp == strIp && nNowPort == nPort) ||
           (!strSlaveIp.empty() && strNowIp == strSlaveIp && nNowPort == nSlavePort);
}

// Waits, in 50 ms pauses, until the client is connected to one of the given
// servers; false when the core is stopping or the waits are used up.
bool CProcessCommon::WaitConnectedTo(const std::string& strIp, uint16_t nPort, const std::string& strSlaveIp,
                                     uint16_t nSlavePort, uint32_t nMaxWaits)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    for (uint32_t i = 0; i <= nMaxWaits && m_nContinueRun; ++i) {
        if (ConnectedToOneOf(strIp, nPort, strSlaveIp, nSlavePort)) {
            return true;
        }
        if (i < nMaxWaits) {
            tovr_lib::Sleep(WAIT_PAUSE_MS);
        }
    }
    return false;
}

// A server that accepts and then closes, or never answers, is no server to
// move to: the move holds only once the new master or slave has answered a
// heartbeat, within nMaxWaits pauses of 50 ms.
//
// No packet is dispatched during the move. Packets taken from the receive
// queue while looking for the answer go back in front of it, in their order.
// Those of the old connection were all queued before the new connection was
// made, so the first nOld taken cannot carry the new server's answer.
bool CProcessCommon::WaitNewServerAnswers(const std::string& strIp, uint16_t nPort, const std::string& strSlaveIp,
                                          uint16_t nSlavePort, uint32_t nMaxWaits)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    struct HeldPacket {
        char* pData;
        uint32_t nSize;
        uint32_t nSpeed;
        int nAppend;
    };
    std::vector<HeldPacket> vecHeld;
    const uint64_t nDeadline = tovr_lib::GetMonotonicMilliSecond() + uint64_t(nMaxWaits) * WAIT_PAUSE_MS;
    bool bProbed = false;
    bool bAnswered = false;
    size_t nOld = 0;
    while (!bAnswered && m_nContinueRun && tovr_lib::GetMonotonicMilliSecond() < nDeadline) {
        if (!bProbed) {
            if (!ConnectedToOneOf(strIp, nPort, strSlaveIp, nSlavePort)) {
                tovr_lib::Sleep(WAIT_PAUSE_MS);
                continue;
            }
            nOld = m_revDataBuffer.GetDataNum();
            ReqHeartbeat();
            bProbed = true;
        }
        HeldPacket held = {nullptr, 0, 0, 0};
        held.pData = m_revDataBuffer.GetFrontAndPop3(held.nSize, held.nSpeed, held.nAppend, WAIT_PAUSE_MS);
        if (held.pData == nullptr) {
            continue;
        }
        vecHeld.push_back(held);
        int nAppend = 0;
        Quv::ChoiceIdEnum choiceId = Quv::reqWorkCmdCreateCid;
        bAnswered = vecHeld.size() > nOld && PeekQuvPacket(held.pData, held.nSize, nAppend, choiceId) &&
                    choiceId == Quv::rspWorkAgentHeartbeatCid;
    }
    for (const HeldPacket& held : vecHeld) {
        m_revDataBuffer.Push3(held.pData, held.nSize, held.nSpeed, held.nAppend, tovr_lib::TOVR_DATA_HIGH_PRI);
        tovr_lib::CDataBufferSTLDeque::FreePopData(held.pData);
    }
    return bAnswered;
}

void CProcessCommon::DealConnectToNewServer(uint32_t nNewServerIp, uint16_t nNewServerPort, uint32_t nNewServerSlaveIp,
                                            uint16_t nNewServerSlavePort)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    m_respondCheckTimer.Reset(g_timeNow);
    const int nAppend = m_nNowAppend;
    if (m_pNetwork == nullptr) {
        return;
    }

    bool bOk = false;
    std::string strNewIp = IpToText(nNewServerIp, bOk);
    // Address 0 or port 0 names no server: "0.0.0.0" would reach this host.
    if (!bOk || nNewServerIp == 0 || nNewServerPort == 0) {
        tovr_lib::Log(
            tovr_lib::LOG_LEVEL_WARNING,
            "CProcessCommon::DealConnectToNewServer(we need connect to the new server, but new server ip or port "
            "error, ip: %s, port: %hu)",
            strNewIp.c_str(), nNewServerPort);
        SendConnectNewServerFailed(nAppend);
        return;
    }
    std::string strSlaveIp = IpToText(nNewServerSlaveIp, bOk);
    if (!bOk || nNewServerSlaveIp == 0 || nNewServerSlavePort == 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CProcessCommon::DealConnectToNewServer(slave server ip error, ip: %s, port: %d)",
                      strSlaveIp.c_str(), static_cast<int>(nNewServerSlavePort));
        nNewServerSlaveIp = 0;
    }
    const bool bHasSlave = nNewServerSlaveIp != 0 && nNewServerSlavePort != 0;

    std::string strNowIp;
    uint16_t nNowPort = 0;
    if (m_pNetwork->GetRemoteIpPort(strNowIp, nNowPort) != 0) {
        strNowIp.clear();
        nNowPort = 0;
    }
    tovr_lib::Log(
        tovr_lib::LOG_LEVEL_INFO,
        "CProcessCommon::DealConnectToNewServer(strNewServerIp: %s, nNewServerPort: %hu, strNewServerSlaveIp: "
        "%s, nNewServerSlavePort: %hu, strNowServerIp: %s, nNowServerPort: %hu",
        strNewIp.c_str(), nNewServerPort, strSlaveIp.c_str(), nNewServerSlavePort, strNowIp.c_str(), nNowPort);

    m_pNetwork->ClearServer();
    m_pNetwork->AddServer(strNewIp, nNewServerPort);
    if (bHasSlave) {
        m_pNetwork->AddServer(strSlaveIp, nNewServerSlavePort);
    }
    const bool bSwitch = strNowIp != strNewIp || nNowPort != nNewServerPort;
    if (bSwitch) {
        m_pNetwork->SetFlag(tovr_lib::CNetworkClientTovr::NET_FLAG_CONNECT_NEW_SERVER);
    }
    if (!m_nContinueRun) {
        return;
    }

    // The move counts as made once the new master or its slave has answered
    // a heartbeat: one connect time-out plus a second, at least 2 s, at most 10 s.
    bool bMoved = !bSwitch;
    if (bSwitch) {
        uint32_t nWaits = (static_cast<uint32_t>(m_nConnectTimeoutSecond.load()) + 1) * 1000 / WAIT_PAUSE_MS;
        nWaits = nWaits < NEW_SERVER_MIN_WAITS ? NEW_SERVER_MIN_WAITS : nWaits;
        nWaits = nWaits > OLD_SERVER_MAX_WAITS ? OLD_SERVER_MAX_WAITS : nWaits;
        bMoved = WaitNewServerAnswers(strNewIp, nNewServerPort, bHasSlave ? strSlaveIp : std::string(),
                                      nNewServerSlavePort, nWaits);
        if (!m_nContinueRun) {
            return;
        }
    }
    if (bMoved) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CProcessCommon::DealConnectToNewServer(we connected to the new server, ip: %s, port: %hu)",
                      strNewIp.c_str(), nNewServerPort);
        int nRet = RewriteConfigKeys(OwnConfigFilePath(), {{"server_ip", strNewIp},
                                                           {"server_port", std::to_string(nNewServerPort)},
                                                           {"server_slave_ip", strSlaveIp},
                                                           {"server_slave_port", std::to_string(nNewServerSlavePort)}});
        if (nRet == 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                          "CProcessCommon::DealConnectToNewServer(change the config success)");
            return;
        }
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "CProcessCommon::DealConnectToNewServer(change the config fail)");
    }

    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                  "CProcessCommon::DealConnectToNewServer(try to connect the old server, ip: %s, port: %hu)",
                  strNowIp.c_str(), nNowPort);
    if (strNowIp.empty()) {
        // There was no old server to return to: an empty list would leave the
        // client with nothing to connect to, so the new list stays.
        tovr_lib::Log(
            tovr_lib::LOG_LEVEL_INFO,
            "CProcessCommon::DealConnectToNewServer(we connected to the old server is failed, we do not know what "
            "should to do, ip: %s, port: %hu)",
            strNowIp.c_str(), nNowPort);
        return;
    }
    m_pNetwork->ClearServer();
    m_pNetwork->AddServer(strNowIp, nNowPort);
    m_pNetwork->SetFlag(tovr_lib::CNetworkClientTovr::NET_FLAG_CONNECT_NEW_SERVER);
    // Let the client act on the order before its old connection can count.
    tovr_lib::Sleep(WAIT_PAUSE_MS * 2);
    const bool bBack = WaitConnectedTo(strNowIp, nNowPort, std::string(), 0, OLD_SERVER_MAX_WAITS);
    if (!m_nContinueRun) {
        return;
    }
    if (bBack) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CProcessCommon::DealConnectToNewServer(we connected to the old server is ok, ip: %s, port: %hu)",
                      strNowIp.c_str(), nNowPort);
        SendConnectNewServerFailed(nAppend);
    } else {
        tovr_lib::Log(
            tovr_lib::LOG_LEVEL_INFO,
            "CProcessCommon::DealConnectToNewServer(we connected to the old server is failed, we do not know what "
            "should to do, ip: %s, port: %hu)",
            strNowIp.c_str(), nNowPort);
    }
}

void CProcessCommon::ReqInfo()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const time_t now = g_timeNow;
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CProcessCommon::ReqInfo(send agent info to server, version: %s, start time: %u, now time: %u)",
                  m_strAgentVersion.c_str(), static_cast<uint32_t>(g_nStartTime), static_cast<uint32_t>(now));
    uint32_t nVersion = 0;
    if (tovr_lib::VersionStringToInt(nVersion, m_strAgentVersion) != 0) {
        nVersion = 0;
    }
    RspWorkAgentInfo rsp;
    rsp.agentInfo = new WorkAgentInfo;
    rsp.agentInfo->agentId = static_cast<int>(g_nAgentId.load());
    rsp.agentInfo->version = static_cast<int>(nVersion);
    rsp.agentInfo->startTime = static_cast<int>(static_cast<uint32_t>(g_nStartTime));
    rsp.agentInfo->region = 0;
    SendToServer(rsp, Quv::rspWorkAgentInfoCid, 0);
}

void CProcessCommon::ReqExit()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CProcessCommon::ReqExit(send agent exit to server)");
    ReqWorkAgentExit req;
    req.agentId = static_cast<int>(g_nAgentId.load());
    SendToServer(req, Quv::reqWorkAgentExitCid, 0);
}
