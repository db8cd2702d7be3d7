// Entry of quv_work_agent: command line, configuration, daemon start,
// single-instance lock, process limits, the agent core and the network client,
// and the main thread's loop (stop, reload, agent-id refresh).
//
// Thread ownership: the main thread owns start-up, the loop and the stop; the
// signal handlers only store g_nContinueRun and g_nReloadCfg and signal
// g_mainWake, on which the loop sleeps until the next agent-id refresh.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "agent_clock.h"
#include "agent_config_keys.h"
#include "agent_globals.h"
#include "agent_id.h"
#include "config_key.h"
#include "data_buffer.h"
#include "event.h"
#include "fatal_exit.h"
#include "ini_check.h"
#include "network.h"
#include "process_common.h"
#include "saturating.h"
#include "start_only_settings.h"
#include "util.h"

static const char* const BUILD_TIME = "2019-11-18 22:13:58";
static const char* const ENV_PATH =
    "/sbin:/usr/sbin:/usr/local/sbin:/opt/gnome/sbin:/usr/local/bin:/usr/bin:/usr/X11R6/bin:/bin:/usr/games:"
    "/opt/gnome/bin:/usr/lib/mit/bin:/usr/lib/mit/sbin";

// Lock-free atomics: a signal may be handled on any of the agent's threads.
static std::atomic<int> g_nContinueRun{1};
static std::atomic<int> g_nReloadCfg{0};
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers store these");
static int g_nNeedExit = 0;
// Made before the handlers are installed; SetEvent is one write(), which a
// signal handler may call.
static tovr_lib::CEvent g_mainWake;

namespace {
const rlim_t OPEN_FILE_LIMIT = 100000;
const uint32_t SEND_QUEUE_MAX = 2000;
// Room for two packets of the largest size while the server does not read.
const uint64_t SEND_QUEUE_MAX_BYTES = 2ULL * tovr_lib::TOVR_MAX_ASN_PACKET_SIZE;
// The agent id is derived again once more than this many seconds have passed.
const time_t AGENT_ID_REFRESH_SECOND = 300;
// Log files, result files and state dumps: owner and group only.
const mode_t AGENT_UMASK = 027;

struct ConnectTimings {
    uint32_t nSwitchMs;
    uint32_t nTimeoutMs;
    uint32_t nSleepMs;
};
}  // namespace

static void WakeMainLoop()
{
    const int nErrno = errno;
    g_mainWake.SetEvent();
    errno = nErrno;
}

static void sig_quit(int /*nSig*/)
{
    g_nContinueRun = 0;
    WakeMainLoop();
}

static void reload_cfg(int /*nSig*/)
{
    g_nReloadCfg = 1;
    WakeMainLoop();
}

// Ends the process: through exit during start-up, at once once threads run.
[[noreturn]] static void EndProcess(int nStatus, bool bThreadsRunning)
{
    if (bThreadsRunning) {
        QuvFastExit(nStatus);
    }
    exit(nStatus);
}

// Before the log is open, standard error is the only place that tells.
static void TellStartupError(const char* pszWhat, const std::string& strPath, int nErrno)
{
    fprintf(stderr, "quv_work_agent: %s %s: %s\n", pszWhat, strPath.c_str(), strerror(nErrno));
}

// Loads the configuration; tells why on standard error when it cannot.
static int LoadConfig(tovr_lib::CIniFile& ini)
{
    const int nRet = ini.Load(g_strCfgFile);
    if (nRet != 0) {
        TellStartupError("cannot read the configuration file", g_strCfgFile, nRet == -1 ? EINVAL : errno);
    }
    return nRet;
}

