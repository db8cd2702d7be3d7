// CProcessCommon: a move to another server list, ordered by the server or
// named in its answer to a request for a new work server. The move holds only
// once the new master or slave answers a heartbeat and the configuration
// names it; otherwise the agent returns to the server it had and says so
// (310).
//
//   plan (addresses as text; a bad new server: 310 at once)
//     -> switch the client's list (no switch when it is the server now)
//     -> wait for the new server's answer to a heartbeat
//     -> keep it in the configuration  ... done, no reply
//     -> else back to the old server, 310 once connected there
#include <string>
#include <vector>

#include "agent_globals.h"
#include "config_rewrite.h"
#include "log.h"
#include "packet_peek.h"
#include "process_common.h"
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

void CProcessCommon::DealConnectToNewServer(uint32_t nNewServerIp, uint16_t nNewServerPort, uint32_t nNewServerSlaveIp,
                                            uint16_t nNewServerSlavePort)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    m_respondCheckTimer.Reset(g_timeNow);
    const int nAppend = m_nNowAppend;
    if (m_pNetwork == nullptr) {
        return;
    }
    ServerMove move;
    if (!PlanServerMove(nNewServerIp, nNewServerPort, nNewServerSlaveIp, nNewServerSlavePort, move)) {
        SendConnectNewServerFailed(nAppend);
        return;
    }
    const bool bSwitch = SwitchServerList(move);
    if (!m_nContinueRun) {
        return;
    }
    bool bMoved = true;
    if (bSwitch) {
        bMoved = WaitMoveAnswered(move);
        if (!m_nContinueRun) {
            return;
        }
    }
    if (bMoved && KeepMoveInConfig(move)) {
        return;
    }
    ReturnToOldServer(move, nAppend);
}

// The addresses of the move as text, and the server connected to now; false
// (logged) when the new server names none.
bool CProcessCommon::PlanServerMove(uint32_t nNewServerIp, uint16_t nNewServerPort, uint32_t nNewServerSlaveIp,
                                    uint16_t nNewServerSlavePort, ServerMove& move)
{
    bool bOk = false;
    move.strNewIp = IpToText(nNewServerIp, bOk);
    move.nNewPort = nNewServerPort;
    // Address 0 or port 0 names no server: "0.0.0.0" would reach this host.
    if (!bOk || nNewServerIp == 0 || nNewServerPort == 0) {
        tovr_lib::Log(
            tovr_lib::LOG_LEVEL_WARNING,
            "CProcessCommon::DealConnectToNewServer(we need connect to the new server, but new server ip or port "
            "error, ip: %s, port: %hu)",
            move.strNewIp.c_str(), nNewServerPort);
        return false;
    }
    move.strSlaveIp = IpToText(nNewServerSlaveIp, bOk);
    move.nSlavePort = nNewServerSlavePort;
    move.bHasSlave = bOk && nNewServerSlaveIp != 0 && nNewServerSlavePort != 0;
    if (!move.bHasSlave) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CProcessCommon::DealConnectToNewServer(slave server ip error, ip: %s, port: %d)",
                      move.strSlaveIp.c_str(), static_cast<int>(nNewServerSlavePort));
    }
    move.nNowPort = 0;
    if (m_pNetwork->GetRemoteIpPort(move.strNowIp, move.nNowPort) != 0) {
        move.strNowIp.clear();
        move.nNowPort = 0;
    }
    tovr_lib::Log(
        tovr_lib::LOG_LEVEL_INFO,
        "CProcessCommon::DealConnectToNewServer(strNewServerIp: %s, nNewServerPort: %hu, strNewServerSlaveIp: "
        "%s, nNewServerSlavePort: %hu, strNowServerIp: %s, nNowServerPort: %hu",
        move.strNewIp.c_str(), move.nNewPort, move.strSlaveIp.c_str(), move.nSlavePort, move.strNowIp.c_str(),
        move.nNowPort);
    return true;
}

