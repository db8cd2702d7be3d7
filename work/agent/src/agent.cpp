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
#include <memory>
#include <string>

#include "agent_clock.h"
#include "agent_globals.h"
#include "data_buffer.h"
#include "ethnet.h"
#include "event.h"
#include "network.h"
#include "process_common.h"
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

uint32_t ConvertAgentIdToInt(const std::string& strAgentId)
{
    uint32_t nId = 0;
    if (tovr_lib::IpStringToInt(nId, strAgentId) == 0) {
        return nId;
    }
    std::string strIp;
    int nRet = tovr_lib::EthnetGetIpAddress(strIp, strAgentId);
    if (nRet == 0) {
        nId = 0;
        if (tovr_lib::IpStringToInt(nId, strIp) != 0) {
            nId = 0;
        }
    } else {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "ReLoadCfg(EthnetGetIpAddress is return error, we try num of agent id, errno: %d)", nRet);
        nId = static_cast<uint32_t>(tovr_lib::StringToInt(strAgentId));
    }
    tovr_lib::EthnetInfoDestroy();
    return nId;
}

static void ReLoadCfg(bool bThreadsRunning)
{
    tovr_lib::CIniFile ini;
    if (ini.Load(g_strCfgFile) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "ReLoadCfg(the cfg file is error)");
        EndProcess(1, bThreadsRunning);
    }
    tovr_lib::LogFile(ini.GetIni("log_file", ""));
    tovr_lib::SetLogInfo(static_cast<uint32_t>(tovr_lib::StringToInt(ini.GetIni("log_file_max_num", "10"))),
                         static_cast<uint64_t>(tovr_lib::StringToInt(ini.GetIni("log_file_max_size", "10"))));
    if (tovr_lib::LogLevel(ini.GetIni("log_level", "INFO")) != 0) {
        tovr_lib::LogLevel(std::string("INFO"));
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "ReLoadCfg(the log level is error, will use default level)");
    }
    g_strAgentId = ini.GetIni("agent_id", "");
    uint32_t nAgentId = ConvertAgentIdToInt(g_strAgentId);
    if (nAgentId == 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "ReLoadCfg(the agent_id is not correct in config file, agent_id: %s)",
                      g_strAgentId.c_str());
        EndProcess(1, bThreadsRunning);
    }
    g_nAgentId = nAgentId;
    g_nNeedExit = tovr_lib::StringToInt(ini.GetIni("need_exit", ""));
    g_bNeedGetNewWs = tovr_lib::StringToInt(ini.GetIni("need_get_new_ws", "")) != 0;
    tovr_lib::SetTovrRecvPacketMaxSize(
        static_cast<unsigned int>(tovr_lib::StringToInt(ini.GetIni("net_recv_packet_max_size", "0"))));
}

static ConnectTimings ReadConnectTimings(const tovr_lib::CIniFile& ini)
{
    ConnectTimings timings;
    timings.nSwitchMs =
        static_cast<uint32_t>(tovr_lib::StringToInt(ini.GetIni("connect_failed_second_switch", "600"))) * 1000;
    timings.nTimeoutMs =
        static_cast<uint32_t>(tovr_lib::StringToInt(ini.GetIni("connect_timeout_second", "10"))) * 1000;
    timings.nSleepMs =
        static_cast<uint32_t>(tovr_lib::StringToInt(ini.GetIni("connect_failed_sleep_second", "10"))) * 1000;
    return timings;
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

static void MainLoop(tovr_lib::CIniFile& startCfg, tovr_lib::CNetworkClientTovr& network, CProcessCommon& core)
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
            ApplyConnectTimings(network, ReadConnectTimings(startCfg));
            core.ReloadCfg();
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

    ReLoadCfg(false);
    g_nNeedExit = 0;
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "we start");

    tovr_lib::CIniFile startCfg;
    if (startCfg.Load(g_strCfgFile) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "the cfg file is error");
        return 1;
    }
    const std::string strServerIp = startCfg.GetIni("server_ip", "");
    const std::string strServerPort = startCfg.GetIni("server_port", "");
    if (tovr_lib::CheckIpValid(strServerIp) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "the server ip address is not correct in config file");
        return 1;
    }
    const std::string strSlaveIp = startCfg.GetIni("server_slave_ip", "");
    const std::string strSlavePort = startCfg.GetIni("server_slave_port", "");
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

    const std::string strPidFile = startCfg.GetIni("pid_file", "");
    if (strPidFile.empty()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "the pid file is not correct in config file");
        return 1;
    }
    if (tovr_lib::CheckSelfRunning(strPidFile) == 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "we are running now, so we exit");
        return 0;
    }
    SetProcessLimits();

    std::unique_ptr<tovr_lib::CDataBufferSTLDeque> revQueue(new tovr_lib::CDataBufferSTLDeque(true, 0));
    std::unique_ptr<tovr_lib::CDataBufferSTLDeque> sendQueue(
        new tovr_lib::CDataBufferSTLDeque(false, SEND_QUEUE_MAX, SEND_QUEUE_MAX_BYTES));
    std::unique_ptr<CProcessCommon> core(new CProcessCommon(*revQueue, *sendQueue));
    std::unique_ptr<tovr_lib::CNetworkClientTovr> network(
        new tovr_lib::CNetworkClientTovr(*revQueue, *sendQueue, false));
    ApplyConnectTimings(*network, timings);
    core->SetAgentVersion(g_strVersion);
    core->SetCfgFile(g_strCfgFile);
    core->SetPidFile(strPidFile);
    core->SetNetwork(network.get());
    network->AddServer(strServerIp, static_cast<uint16_t>(tovr_lib::StringToInt(strServerPort)));
    network->AddServer(strSlaveIp, static_cast<uint16_t>(tovr_lib::StringToInt(strSlavePort)));

    if (core->Start() != 0) {
        QuvFastExit(1);
    }
    if (network->Start(true) != 0) {
        QuvFastExit(1);
    }

    MainLoop(startCfg, *network, *core);

    core->Stop();
    network->Stop();
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "we end\n");
    network.reset();
    core.reset();
    sendQueue.reset();
    revQueue.reset();
    return 0;
}