static void ReadLogSettings(const tovr_lib::CIniFile& ini)
{
    tovr_lib::LogFile(tovr_lib::ReadTextKey(ini, agent_key::LOG_FILE));
    const uint32_t nMaxNum = tovr_lib::ReadUInt32Key(ini, agent_key::LOG_FILE_MAX_NUM);
    const uint32_t nMaxSize = tovr_lib::ReadUInt32Key(ini, agent_key::LOG_FILE_MAX_SIZE);
    // A size limit of 0 is kept: the log rotates after every line, so the
    // files kept hold one line each.
    if (nMaxSize == 0 && nMaxNum >= 2) {
        ini.WarnValue(agent_key::LOG_FILE_MAX_SIZE.pszName, "the value is 0, the log rotates after every line", "0");
    }
    tovr_lib::SetLogInfo(nMaxNum, nMaxSize);
    const tovr_lib::ConfigReading level = tovr_lib::EvaluateKey(ini, agent_key::LOG_LEVEL);
    tovr_lib::LogLevel(level.strValue);
    if (!level.strProblem.empty()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "ReLoadCfg(the log level is error, will use default level)");
    }
    tovr_lib::TellReading(ini, agent_key::LOG_LEVEL, level);
}

// A log file that cannot be opened loses every line; the agent runs on. At
// start the warning is seen where the agent was started, at a reload in the
// lines already logged.
static void TellUnopenableLogFile(const tovr_lib::CIniFile& ini)
{
    const std::string strLogFile = tovr_lib::ReadTextKey(ini, agent_key::LOG_FILE);
    const int nErrno = strLogFile.empty() ? 0 : tovr_lib::CheckLogFile(strLogFile);
    if (nErrno != 0) {
        ini.WarnValue(agent_key::LOG_FILE.pszName,
                      "the log file " + strLogFile + ".log cannot be opened, its lines are lost: " + strerror(nErrno),
                      strLogFile);
    }
}

// The id the text gives; a text that gives none ends the agent. A reload
// that changes the id says so: the work server sees another agent from now on.
static void ReadAgentId(const tovr_lib::CIniFile& ini, bool bThreadsRunning)
{
    const tovr_lib::ConfigReading reading = tovr_lib::EvaluateKey(ini, agent_key::AGENT_ID);
    g_strAgentId = reading.strValue;
    const uint32_t nAgentId = static_cast<uint32_t>(reading.nValue);
    if (nAgentId == 0) {
        ini.TellFatalValue(agent_key::AGENT_ID.pszName, reading.strProblem + ", the agent ends");
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "ReLoadCfg(the agent_id is not correct in config file, agent_id: %s)",
                      g_strAgentId.c_str());
        EndProcess(1, bThreadsRunning);
    }
    tovr_lib::TellReading(ini, agent_key::AGENT_ID, reading);
    const uint32_t nOldId = g_nAgentId.exchange(nAgentId);
    if (bThreadsRunning && nOldId != nAgentId) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "ReLoadCfg(the agent id changes, from: %u, to: %u, agent_id: %s)",
                      nOldId, nAgentId, g_strAgentId.c_str());
    }
}

static void ReLoadCfg(bool bThreadsRunning)
{
    tovr_lib::IniBeginCheckRound();
    tovr_lib::CIniFile ini;
    if (LoadConfig(ini) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "ReLoadCfg(the cfg file is error)");
        EndProcess(1, bThreadsRunning);
    }
    TellUnopenableLogFile(ini);
    ReadLogSettings(ini);
    ReadAgentId(ini, bThreadsRunning);
    g_nNeedExit = tovr_lib::ReadSwitchKey(ini, agent_key::NEED_EXIT) ? 1 : 0;
    g_bNeedGetNewWs = tovr_lib::ReadSwitchKey(ini, agent_key::NEED_GET_NEW_WS);
    tovr_lib::SetTovrRecvPacketMaxSize(tovr_lib::ReadUInt32Key(ini, agent_key::NET_RECV_PACKET_MAX_SIZE));
}

static ConnectTimings ReadConnectTimings(const tovr_lib::CIniFile& ini)
{
    ConnectTimings timings;
    timings.nSwitchMs =
        tovr_lib::SecondsToMilliSeconds(tovr_lib::ReadIntKey(ini, agent_key::CONNECT_FAILED_SECOND_SWITCH));
    timings.nTimeoutMs = tovr_lib::SecondsToMilliSeconds(tovr_lib::ReadIntKey(ini, agent_key::CONNECT_TIMEOUT_SECOND));
    timings.nSleepMs =
        tovr_lib::SecondsToMilliSeconds(tovr_lib::ReadIntKey(ini, agent_key::CONNECT_FAILED_SLEEP_SECOND));
    return timings;
}

