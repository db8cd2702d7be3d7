// Start-up of the real agent: command line, configuration errors, the
// single-instance lock, daemon mode, agent-id forms and process limits.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e_fixture.h"
#include "poll_until.h"
#include "text_shape.h"

namespace {

// Adds nothing to AgentE2ETest; each test either uses the fixture's server and agent or builds its
// own.
class StartupTest : public AgentE2ETest {};

// One start that ends on its own: the arguments and configuration changes, the exit status, and
// the text expected where the agent reports it.
struct ExitCase {
    const char* pszName;
    // The command line after the program name. Leaving it empty gives the usage text.
    std::vector<std::string> vecArgs;
    std::map<std::string, std::string> overrides;  // "" value: key left out
    int nStatus;
    const char* pszConsole;   // expected on standard output, or null
    const char* pszLog;       // expected in the log file, or null
    const char* pszFatalKey;  // the key whose value ends the agent, named with its line, or null
};

// Each case starts an agent that must exit on its own within kWaitMs with the expected status and
// text.
TEST_F(StartupTest, EndsWithStatusAndMessage)
{
    const std::vector<ExitCase> cases = {
        {"usage", {}, {}, 1, " cfgfile/-v [not daemon]", nullptr, nullptr},
        {"version -v",
         {"-v", "whatever"},
         {},
         0,
         "The Version: 7.0.39\nCompile Time: 2019-11-18 22:13:58",
         nullptr,
         nullptr},
        {"version -V", {"-V"}, {}, 0, "The Version: 7.0.39", nullptr, nullptr},
        {"missing config", {"../etc/absent", "fg"}, {}, 1, "ReLoadCfg(the cfg file is error)", nullptr, nullptr},
        {"bad server ip",
         {"../etc/config", "fg"},
         {{"server_ip", "300.1.2.3"}},
         1,
         nullptr,
         "the server ip address is not correct in config file",
         "server_ip"},
        {"empty pid file",
         {"../etc/config", "fg"},
         {{"pid_file", ""}},
         1,
         nullptr,
         "the pid file is not correct in config file",
         "pid_file"},
        {"no agent id",
         {"../etc/config", "fg"},
         {{"agent_id", ""}},
         1,
         nullptr,
         "ReLoadCfg(the agent_id is not correct in config file, agent_id: )",
         "agent_id"},
        {"non-numeric agent id",
         {"../etc/config", "fg"},
         {{"agent_id", "no-such-if"}},
         1,
         nullptr,
         "ReLoadCfg(the agent_id is not correct in config file, agent_id: no-such-if)",
         "agent_id"},
        {"public key version 0",
         {"../etc/config", "fg"},
         {{"public_key_version", "0"}},
         1,
         nullptr,
         "CProcessCommon::LoadCfg(public key version error)",
         "public_key_version"},
        {"no address to report",
         {"../etc/config", "fg"},
         {{"file_trans_svr_bind_eth", "no-such-if|300.1.2.3"}},
         1,
         nullptr,
         "CFileTransSvrManager::LoadCfg(file_trans_svr_bind_eth in cfg file is error: no-such-if|300.1.2.3)",
         "file_trans_svr_bind_eth"},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        CAgentProcess agent;
        // The fast configuration for this agent's root, pointing at the fixture's server. Each
        // override replaces one key.
        auto config = CAgentProcess::FastConfig(agent.Root(), m_server->Port());
        for (const auto& kv : c.overrides) {
            config[kv.first] = kv.second;
        }
        agent.WriteConfig(config);
        agent.WritePublicKey(s_pKeys->PublicKeyPem());
        // Start with exactly the case's arguments. Only the cases that pass "fg" run in the
        // foreground.
        agent.Start(c.vecArgs);
        int nStatus = -1;
        ASSERT_TRUE(agent.WaitExit(kWaitMs, &nStatus));
        EXPECT_EQ(c.nStatus, nStatus);
        if (c.pszConsole != nullptr) {
            EXPECT_NE(std::string::npos, agent.Console().find(c.pszConsole)) << agent.Console();
        }
        if (c.pszLog != nullptr) {
            EXPECT_NE(std::string::npos, agent.Log().find(c.pszLog)) << agent.Log();
        }
        if (c.pszFatalKey != nullptr) {
            // Named as every other mistake is, and seen where it was started.
            const std::string strWhere = ", the agent ends, file: ../etc/config, line: " +
                                         std::to_string(CAgentProcess::LineOfKey(config, c.pszFatalKey)) +
                                         ", key: " + c.pszFatalKey + ", value: " + config[c.pszFatalKey] + ")\n";
            EXPECT_EQ(1u, CountOf(agent.Log(), strWhere)) << agent.Log();
            EXPECT_EQ(1u, CountOf(agent.Console(), strWhere)) << agent.Console();
        }
    }
}

// The text with "@ROOT@" standing for the install tree.
std::string WithRoot(std::string strText, const std::string& strRoot)
{
    for (size_t nAt = strText.find("@ROOT@"); nAt != std::string::npos; nAt = strText.find("@ROOT@", nAt)) {
        // 6 is the length of "@ROOT@".
        strText.replace(nAt, 6, strRoot);
    }
    return strText;
}

// Mistakes an operator makes in the configuration, started as a daemon the way
// an operator starts the agent: the starting command ends with the start-up's
// status, and what went wrong is on its standard error.
TEST_F(StartupTest, BadConfigurationIsToldWhereTheDaemonWasStarted)
{
    // One configuration mistake at a daemon start. The status is that of the starting command, and
    // every entry of vecMessage must be found on its console.
    struct Case {
        const char* pszName;
        std::map<std::string, std::string> overrides;
        const char* pszConfigArg;
        int nStatus;
        std::vector<std::string> vecMessage;  // all on the console
    };
    // The line number is left out of the expected parts. Each part is looked for on its own, so
    // the number between them is not compared.
    const std::string strKeyLine = "file: ../etc/config, line: ";
    // "port out of range" expects used: 4464, which is 70000 − 65536. Only "missing pid folder"
    // and the directory case end the start with a status other than 0.
    const std::vector<Case> cases = {
        {"misspelt key",
         {{"server_prot", "9501"}},
         "../etc/config",
         0,
         {"Warning(", "CIniFile::CheckKeys(unknown key, it is ignored, " + strKeyLine, "key: server_prot)\n"}},
        {"port that is no number",
         {{"server_port", "abc"}},
         "../etc/config",
         0,
         {"CIniFile::CheckValue(the value is not a whole number, " + strKeyLine,
          "key: server_port, value: abc, used: 0)\n"}},
        {"port out of range",
         {{"server_port", "70000"}},
         "../etc/config",
         0,
         {"CIniFile::CheckValue(the value is above 65535, " + strKeyLine,
          "key: server_port, value: 70000, used: 4464)\n"}},
        {"port 0",
         {{"server_port", "0"}},
         "../etc/config",
         0,
         {"CIniFile::CheckValue(the value is below 1, " + strKeyLine, "key: server_port, value: 0, used: 0)\n"}},
        {"port empty",
         {{"server_port", ""}},
         "../etc/config",
         0,
         {"CIniFile::CheckValue(the value is empty, " + strKeyLine, "key: server_port, value: , used: 0)\n"}},
        {"negative heartbeat",
         {{"heartbeat_second", "-5"}},
         "../etc/config",
         0,
         {"CIniFile::CheckValue(the value is negative, the default is used, " + strKeyLine,
          "key: heartbeat_second, value: -5, used: 50)\n"}},
        {"missing pid folder",
         {{"pid_file", "@ROOT@/absent/quv_work_agent.pid"}},
         "../etc/config",
         254,
         {"open file error, pid file: @ROOT@/absent/quv_work_agent.pid: No such file or directory\n",
          "GoDaemon(the daemon ended during its start-up, status: 254)\n", "GoDaemon parent exit\n"}},
        {"missing log folder",
         {{"log_file", "@ROOT@/absent/quv_work_agent"}},
         "../etc/config",
         0,
         {"CIniFile::CheckValue(the log file @ROOT@/absent/quv_work_agent.log cannot be opened, its lines are lost: "
          "No such file or directory, " +
              strKeyLine,
          "key: log_file, value: @ROOT@/absent/quv_work_agent, used: @ROOT@/absent/quv_work_agent)\n"}},
        {"configuration that is a directory",
         {},
         "../etc",
         1,
         {"quv_work_agent: cannot read the configuration file ../etc: Is a directory\n",
          "ReLoadCfg(the cfg file is error)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CAgentProcess agent;
        auto config = CAgentProcess::FastConfig(agent.Root(), m_server->Port());
        for (const auto& kv : c.overrides) {
            config[kv.first] = WithRoot(kv.second, agent.Root());
        }
        // The misspelt key stands in place of server_port, so the file holds only the misspelt
        // one.
        if (c.overrides.count("server_prot") != 0) {
            config.erase("server_port");
        }
        agent.WriteConfig(config);
        agent.WritePublicKey(s_pKeys->PublicKeyPem());
        // Only the configuration argument, without "fg", so the agent starts as a daemon and the
        // started process returns the start-up's status.
        agent.Start({c.pszConfigArg});
        int nStatus = -1;
        ASSERT_TRUE(agent.WaitExit(kWaitMs, &nStatus));
        EXPECT_EQ(c.nStatus, nStatus);
        const std::string strConsole = agent.Console();
        for (const std::string& strPart : c.vecMessage) {
            EXPECT_NE(std::string::npos, strConsole.find(WithRoot(strPart, agent.Root()))) << strPart << "\n"
                                                                                           << strConsole;
        }
        // Status 0 means a daemon is running. Its pid is read once the pid file holds a positive
        // number, and the daemon is stopped with SIGINT before the next case.
        if (nStatus == 0) {
            // The daemon runs on; the log holds the warning too.
            ASSERT_TRUE(test_support::PollUntil(
                [&] { return atoi(agent.ReadFile("log/quv_work_agent.pid").c_str()) > 0; }, kWaitMs));
            const pid_t daemonPid = static_cast<pid_t>(atoi(agent.ReadFile("log/quv_work_agent.pid").c_str()));
            // With log_file sent to a missing folder, the log cannot hold the warning, so the log
            // is checked only in the other cases.
            if (c.overrides.count("log_file") == 0) {
                EXPECT_NE(std::string::npos, agent.Log().find(c.vecMessage.back()));
            }
            kill(daemonPid, SIGINT);
            EXPECT_TRUE(WaitForPidExit(daemonPid, kWaitMs));
        }
    }
}

// The log's current file and every rotated one, in no particular order.
std::string AllLogFiles(const CAgentProcess& agent)
{
    std::string strAll;
    DIR* pDir = opendir((agent.Root() + "/log").c_str());
    // No log folder gives empty text.
    if (pDir == nullptr) {
        return strAll;
    }
    for (const dirent* pEntry = readdir(pDir); pEntry != nullptr; pEntry = readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        // rfind at position 0 tests the "quv_work_agent" prefix. The size check keeps the ".log"
        // comparison inside the name.
        if (strName.rfind("quv_work_agent", 0) == 0 && strName.size() > 4 &&
            strName.compare(strName.size() - 4, 4, ".log") == 0) {
            strAll += agent.ReadFile("log/" + strName);
        }
    }
    closedir(pDir);
    return strAll;
}

// Signals a reload once the started agent has settled: its first heartbeat
// (the network client starts once the start-up has told everything) and a
// request answered, since under ThreadSanitizer a signal sent while the
// start-up settles may be lost.
bool ReloadOnceSettled(CScriptedWorkServer& server, CAgentProcess& agent)
{
    if (!server.WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs)) {
        return false;
    }
    // Only an information answer logged after this point counts, so the earlier traffic cannot
    // satisfy the wait.
    const size_t nFrom = server.PacketLogSize();
    ReqWorkAgentInfo request;
    if (!server.Send(request, 0) || !server.WaitForPacket(Quv::rspWorkAgentInfoCid, kWaitMs, nullptr, nFrom)) {
        return false;
    }
    // SIGUSR1 is the reload signal these tests use.
    agent.Signal(SIGUSR1);
    return true;
}

// Mistakes that a start would take without a word: each is told like any
// other configuration mistake, on standard error at a foreground start and in
// the log, and again at a reload, while the value is used as written.
TEST_F(StartupTest, QuietMistakesAreToldAtStartAndAgainAtReload)
{
    // One value that a start accepts but is told about. The expected warning is built from
    // pszProblem, the written value and pszUsed.
    struct Case {
        const char* pszName;
        std::map<std::string, std::string> overrides;
        const char* pszKey;  // null: sound values, nothing to tell
        const char* pszProblem;
        const char* pszUsed;
        const char* pszInUse;  // the start's "configuration in use" line, or null
        // A key a start alone takes: the reload names the value in use.
        bool bStartOnly = false;
    };
    // A case that sets only six fields leaves bStartOnly false. The first case has no key and must
    // produce no CIniFile::Check line at all.
    const std::vector<Case> cases = {
        {"sound values",
         {{"server_slave_ip", "127.0.0.2"},
          {"server_slave_port", "9502"},
          {"restart_shell", "../tools/restart.sh"},
          {"file_trans_svr_bind_ip", "lo"},
          {"log_file_max_size", "1"}},
         nullptr,
         nullptr,
         nullptr,
         nullptr},
        {"slave address that is none",
         {{"server_slave_ip", "127.0.0.300"}},
         "server_slave_ip",
         "the value is not a dotted IPv4 address, the agent runs without failover",
         "none",
         "main(configuration in use, key: server_slave_ip, value: none)",
         true},
        {"slave without a port",
         {{"server_slave_ip", "127.0.0.2"}},
         "server_slave_port",
         "the value is empty, the agent cannot connect to the slave",
         "0",
         nullptr,
         true},
        {"agent id of no form",
         {{"agent_id", "10.0.0.1 x"}},
         "agent_id",
         "the value is neither a network interface, a dotted IPv4 address nor a plain decimal number",
         "10",
         "main(configuration in use, key: agent_id, value: 10)"},
        {"key version that wraps",
         {{"public_key_version", "-1"}},
         "public_key_version",
         "the value is negative",
         "4294967295",
         "main(configuration in use, key: public_key_version, value: 4294967295)"},
        {"cache size past 64 bits",
         {{"cache_max_size", "99999999999999999999999"}},
         "cache_max_size",
         "the value is above 18446744073709551615",
         "18446744073709551615",
         nullptr},
        {"negative switch",
         {{"file_trans_enable_speed", "-5"}},
         "file_trans_enable_speed",
         "the value is neither 0 nor 1, a number other than 0 is on",
         "1",
         nullptr},
        {"count past its bound",
         {{"file_trans_client_get_num_per_req", "99999999999"}},
         "file_trans_client_get_num_per_req",
         "the value is above 64",
         "64",
         "main(configuration in use, key: file_trans_client_get_num_per_req, value: 64)"},
        {"restart script missing",
         {{"restart_shell", "../tools/absent.sh"}},
         "restart_shell",
         "the restart command names no file, a silent server would end the agent without a successor",
         "../tools/absent.sh",
         nullptr},
        {"restart script not executable",
         {{"restart_shell", "../tools/plain.sh"}},
         "restart_shell",
         "the restart command names a file that is not executable, a silent server would end the agent without a "
         "successor",
         "../tools/plain.sh",
         nullptr},
        {"log size 0",
         {{"log_file_max_size", "0"}, {"log_file_max_num", "100000"}},
         "log_file_max_size",
         "the value is 0, the log rotates after every line",
         "0",
         nullptr},
        {"bind address that is none",
         {{"file_trans_svr_bind_ip", "127.0.0.300"}},
         "file_trans_svr_bind_ip",
         "the value is neither a network interface nor a dotted IPv4 address, the file listener cannot bind it and "
         "every source work fails with 313",
         "127.0.0.300",
         nullptr},
        {"digest bound above 32 bits",
         {{"file_trans_svr_check_md5_max_size", "5368709120"}},
         "file_trans_svr_check_md5_max_size",
         "the value is above 4294967295",
         "4294967295",
         "main(configuration in use, key: file_trans_svr_check_md5_max_size, value: 4294967295)"},
    };
    // Each case has its own server and agent, so the counts below hold only that case's start and
    // reload.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedWorkServer server(s_pKeys);
        CAgentProcess agent;
        auto config = CAgentProcess::FastConfig(agent.Root(), server.Port());
        config["log_level"] = "INFO";
        for (const auto& kv : c.overrides) {
            config[kv.first] = kv.second;
        }
        agent.WriteConfig(config);
        agent.WritePublicKey(s_pKeys->PublicKeyPem());
        // Both scripts are written for every case. restart.sh is executable and plain.sh is not,
        // which is what the "not executable" case relies on.
        agent.WriteFile("tools/restart.sh", "#!/bin/sh\nexit 0\n", 0755);
        agent.WriteFile("tools/plain.sh", "#!/bin/sh\nexit 0\n", 0644);
        agent.StartForeground();
        // A reload is signalled after a settled start, so the log should hold the start's warnings
        // and the reload's.
        ASSERT_TRUE(ReloadOnceSettled(server, agent));
        // The source manager reloads last, on its own thread.
        ASSERT_TRUE(test_support::PollUntil(
            [&] { return AllLogFiles(agent).find("CFileTransSvrManager::Run(ReloadCfg)") != std::string::npos; },
            kWaitMs))
            << AllLogFiles(agent);
        ASSERT_EQ(0, agent.StopGracefully());  // no rotation is under way while the folder is read

        const std::string strConsole = agent.Console();
        const std::string strLog = AllLogFiles(agent);
        if (c.pszKey == nullptr) {
            EXPECT_EQ(std::string::npos, strConsole.find("CIniFile::Check")) << strConsole;
            EXPECT_EQ(std::string::npos, strLog.find("CIniFile::Check")) << strLog;
            continue;
        }
        // For "count past its bound" this reads "CIniFile::CheckValue(the value is above 64, file:
        // ../etc/config, line: N, key: file_trans_client_get_num_per_req, value: 99999999999,
        // used: 64".
        const std::string strWarning =
            std::string("CIniFile::CheckValue(") + c.pszProblem +
            ", file: ../etc/config, line: " + std::to_string(CAgentProcess::LineOfKey(config, c.pszKey)) +
            ", key: " + c.pszKey + ", value: " + config[c.pszKey] + ", used: " + c.pszUsed;
        // For a key that only a start takes, the reload adds " (the value the agent started with)"
        // before the closing bracket. For any other key strAtReload equals the start's line.
        const std::string strAtReload =
            strWarning + (c.bStartOnly ? " (the value the agent started with)" : "") + ")\n";
        // The "):" in front fixes where the warning begins. Only the foreground start writes to
        // the console, so it appears there once.
        EXPECT_EQ(1u, CountOf(strConsole, "):" + strWarning + ")\n")) << strConsole;  // the start's
        EXPECT_EQ(1u, CountOf(strConsole, "CIniFile::Check")) << strConsole;          // nothing else to tell
        if (c.bStartOnly) {
            EXPECT_EQ(1u, CountOf(strLog, "):" + strWarning + ")\n")) << strLog;  // the start's
            EXPECT_EQ(1u, CountOf(strLog, "):" + strAtReload)) << strLog;         // the reload's
        } else {
            // The start's line and the reload's line are the same text here, so the count is 2.
            EXPECT_EQ(2u, CountOf(strLog, "):" + strAtReload)) << strLog;  // the start's and the reload's
        }
        // The "configuration in use" line is expected exactly once in the log.
        if (c.pszInUse != nullptr) {
            EXPECT_EQ(1u, CountOf(strLog, c.pszInUse)) << strLog;
        }
    }
}

// Without a readable public key the agent runs but has no session key, and
// drops every encrypted work: a start tells it on standard error and in the
// log, with the path as the agent names it and where that lies, and each
// reload tells it again.
TEST_F(StartupTest, UnreadablePublicKeyIsToldAtStartAndAgainAtReload)
{
    // A public key that is missing or not a key. Either way the agent keeps running.
    struct Case {
        const char* pszName;
        const char* pszKeyFile;  // the file's text, or null for no file
        const char* pszProblem;
    };
    const std::vector<Case> cases = {
        {"missing", nullptr, "the public key file cannot be opened: No such file or directory"},
        {"not a key", "-----BEGIN RSA PUBLIC KEY-----\nnot base64\n-----END RSA PUBLIC KEY-----\n",
         "the public key file holds no RSA public key in PKCS#1 PEM form"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedWorkServer server(s_pKeys);
        CAgentProcess agent;
        agent.WriteConfig(CAgentProcess::FastConfig(agent.Root(), server.Port()));
        if (c.pszKeyFile != nullptr) {
            agent.WritePublicKey(c.pszKeyFile);
        }
        agent.StartForeground();
        ASSERT_TRUE(ReloadOnceSettled(server, agent));
        // Waits until the reload has reached the loading step before counting what it told.
        ASSERT_TRUE(agent.WaitForLog("CProcessCommon::ReloadCfg", kWaitMs));

        // The agent names the resolved absolute path, so the root is resolved the same way for
        // comparison.
        char szRoot[PATH_MAX];
        ASSERT_NE(nullptr, realpath(agent.Root().c_str(), szRoot));
        const std::string strTold = std::string("CProcessCommon::LoadCfg(") + c.pszProblem +
                                    ", no session key can be had and encrypted works are dropped, file: "
                                    "../etc/publickey.pem, path: " +
                                    szRoot + "/etc/publickey.pem)\n";
        // Twice in the log, once at start and once at reload. The poll allows for the reload's
        // line arriving late.
        EXPECT_TRUE(test_support::PollUntil([&] { return CountOf(agent.Log(), strTold) == 2; }, kWaitMs))
            << agent.Log();
        // Once on the console, because only the foreground start writes there.
        EXPECT_EQ(1u, CountOf(agent.Console(), strTold)) << agent.Console();
        EXPECT_TRUE(agent.Running());
        EXPECT_EQ(0, agent.StopGracefully());
    }
}

// The second agent copies the first's configuration text, so it names the same files. It must exit
// with 0, its message is read from the first's log, and the first stays up.
TEST_F(StartupTest, SecondInstanceLeavesTheFirstRunning)
{
    StartConnected();
    CAgentProcess second;
    second.WriteRawConfig(m_agent.ReadFile("etc/config"));
    second.Start({m_agent.ConfigPath(), "fg"});
    int nStatus = -1;
    ASSERT_TRUE(second.WaitExit(kWaitMs, &nStatus));
    EXPECT_EQ(0, nStatus);
    EXPECT_TRUE(m_agent.WaitForLog("we are running now, so we exit", kWaitMs));
    EXPECT_TRUE(m_agent.Running());
}

// Started without "fg": the started process forks a daemon and exits with 0 after "GoDaemon parent
// exit".
TEST_F(StartupTest, DaemonHoldsLockUnderItsOwnPidAndStopsCleanly)
{
    m_config["log_level"] = "INFO";
    m_agent.WriteConfig(m_config);
    m_agent.Start({"../etc/config"});
    int nParentStatus = -1;
    ASSERT_TRUE(m_agent.WaitExit(kWaitMs, &nParentStatus));
    EXPECT_EQ(0, nParentStatus);
    EXPECT_NE(std::string::npos, m_agent.Console().find("GoDaemon parent exit"));

    ASSERT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs));
    // The pid file holds the daemon's pid, which differs from the started process's pid. kill with
    // signal 0 only checks that the daemon exists.
    pid_t daemonPid = static_cast<pid_t>(atoi(m_agent.ReadFile("log/quv_work_agent.pid").c_str()));
    ASSERT_GT(daemonPid, 0);
    EXPECT_NE(m_agent.Pid(), daemonPid);
    EXPECT_EQ(0, kill(daemonPid, 0));
    // The daemon clears the umask it inherited; its files stay private anyway.
    EXPECT_EQ(0u, FileMode(m_agent.LogPath()) & 0007);

