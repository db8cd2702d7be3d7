#include "start_only_settings.h"

#include "ini_check.h"
#include "util.h"

namespace {

// At start the agent ends on it; at a reload it keeps what it started with.
void TellUnusable(const tovr_lib::CIniFile& ini, const char* pszKey, const std::string& strProblem, ConfigRound round)
{
    if (round == ConfigRound::Start) {
        ini.TellFatalValue(pszKey, strProblem + ", the agent ends");
    } else {
        ini.WarnValue(pszKey, strProblem + ", a start with it ends with status 1", "the value the agent started with");
    }
}

// A slave address that is not one is refused by the network client, which
// then knows the master alone.
std::string ReadSlaveAddress(const tovr_lib::CIniFile& ini)
{
    const std::string strSlaveIp = ini.GetIni("server_slave_ip", "");
    if (!strSlaveIp.empty() && tovr_lib::CheckIpValid(strSlaveIp) != 0) {
        ini.WarnValue("server_slave_ip", "the value is not a dotted IPv4 address, the agent runs without failover",
                      "none");
        tovr_lib::IniNoteKeyUsed("server_slave_ip", "none, no failover");
    }
    return strSlaveIp;
}

}  // namespace

StartOnlySettings ReadStartOnlySettings(const tovr_lib::CIniFile& ini, ConfigRound round)
{
    StartOnlySettings settings;
    settings.strServerIp = ini.GetIni("server_ip", "");
    settings.bServerIpValid = tovr_lib::CheckIpValid(settings.strServerIp) == 0;
    if (!settings.bServerIpValid) {
        TellUnusable(ini, "server_ip", "the value is not a dotted IPv4 address", round);
    }
    settings.nServerPort = ini.GetPort("server_port", 0);
    settings.strSlaveIp = ReadSlaveAddress(ini);
    settings.nSlavePort = ini.GetPort("server_slave_port", 0);
    settings.strPidFile = ini.GetIni("pid_file", "");
    if (settings.strPidFile.empty()) {
        TellUnusable(ini, "pid_file", "the value is empty", round);
    }
    return settings;
}
