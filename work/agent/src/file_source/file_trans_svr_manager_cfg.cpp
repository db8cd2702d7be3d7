// CFileTransSvrManager: its configuration, loaded by the manager thread at
// its start and after every reload.
#include <algorithm>
#include <string>
#include <vector>

#include "address_util.h"
#include "agent_globals.h"
#include "ethnet.h"
#include "file_trans_svr_manager.h"
#include "ini_file.h"
#include "log.h"
#include "string_util.h"

namespace {
const char* const DEFAULT_BIND_ETH = "eth1|eth0";
const uint16_t DEFAULT_BEGIN_BIND_PORT = 65010;
const uint32_t DEFAULT_READ_THREADS = 4;
const uint32_t DEFAULT_MAX_CONCURRENT = 100;
const int32_t DEFAULT_KEEP_SECOND = 600;
const int32_t DEFAULT_MAX_SEND_SPEED = 13107200;
const uint32_t DEFAULT_MAX_CONNECT = 1024;
const uint32_t DEFAULT_NO_REQ_CLOSE_SECOND = 30;
const uint32_t DEFAULT_NO_READ_CLOSE_SECOND = 30;
const uint32_t DEFAULT_WINDOW_BUDGET_MB = 256;
const uint64_t MIB = 1048576;
// An interface name yields its address, a dotted address itself; else empty.
std::string AddressOfEntry(const std::string& strEntry)
{
    std::string strIp;
    if (tovr_lib::EthnetGetIpAddress(strIp, strEntry) == 0) {
        return strIp;
    }
    return tovr_lib::CheckIpValid(strEntry) == 0 ? strEntry : std::string();
}
}  // namespace

// The addresses reported to the work server. False (addresses unchanged)
// when the value yields none.
bool CFileTransSvrManager::LoadBindEth(const tovr_lib::CIniFile& ini)
{
    // An empty value names no address: an error like any other that yields none.
    const std::string strValue = ini.GetIni("file_trans_svr_bind_eth", DEFAULT_BIND_ETH);
    std::vector<std::string> vecEntry;
    tovr_lib::SplitDataToVector(vecEntry, strValue, "|");
    std::vector<uint32_t> vecBindEth;
    for (const std::string& strRaw : vecEntry) {
        std::string strIp = AddressOfEntry(tovr_lib::Trim(strRaw, " \t"));
        uint32_t nIp = 0;
        if (!strIp.empty() && tovr_lib::IpStringToInt(nIp, strIp) == 0) {
            vecBindEth.push_back(nIp);
        }
    }
    tovr_lib::EthnetInfoDestroy();
    if (vecBindEth.empty()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CFileTransSvrManager::LoadCfg(file_trans_svr_bind_eth in cfg file is error: %s)",
                      strValue.c_str());
        return false;
    }
    m_vecBindEth = vecBindEth;
    return true;
}

void CFileTransSvrManager::LoadCfg(bool bFirst)
{
    tovr_lib::CIniFile ini;
    if (ini.Load(m_strCfgFile) == 0) {
        // At start-up an agent without an address to report is unusable; on a
        // reload a typo must not end the transfers that run.
        if (!LoadBindEth(ini) && bFirst) {
            QuvFastExit(1);
        }
        std::string strBindIp = ini.GetIni("file_trans_svr_bind_ip", "");
        std::string strEthIp;
        if (!strBindIp.empty() && tovr_lib::EthnetGetIpAddress(strEthIp, strBindIp) == 0) {
            strBindIp = strEthIp;
        } else if (!strBindIp.empty() && tovr_lib::CheckIpValid(strBindIp) != 0) {
            ini.WarnValue("file_trans_svr_bind_ip",
                          "the value is neither a network interface nor a dotted IPv4 address, the file listener "
                          "cannot bind it and every source work fails with 313",
                          strBindIp);
        }
        tovr_lib::EthnetInfoDestroy();
        m_strBindIp = strBindIp;
        m_nBindPort = ini.GetPort("file_trans_svr_begin_bind_port", DEFAULT_BEGIN_BIND_PORT);
        if (bFirst) {
            m_nMaxFileReadThread = static_cast<uint32_t>(
                ini.GetIntAtLeast("file_trans_svr_max_file_read_thread", 1, DEFAULT_READ_THREADS));
        }
        // 0, also when missing: no bound.
        m_nCheckMd5MaxSize = ini.GetUInt32Bound("file_trans_svr_check_md5_max_size", 0);
        m_nWorkMaxConcurrent = ini.GetUInt32("file_trans_svr_max_concurrent", DEFAULT_MAX_CONCURRENT);
        m_nSvrThreadKeepTimeoutSecond =
            ini.GetIntAtLeast("file_trans_svr_thread_keep_timeout_second", 1, DEFAULT_KEEP_SECOND);
        m_nNotGetKeepSecondBeforeAutoDelete =
            ini.GetIntAtLeast("file_trans_svr_not_get_keep_second_before_auto_delete", 1, DEFAULT_KEEP_SECOND);
        // Read also while switched off, so that the key counts as known.
        const int32_t nSpeed = ini.GetIntNonNegative("file_trans_svr_max_send_speed", DEFAULT_MAX_SEND_SPEED);
        m_nMaxSendSpeed = ini.GetInt("file_trans_enable_speed", "0") != 0 ? nSpeed : 0;
        m_nMaxConnect = ini.GetUInt32("file_trans_svr_max_connect", DEFAULT_MAX_CONNECT);
        m_nNoReqCloseSecond = static_cast<uint32_t>(
            ini.GetIntAtLeast("file_trans_svr_no_req_close_second", 1, DEFAULT_NO_REQ_CLOSE_SECOND));
        m_nNoReadCloseSecond = static_cast<uint32_t>(
            ini.GetIntAtLeast("file_trans_svr_no_read_close_second", 1, DEFAULT_NO_READ_CLOSE_SECOND));
        g_bEnableMd5Calc = ini.GetSwitch("file_trans_svr_enable_md5_calc", true);
        m_lWindowBudget = MIB * ini.GetUInt32("file_trans_svr_window_budget_mb", DEFAULT_WINDOW_BUDGET_MB);
        m_bPrintAgentInfo = ini.GetInt("print_agent_info", "") != 0;
    }
    m_networkServer.SetNetflowSendSpeed(static_cast<uint32_t>(m_nMaxSendSpeed));
    m_networkServer.SetSendQueueTotalLimit(m_lWindowBudget != 0 ? m_lWindowBudget : MIB * DEFAULT_WINDOW_BUDGET_MB);
    m_networkServer.SetMaxConnections(std::max<uint32_t>(m_nMaxConnect, 1));
    m_networkServer.SetUnconfirmedCloseSecond(m_nNoReqCloseSecond);
    m_networkServer.SetSendStallCloseSecond(m_nNoReadCloseSecond);
}