// Gives the client the new list; true when it has to leave the server it is
// connected to.
bool CProcessCommon::SwitchServerList(const ServerMove& move)
{
    m_pNetwork->ClearServer();
    m_pNetwork->AddServer(move.strNewIp, move.nNewPort);
    if (move.bHasSlave) {
        m_pNetwork->AddServer(move.strSlaveIp, move.nSlavePort);
    }
    const bool bSwitch = move.strNowIp != move.strNewIp || move.nNowPort != move.nNewPort;
    if (bSwitch) {
        m_pNetwork->SetFlag(tovr_lib::CNetworkClientTovr::NET_FLAG_CONNECT_NEW_SERVER);
    }
    return bSwitch;
}

// The move counts as made once the new master or its slave has answered a
// heartbeat: one connect time-out plus a second, at least 2 s, at most 10 s.
bool CProcessCommon::WaitMoveAnswered(const ServerMove& move)
{
    // The configured seconds may fill 32 bits of milliseconds: counted in 64.
    uint64_t nWaits = (static_cast<uint64_t>(m_nConnectTimeoutSecond.load()) + 1) * 1000 / WAIT_PAUSE_MS;
    nWaits = nWaits < NEW_SERVER_MIN_WAITS ? NEW_SERVER_MIN_WAITS : nWaits;
    nWaits = nWaits > OLD_SERVER_MAX_WAITS ? OLD_SERVER_MAX_WAITS : nWaits;
    return WaitNewServerAnswers(move.strNewIp, move.nNewPort, move.bHasSlave ? move.strSlaveIp : std::string(),
                                move.nSlavePort, static_cast<uint32_t>(nWaits));
}

// Writes the new servers into the configuration; false when that failed.
bool CProcessCommon::KeepMoveInConfig(const ServerMove& move)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                  "CProcessCommon::DealConnectToNewServer(we connected to the new server, ip: %s, port: %hu)",
                  move.strNewIp.c_str(), move.nNewPort);
    int nRet = RewriteConfigKeys(OwnConfigFilePath(), {{"server_ip", move.strNewIp},
                                                       {"server_port", std::to_string(move.nNewPort)},
                                                       {"server_slave_ip", move.strSlaveIp},
                                                       {"server_slave_port", std::to_string(move.nSlavePort)}});
    if (nRet == 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CProcessCommon::DealConnectToNewServer(change the config success)");
        return true;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "CProcessCommon::DealConnectToNewServer(change the config fail)");
    return false;
}

// The move did not hold: back to the server of before, and 310 once there.
void CProcessCommon::ReturnToOldServer(const ServerMove& move, int nAppend)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                  "CProcessCommon::DealConnectToNewServer(try to connect the old server, ip: %s, port: %hu)",
                  move.strNowIp.c_str(), move.nNowPort);
    if (move.strNowIp.empty()) {
        // There was no old server to return to: an empty list would leave the
        // client with nothing to connect to, so the new list stays.
        LogNoOldServer(move);
        return;
    }
    m_pNetwork->ClearServer();
    m_pNetwork->AddServer(move.strNowIp, move.nNowPort);
    m_pNetwork->SetFlag(tovr_lib::CNetworkClientTovr::NET_FLAG_CONNECT_NEW_SERVER);
    // Let the client act on the order before its old connection can count.
    tovr_lib::Sleep(WAIT_PAUSE_MS * 2);
    const bool bBack = WaitConnectedTo(move.strNowIp, move.nNowPort, std::string(), 0, OLD_SERVER_MAX_WAITS);
    if (!m_nContinueRun) {
        return;
    }
    if (!bBack) {
        LogNoOldServer(move);
        return;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                  "CProcessCommon::DealConnectToNewServer(we connected to the old server is ok, ip: %s, port: %hu)",
                  move.strNowIp.c_str(), move.nNowPort);
    SendConnectNewServerFailed(nAppend);
}

void CProcessCommon::LogNoOldServer(const ServerMove& move)
{
    tovr_lib::Log(
        tovr_lib::LOG_LEVEL_INFO,
        "CProcessCommon::DealConnectToNewServer(we connected to the old server is failed, we do not know what "
        "should to do, ip: %s, port: %hu)",
        move.strNowIp.c_str(), move.nNowPort);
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