    // SIGTERM is ignored in daemon mode; SIGINT stops it with the exit message.
    kill(daemonPid, SIGTERM);
    // SIGTERM, sent just before, left the daemon running. SIGINT ends it with status 0, and it
    // first sends the exit packet to the server.
    kill(daemonPid, SIGINT);
    int nStatus = -1;
    ASSERT_TRUE(WaitForPidExit(daemonPid, kWaitMs, &nStatus));
    EXPECT_EQ(0, nStatus);
    EXPECT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentExitCid, kWaitMs));
}

TEST_F(StartupTest, AgentIdForms)
{
    struct Case {
        const char* pszAgentId;
        uint32_t nExpected;
        bool bWarning;
    };
    const Case cases[] = {
        {"10.1.2.3", 50462986u, false},
        {"lo", 0x0100007Fu, false},
        {"12345", 12345u, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszAgentId);
        CScriptedWorkServer server(s_pKeys);
        CAgentProcess agent;
        auto config = CAgentProcess::FastConfig(agent.Root(), server.Port());
        config["agent_id"] = c.pszAgentId;
        agent.WriteConfig(config);
        agent.WritePublicKey(s_pKeys->PublicKeyPem());
        agent.StartForeground();
        ReceivedPacket packet;
        ASSERT_TRUE(server.WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs, &packet));
        ReqWorkAgentHeartbeat heartbeat;
        ASSERT_TRUE(DecodeBody(packet, heartbeat));
        // agentId is read as an int and compared as unsigned.
        EXPECT_EQ(c.nExpected, static_cast<uint32_t>(static_cast<int>(heartbeat.agentId)));
        // Only the plain number logs the interface-lookup error; the dotted form and the interface
        // name log none.
        EXPECT_EQ(c.bWarning, agent.Log().find("EthnetGetIpAddress is return error") != std::string::npos);
        EXPECT_EQ(0, agent.StopGracefully());
    }
}