// Once every component has read its keys: what the file holds that none
// asked for, and at start the values in use.
static void TellConfiguration(const tovr_lib::CIniFile& cfg, bool bAtStart)
{
    cfg.WarnUnknownKeys();
    if (!bAtStart) {
        return;
    }
    for (const auto& entry : tovr_lib::IniUsedValues()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "main(configuration in use, key: %s, value: %s)", entry.first.c_str(),
                      entry.second.c_str());
    }
}

static void ApplyConnectTimings(tovr_lib::CNetworkClientTovr& network, const ConnectTimings& timings)
{
    network.SetConnectFailedSwitchTime(timings.nSwitchMs);
    network.SetConnectTimeout(timings.nTimeoutMs);
    network.SetConnectFailedSleepTime(timings.nSleepMs);
}

static void InitDaemon()
{
    tovr_lib::GoDaemon();
    tovr_lib::SetNormalSignalIgn();
}

// 100000 open files; where the hard limit is lower and cannot be raised (an
// unprivileged container), the soft limit goes up to the hard limit instead.
static void SetOpenFileLimit()
{
    struct rlimit limit;
    limit.rlim_cur = OPEN_FILE_LIMIT;
    limit.rlim_max = OPEN_FILE_LIMIT;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
        return;
    }
    int nErrno = errno;
    struct rlimit current;
    if ((nErrno == EPERM || nErrno == EINVAL) && getrlimit(RLIMIT_NOFILE, &current) == 0 &&
        current.rlim_max != RLIM_INFINITY && current.rlim_max < OPEN_FILE_LIMIT) {
        current.rlim_cur = current.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &current) == 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "setrlimit RLIMIT_NOFILE error, errno: %d, use the hard limit: %lu", nErrno,
                          static_cast<unsigned long>(current.rlim_max));
            return;
        }
        nErrno = errno;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "setrlimit RLIMIT_NOFILE error, errno: %d", nErrno);
    exit(nErrno);
}

static void SetProcessLimits()
{
    struct rlimit limit;
    limit.rlim_cur = RLIM_INFINITY;
    limit.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        int nErrno = errno;
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "setrlimit RLIMIT_AS error, errno: %d", nErrno);
        exit(nErrno);
    }
    SetOpenFileLimit();
}

static void MainLoop(tovr_lib::CIniFile& startCfg, const StartOnlySettings& inUse,
                     tovr_lib::CNetworkClientTovr& network, CProcessCommon& core)
{
    const IClock& clock = SystemClock();
    CPeriodicTimer agentIdTimer(clock.Now());
    while (g_nContinueRun) {
        if (g_nReloadCfg) {
            g_nReloadCfg = 0;
            tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "main(receive signusr1, we will reload cfg)");
            ReLoadCfg(true);
            if (g_nNeedExit != 0) {
                tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "main(need_exit is not zero in cfg, we exit now)");
                break;
            }
            startCfg.Load(g_strCfgFile);
            ReadStartOnlySettings(startCfg, &inUse);
            ApplyConnectTimings(network, ReadConnectTimings(startCfg));
            core.ReloadCfg();
            TellConfiguration(startCfg, false);
        }
        if (agentIdTimer.Due(clock.Now(), AGENT_ID_REFRESH_SECOND + 1)) {
            uint32_t nAgentId = ConvertAgentIdToInt(g_strAgentId);
            if (nAgentId == 0) {
                tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                              "ReLoadCfg(the agent_id is not correct in config file, agent_id: %s)",
                              g_strAgentId.c_str());
            } else if (nAgentId != g_nAgentId) {
                g_nAgentId = nAgentId;
            }
        }
        // A signal that came since the flags were read has left the event
        // set, so this wait returns at once.
        const int64_t nWaitMs = agentIdTimer.MilliSecondsLeft(clock.NowMilliSecond(), AGENT_ID_REFRESH_SECOND + 1);
        g_mainWake.WaitForSingleObject(static_cast<uint32_t>(nWaitMs));
    }
}

