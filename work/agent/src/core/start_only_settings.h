// The keys that take effect at start only: the work-server addresses and the
// pid file. A start reads them for use; each reload reads them again to tell
// the mistakes the next start would meet, while the values in use stay.
#ifndef QUV_START_ONLY_SETTINGS_H
#define QUV_START_ONLY_SETTINGS_H

#include <cstdint>
#include <string>

#include "ini_file.h"

struct StartOnlySettings {
    std::string strServerIp;
    uint16_t nServerPort = 0;
    std::string strSlaveIp;
    uint16_t nSlavePort = 0;
    std::string strPidFile;
    bool bServerIpValid = false;
};

enum class ConfigRound { Start, Reload };

// Reads the keys and tells each mistake with the file and line. The two the
// agent cannot start with, a server_ip that is no address and an empty
// pid_file, are told at ERROR at start (the caller ends the process) and at
// WARNING at a reload.
StartOnlySettings ReadStartOnlySettings(const tovr_lib::CIniFile& ini, ConfigRound round);

#endif