TEST_F(StartupTest, LowHardOpenFileLimitIsUsedWithWarning)
{
    m_agent.WriteConfig(m_config);
    // Caps the hard open-file limit at 4096 for the next start, so the agent's own attempt to
    // raise the limit fails.
    m_agent.LimitOpenFilesForNextStart(4096);
    m_agent.StartForeground();
    ASSERT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs));
    EXPECT_TRUE(m_agent.WaitForLog("setrlimit RLIMIT_NOFILE error", kWaitMs));
    // The kernel's view of the running agent. On the "Max open files" row, the soft limit comes
    // first and the hard limit second.
    std::ifstream limits("/proc/" + std::to_string(m_agent.Pid()) + "/limits");
    std::string strLine;
    bool bFound = false;
    while (std::getline(limits, strLine)) {
        if (strLine.find("Max open files") == 0) {
            // Drops the row's label so the stream reads the two numbers.
            std::istringstream fields(strLine.substr(strlen("Max open files")));
            unsigned long nSoft = 0;
            unsigned long nHard = 0;
            fields >> nSoft >> nHard;
            EXPECT_EQ(4096u, nSoft);
            EXPECT_EQ(4096u, nHard);
            bFound = true;
        }
    }
    // Fails if the row was never found, in which case neither limit was checked.
    EXPECT_TRUE(bFound);
}