// Builds the queues, the agent core and the network client, starts them,
// runs the main loop and stops them. The process status.
static int RunAgent(tovr_lib::CIniFile& startCfg, const StartOnlySettings& settings, const ConnectTimings& timings)
{
    // From here on threads run: a fatal error of the library, on whichever
    // thread, ends the process as the agent's own fatal path does.
    tovr_lib::SetFatalExitHook(QuvFastExit);
    std::unique_ptr<tovr_lib::CDataBufferSTLDeque> revQueue(new tovr_lib::CDataBufferSTLDeque(true, 0));
    std::unique_ptr<tovr_lib::CDataBufferSTLDeque> sendQueue(
        new tovr_lib::CDataBufferSTLDeque(false, SEND_QUEUE_MAX, SEND_QUEUE_MAX_BYTES));
    std::unique_ptr<CProcessCommon> core(new CProcessCommon(*revQueue, *sendQueue));
    std::unique_ptr<tovr_lib::CNetworkClientTovr> network(
        new tovr_lib::CNetworkClientTovr(*revQueue, *sendQueue, false));
    ApplyConnectTimings(*network, timings);
    core->SetAgentVersion(g_strVersion);
    core->SetCfgFile(g_strCfgFile);
    core->SetPidFile(settings.strPidFile);
    core->SetNetwork(network.get());
    network->AddServer(settings.strServerIp, settings.nServerPort);
    network->AddServer(settings.strSlaveIp, settings.nSlavePort);

    if (core->Start() != 0) {
        QuvFastExit(1);
    }
    TellConfiguration(startCfg, true);
    tovr_lib::SetLogEchoToStderr(false);
    if (network->Start(true) != 0) {
        QuvFastExit(1);
    }
    tovr_lib::DaemonStarted();

    MainLoop(startCfg, settings, *network, *core);

    core->Stop();
    network->Stop();
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "we end\n");
    network.reset();
    core.reset();
    sendQueue.reset();
    revQueue.reset();
    return 0;
}

int main(int argc, char* argv[])
{
    if (argc < 2) {
        printf("the args is need\n");
        printf("Usage:\n");
        printf("%s cfgfile/-v [not daemon]\n", argv[0]);
        return 1;
    }
    g_strCfgFile = argv[1];
    if (g_strCfgFile == "-V" || g_strCfgFile == "-v") {
        printf("The Version: %s\n", g_strVersion.c_str());
        printf("Compile Time: %s\n", BUILD_TIME);
        return 0;
    }

    // Until the agent runs, its warnings and errors are seen where it was started.
    tovr_lib::SetLogEchoToStderr(true);
    ReLoadCfg(false);
    g_nNeedExit = 0;
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "we start");

    tovr_lib::CIniFile startCfg;
    if (LoadConfig(startCfg) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "the cfg file is error");
        return 1;
    }
    const StartOnlySettings settings = ReadStartOnlySettings(startCfg, nullptr);
    if (!settings.bServerIpValid) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "the server ip address is not correct in config file");
        return 1;
    }
    const ConnectTimings timings = ReadConnectTimings(startCfg);

    if (argc == 2) {
        InitDaemon();
    }
    umask(AGENT_UMASK);
    // After the daemon start, which closes inherited descriptors.
    const int nWakeRet = g_mainWake.Init();
    if (nWakeRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "main(wake event init is error, ret: %d)", nWakeRet);
        return 1;
    }
    tovr_lib::SetSignal(SIGINT, sig_quit);
    tovr_lib::SetSignal(SIGQUIT, sig_quit);
    tovr_lib::SetSignal(SIGUSR1, reload_cfg);
    setenv("PATH", ENV_PATH, 1);

    if (settings.strPidFile.empty()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "the pid file is not correct in config file");
        return 1;
    }
    if (tovr_lib::CheckSelfRunning(settings.strPidFile) == 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "we are running now, so we exit");
        return 0;
    }
    SetProcessLimits();
    return RunAgent(startCfg, settings, timings);
}
