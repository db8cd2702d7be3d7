// Process-wide values of quv_work_agent, defined in agent_globals.cpp: set by
// start-up and reload in agent.cpp, the clock value by the agent core.
#ifndef QUV_AGENT_GLOBALS_H
#define QUV_AGENT_GLOBALS_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

extern std::string g_strCfgFile;
extern const std::string g_strVersion;
extern std::string g_strAgentId;
// Written by the main thread (reload, periodic re-derivation), read everywhere.
extern std::atomic<uint32_t> g_nAgentId;
extern const time_t g_nStartTime;
// Written by the main thread (reload) and cleared by the agent core thread.
extern std::atomic<bool> g_bNeedGetNewWs;
// The agent core's time of its current pass or dispatch, refreshed by the core
// thread before it handles either. Other threads read their clock themselves
// (AgentNow(), agent_clock.h): nothing wakes only to keep this current.
extern std::atomic<time_t> g_timeNow;

// Ends the process at once, without running static destructors while other
// threads still use the objects they would destroy.
[[noreturn]] void QuvFastExit(int nStatus);

#endif
