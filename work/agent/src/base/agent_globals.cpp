// Definitions of the process-wide values declared in agent_globals.h.
#include "agent_globals.h"

#include "fatal_exit.h"

// Read once during static initialization, before main runs.
std::string g_strCfgFile;
const std::string g_strVersion = "7.0.39";
std::string g_strAgentId;
std::atomic<uint32_t> g_nAgentId(0);
const time_t g_nStartTime = time(nullptr);
std::atomic<bool> g_bNeedGetNewWs(false);
// Holds the load time until the core thread first refreshes it.
std::atomic<time_t> g_timeNow(time(nullptr));

void QuvFastExit(int nStatus)
{
    tovr_lib::ExitAtOnce(nStatus);
}
