// CFileTransSvrManager: its configuration, loaded by the manager thread at
// its start and after every reload.
#include <algorithm>
#include <string>
#include <vector>

#include "agent_config_keys.h"
#include "agent_globals.h"
#include "bind_address.h"
#include "config_key.h"
#include "file_trans_svr_manager.h"
#include "ini_file.h"
#include "log.h"

namespace {
const uint32_t DEFAULT_WINDOW_BUDGET_MB = 256;
const uint64_t MIB = 1048576;
}  // namespace

// The addresses reported to the work server. At start-up an agent without an
// address to report is unusable; on a reload a typo must not end the
// transfers that run: the addresses in use stay.
void CFileTransSvrManager::LoadBindEth(const tovr_lib::CIniFile& ini, bool bFirst)
{
    const tovr_lib::ConfigKey& key = agent_key::FILE_TRANS_SVR_BIND_ETH;
    tovr_lib::ConfigReading reading = tovr_lib::EvaluateKey(ini, key);
    const std::vector<uint32_t> vecBindEth = BindEthAddresses(reading.strValue);
    if (!vecBindEth.empty()) {
        m_vecBindEth = vecBindEth;
        tovr_lib::TellReading(ini, key, reading);
        return;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                  "CFileTransSvrManager::LoadCfg(file_trans_svr_bind_eth in cfg file is error: %s)",
                  reading.strText.c_str());
    if (bFirst) {
        ini.TellFatalValue(key.pszName, reading.strProblem + ", the agent ends");
        QuvFastExit(1);
    }
    reading.strProblem += ", the addresses in use stay";
    reading.strUsed = BindEthText(m_vecBindEth);
    tovr_lib::TellReading(ini, key, reading);
}

void CFileTransSvrManager::LoadCfg(bool bFirst)
{
    tovr_lib::CIniFile ini;
    if (ini.Load(m_strCfgFile) == 0) {
        LoadBindEth(ini, bFirst);
        m_strBindIp = tovr_lib::ReadTextKey(ini, agent_key::FILE_TRANS_SVR_BIND_IP);
        m_nBindPort = tovr_lib::ReadUInt16Key(ini, agent_key::FILE_TRANS_SVR_BEGIN_BIND_PORT);
        if (bFirst) {
            m_nMaxFileReadThread =
                static_cast<uint32_t>(tovr_lib::ReadIntKey(ini, agent_key::FILE_TRANS_SVR_MAX_FILE_READ_THREAD));
        }
        // 0, also when missing: no bound. The declaration keeps it in 32 bits.
        m_nCheckMd5MaxSize =
            static_cast<uint32_t>(tovr_lib::ReadUInt64Key(ini, agent_key::FILE_TRANS_SVR_CHECK_MD5_MAX_SIZE));
        m_nWorkMaxConcurrent = tovr_lib::ReadUInt32Key(ini, agent_key::FILE_TRANS_SVR_MAX_CONCURRENT);
        m_nSvrThreadKeepTimeoutSecond = tovr_lib::ReadIntKey(ini, agent_key::FILE_TRANS_SVR_THREAD_KEEP_TIMEOUT_SECOND);
        m_nNotGetKeepSecondBeforeAutoDelete =
            tovr_lib::ReadIntKey(ini, agent_key::FILE_TRANS_SVR_NOT_GET_KEEP_SECOND_BEFORE_AUTO_DELETE);
        // Read also while switched off, so that the key counts as known.
        const int32_t nSpeed = tovr_lib::ReadIntKey(ini, agent_key::FILE_TRANS_SVR_MAX_SEND_SPEED);
        m_nMaxSendSpeed = tovr_lib::ReadSwitchKey(ini, agent_key::FILE_TRANS_ENABLE_SPEED) ? nSpeed : 0;
        m_nMaxConnect = tovr_lib::ReadUInt32Key(ini, agent_key::FILE_TRANS_SVR_MAX_CONNECT);
        m_nNoReqCloseSecond =
            static_cast<uint32_t>(tovr_lib::ReadIntKey(ini, agent_key::FILE_TRANS_SVR_NO_REQ_CLOSE_SECOND));
        m_nNoReadCloseSecond =
            static_cast<uint32_t>(tovr_lib::ReadIntKey(ini, agent_key::FILE_TRANS_SVR_NO_READ_CLOSE_SECOND));
        g_bEnableMd5Calc = tovr_lib::ReadSwitchKey(ini, agent_key::FILE_TRANS_SVR_ENABLE_MD5_CALC);
        m_lWindowBudget = MIB * tovr_lib::ReadUInt32Key(ini, agent_key::FILE_TRANS_SVR_WINDOW_BUDGET_MB);
        m_bPrintAgentInfo = tovr_lib::ReadSwitchKey(ini, agent_key::PRINT_AGENT_INFO);
    }
    m_networkServer.SetNetflowSendSpeed(static_cast<uint32_t>(m_nMaxSendSpeed));
    m_networkServer.SetSendQueueTotalLimit(m_lWindowBudget != 0 ? m_lWindowBudget : MIB * DEFAULT_WINDOW_BUDGET_MB);
    m_networkServer.SetMaxConnections(std::max<uint32_t>(m_nMaxConnect, 1));
    m_networkServer.SetUnconfirmedCloseSecond(m_nNoReqCloseSecond);
    m_networkServer.SetSendStallCloseSecond(m_nNoReadCloseSecond);
}
