/*
 * Reads the start-only keys from the ini file: master address and port, slave address and port,
 * and pid file. Each reading's problem is reported through the ini file's warning or fatal calls.
 * ReadStartOnlySettings reads the master keys itself, then calls ReadSlave and ReadPidFile. Each
 * reading goes through Tell, which warns about a problem and notes the key as used, or through
 * TellUnusable for a value a start cannot run with. With pInUse null the messages show the value
 * read; with pInUse set they show the value the agent started with.
 */
#include "start_only_settings.h"

#include <cstring>

#include "address_util.h"
#include "agent_config_keys.h"
#include "config_key.h"
#include "ini_check.h"
#include "pid_lock.h"

namespace {

// Appended to the shown value in reload warnings, so the reader knows that value is the one still
// in effect.
const char* const STARTED_WITH = " (the value the agent started with)";

// Tells the reading's problem, if any: at start with the value read, at a
// reload with the value in use, which stays.
void Tell(const tovr_lib::CIniFile& ini, const tovr_lib::ConfigKey& key, const tovr_lib::ConfigReading& reading,
          const std::string* pInUse)
{
    // At a reload the value in use replaces strUsed, both in the warning and in the used-key note.
    const std::string strUsed = pInUse != nullptr ? *pInUse : reading.strUsed;
    if (!reading.strProblem.empty()) {
        ini.WarnValue(key.pszName, reading.strProblem, pInUse != nullptr ? strUsed + STARTED_WITH : strUsed);
    }
    // The key is noted as used whether or not there was a problem.
    tovr_lib::IniNoteKeyUsed(key.pszName, strUsed);
}

// At start the agent ends on it; at a reload it keeps what it started with.
void TellUnusable(const tovr_lib::CIniFile& ini, const tovr_lib::ConfigKey& key, tovr_lib::ConfigReading reading,
                  const std::string* pInUse)
{
    if (pInUse == nullptr) {
        // At start only the fatal message is given; the key is not noted as used.
        ini.TellFatalValue(key.pszName, reading.strProblem + ", the agent ends");
        return;
    }
    // The reading is taken by value, so this suffix does not reach the caller's copy.
    reading.strProblem += ", a start with it ends with status 1";
    Tell(ini, key, reading, pInUse);
}

std::string SlaveInUse(const StartOnlySettings& settings)
{
    // Shows "none" when the in-use slave is not a valid address, matching what a start with it
    // reports.
    return tovr_lib::CheckIpValid(settings.strSlaveIp) == 0 ? settings.strSlaveIp : "none";
}

// A slave address that is not one is refused by the network client, which
// then knows the master alone.
void ReadSlave(const tovr_lib::CIniFile& ini, const StartOnlySettings* pInUse, StartOnlySettings& settings)
{
    tovr_lib::ConfigReading ip = tovr_lib::EvaluateKey(ini, agent_key::SERVER_SLAVE_IP);
    settings.strSlaveIp = ip.strValue;
    // A slave counts as set only when a value was read without a problem.
    const bool bSlave = !ip.strValue.empty() && ip.strProblem.empty();
    if (!ip.strProblem.empty()) {
        ip.strProblem += ", the agent runs without failover";
        // A problem makes the report show "none", because the slave address is then not used.
        ip.strUsed = "none";
    }
    const std::string strSlaveInUse = pInUse != nullptr ? SlaveInUse(*pInUse) : std::string();
    Tell(ini, agent_key::SERVER_SLAVE_IP, ip, pInUse != nullptr ? &strSlaveInUse : nullptr);

    tovr_lib::ConfigReading port = tovr_lib::EvaluateKey(ini, agent_key::SERVER_SLAVE_PORT);
    settings.nSlavePort = static_cast<uint16_t>(port.nValue);
    // A port of 0 is a problem only when a slave is set. The reason depends on the reading: the
    // key was not written, its text is empty, or it has a value. Example: text "0" gives "the
    // value is below 1, the agent cannot connect to the slave".
    if (bSlave && port.nValue == 0 && port.strProblem.empty()) {
        port.strProblem = !port.bWritten         ? "the key is missing"
                          : port.strText.empty() ? "the value is empty"
                                                 : "the value is below 1";
        port.strProblem += ", the agent cannot connect to the slave";
    }
    const std::string strPortInUse = pInUse != nullptr ? std::to_string(pInUse->nSlavePort) : std::string();
    Tell(ini, agent_key::SERVER_SLAVE_PORT, port, pInUse != nullptr ? &strPortInUse : nullptr);
}

// The pid file a start would lock: at a reload one other than the file held
// is tried as a start would open it.
void ReadPidFile(const tovr_lib::CIniFile& ini, const StartOnlySettings* pInUse, StartOnlySettings& settings)
{
    tovr_lib::ConfigReading pid = tovr_lib::EvaluateKey(ini, agent_key::PID_FILE);
    settings.strPidFile = pid.strValue;
    const std::string* pPidInUse = pInUse != nullptr ? &pInUse->strPidFile : nullptr;
    // An unusable pid_file reading is reported through TellUnusable and skips the open check.
    if (!pid.strProblem.empty()) {
        TellUnusable(ini, agent_key::PID_FILE, pid, pPidInUse);
        return;
    }
    // The check runs only at a reload and only for a path other than the one held, so the file
    // already locked is not opened again.
    if (pInUse != nullptr && pid.strValue != pInUse->strPidFile) {
        // A nonzero result is the errno of the failed open.
        const int nErrno = PidFileOpenError(pid.strValue);
        if (nErrno != 0) {
            pid.strProblem = std::string("the pid file cannot be opened: ") + strerror(nErrno) +
                             ", a start with it ends with status 254";
        }
    }
    Tell(ini, agent_key::PID_FILE, pid, pPidInUse);
}

}  // namespace

StartOnlySettings ReadStartOnlySettings(const tovr_lib::CIniFile& ini, const StartOnlySettings* pInUse)
{
    StartOnlySettings settings;
    const tovr_lib::ConfigReading ip = tovr_lib::EvaluateKey(ini, agent_key::SERVER_IP);
    settings.strServerIp = ip.strValue;
    // CheckIpValid returning 0 marks the address as valid.
    settings.bServerIpValid = tovr_lib::CheckIpValid(settings.strServerIp) == 0;
    const std::string* pIpInUse = pInUse != nullptr ? &pInUse->strServerIp : nullptr;
    if (!settings.bServerIpValid) {
        // An invalid master address is fatal at start and a warning at a reload.
        TellUnusable(ini, agent_key::SERVER_IP, ip, pIpInUse);
    } else {
        Tell(ini, agent_key::SERVER_IP, ip, pIpInUse);
    }

    const tovr_lib::ConfigReading port = tovr_lib::EvaluateKey(ini, agent_key::SERVER_PORT);
    settings.nServerPort = static_cast<uint16_t>(port.nValue);
    const std::string strPortInUse = pInUse != nullptr ? std::to_string(pInUse->nServerPort) : std::string();
    // The port reading is reported exactly as EvaluateKey returned it.
    Tell(ini, agent_key::SERVER_PORT, port, pInUse != nullptr ? &strPortInUse : nullptr);

    // The slave is read after the master, then the pid file; ReadSlave and ReadPidFile fill the
    // same settings object.
    ReadSlave(ini, pInUse, settings);
    ReadPidFile(ini, pInUse, settings);
    return settings;
}