TEST_F(StartupTest, LogFileIsPrivateAndNeedExitAtStartIsIgnored)
{
    // need_exit=1 in the starting configuration does not stop the agent.
    m_config["need_exit"] = "1";
    StartConnected();
    EXPECT_TRUE(m_agent.Running());
    EXPECT_EQ(0u, FileMode(m_agent.LogPath()) & 0007);
}

// log_file_max_num = -1 is read as 4,294,967,295 files kept: with a size
// limit of 0 every line is rotated out at once, the agent runs on, and no
// rotated file is ever dropped.
TEST_F(StartupTest, LogFileCountOfMinusOneKeepsEveryRotatedFile)
{
    m_config["log_file_max_num"] = "-1";
    m_config["log_file_max_size"] = "0";
    StartConnected();
    ASSERT_TRUE(AskAgentInfo());
    ASSERT_EQ(0, m_agent.StopGracefully());  // no rotation is under way while the folder is read

    const std::string strLogDir = m_agent.Root() + "/log/";
    std::vector<uint64_t> numbers;
    std::string strAllLines;
    DIR* pDir = opendir(strLogDir.c_str());
    ASSERT_NE(nullptr, pDir);
    for (const dirent* pEntry = readdir(pDir); pEntry != nullptr; pEntry = readdir(pDir)) {
        uint64_t number = 0;
        // Eight bytes hold the seven characters %7s may read plus the terminator.
        char szRest[8] = "";
        // The current file, quv_work_agent.log, has no digits after the prefix, so sscanf returns
        // 0 and only rotated files are collected.
        if (sscanf(pEntry->d_name, "quv_work_agent%lu%7s", &number, szRest) == 2 && std::string(szRest) == ".log") {
            numbers.push_back(number);
            strAllLines += m_agent.ReadFile("log/" + std::string(pEntry->d_name));
        }
    }
    closedir(pDir);
    std::sort(numbers.begin(), numbers.end());
    ASSERT_GE(numbers.size(), 2u);
    // Sorted numbers must run 1, 2, 3 … with no gap, so no rotated file was removed.
    for (size_t i = 0; i < numbers.size(); ++i) {
        ASSERT_EQ(i + 1, numbers[i]) << "every line from the first is kept, newest in 1";
    }
    // The -1 setting is reported as used: 4294967295.
    EXPECT_NE(std::string::npos, strAllLines.find("key: log_file_max_num, value: -1, used: 4294967295"));
    // "we start" is still in one of the rotated files, so the start's first lines were never
    // dropped.
    EXPECT_NE(std::string::npos, strAllLines.find("we start"));
}

}  // namespace
