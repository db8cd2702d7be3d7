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

// Reads the keys and tells each mistake with the file and line: at start
// (pInUse null) with the value read, at a reload with the value in use, the
// one the agent started with (*pInUse). The two the agent cannot start with,
// a server_ip that is no address and an empty pid_file, are told at ERROR at
// start (the caller ends the process) and at WARNING at a reload, which also
// tells a pid_file other than the one in use that a start could not write.
// A port of 0 is told for the master, and for the slave where one is set.
StartOnlySettings ReadStartOnlySettings(const tovr_lib::CIniFile& ini, const StartOnlySettings* pInUse);

#endif
