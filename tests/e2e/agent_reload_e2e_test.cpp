// Reload on SIGUSR1: new log level, new timings, need_exit, and the fatal
// cases of a reload.
#include <signal.h>
#include <unistd.h>

#include "e2e_fixture.h"
#include "poll_until.h"
#include "text_shape.h"

namespace {

class ReloadTest : public AgentE2ETest {
protected:
    // Rewrites the configuration with the changes and sends SIGUSR1.
    void SignalReload(const std::map<std::string, std::string>& changes)
    {
        for (const auto& kv : changes) {
            m_config[kv.first] = kv.second;
        }
        m_agent.WriteConfig(m_config);
        m_agent.Signal(SIGUSR1);
    }

    // Reloads and waits until the main thread hands the reload to the core:
    // the logging settings are in force from here on, and the core's own
    // settings follow at once.
    void Reload(const std::map<std::string, std::string>& changes)
    {
        const size_t nBefore = m_agent.CountLog("CProcessCommon::ReloadCfg");
        SignalReload(changes);
        ASSERT_TRUE(
            test_support::PollUntil([&] { return m_agent.CountLog("CProcessCommon::ReloadCfg") > nBefore; }, kWaitMs));
    }

    size_t CountAfter(int nChoiceId, size_t nFrom)
    {
        size_t n = 0;
        const std::vector<ReceivedPacket> packets = m_server->Packets();
        for (size_t i = nFrom; i < packets.size(); ++i) {
            n += packets[i].nChoiceId == nChoiceId ? 1 : 0;
        }
        return n;
    }
};

TEST_F(ReloadTest, NewLogLevelApplies)
{
    m_config["log_level"] = "INFO";
    StartConnected();
    ASSERT_TRUE(AskAgentInfo());
    EXPECT_EQ(0u, m_agent.CountLog("CProcessCommon::ReqInfo(send agent info to server"));

    Reload({{"log_level", "DEBUG"}});
    ASSERT_TRUE(AskAgentInfo());
    EXPECT_TRUE(m_agent.WaitForLog("CProcessCommon::ReqInfo(send agent info to server, version: 7.0.39", kWaitMs));
}

// The heartbeat interval at start-up is tested on an injected clock; here
// the reloaded one reaches the running core.
TEST_F(ReloadTest, NewHeartbeatIntervalApplies)
{
    m_config["heartbeat_second"] = "100";
    StartConnected();  // the connection's heartbeat; the next is 100 s away
    const size_t nFrom = m_server->PacketLogSize();
    Reload({{"heartbeat_second", "1"}});
    // One a second from now on: two within the bound, where 100 s gives none.
    EXPECT_TRUE(
        test_support::PollUntil([&] { return CountAfter(Quv::reqWorkAgentHeartbeatCid, nFrom) >= 2; }, kWaitMs));
}

TEST_F(ReloadTest, NeedExitStopsInOrder)
{
    StartConnected();
    SignalReload({{"need_exit", "1"}});
    int nStatus = -1;
    ASSERT_TRUE(m_agent.WaitExit(kWaitMs, &nStatus));
    EXPECT_EQ(0, nStatus);
    EXPECT_NE(std::string::npos, m_agent.Log().find("main(need_exit is not zero in cfg, we exit now)"));
    EXPECT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentExitCid, kWaitMs));
}

// The keys a start alone takes: a reload tells each mistake a start would
// meet, with the file and line and the value that stays in use, while the
// agent keeps the server it is connected to and the pid file it holds.
TEST_F(ReloadTest, MistakesInStartOnlyKeysAreToldWithTheValuesInUse)
{
    const std::string strPort = std::to_string(m_server->Port());
    m_config["server_slave_ip"] = "127.0.0.1";
    m_config["server_slave_port"] = strPort;
    StartAgent();
    ASSERT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs));
    ASSERT_TRUE(AskAgentInfo());  // settled: a signal sent earlier may be lost under ThreadSanitizer
    const std::string strPidFile = m_agent.ReadFile("log/quv_work_agent.pid");
    const std::string strPidPath = m_config["pid_file"];

    struct Told {
        const char* pszKey;
        std::string strProblem;
        std::string strInUse;
    };
    struct Round {
        std::map<std::string, std::string> changes;
        std::vector<Told> told;
    };
    const std::string strEnds = ", a start with it ends with status 1";
    const std::vector<Round> rounds = {
        {{{"server_ip", "127.0.0.999"},
          {"server_port", "99999"},
          {"server_slave_ip", "127.0.0.300"},
          {"server_slave_port", "99999"},
          {"pid_file", ""}},
         {{"server_ip", "the value is not a dotted IPv4 address" + strEnds, "127.0.0.1"},
          {"server_port", "the value is above 65535", strPort},
          {"server_slave_ip", "the value is not a dotted IPv4 address, the agent runs without failover", "127.0.0.1"},
          {"server_slave_port", "the value is above 65535", strPort},
          {"pid_file", "the value is empty" + strEnds, strPidPath}}},
        {{{"server_ip", "127.0.0.1"},
          {"server_port", ""},
          {"server_slave_ip", "127.0.0.1"},
          {"server_slave_port", "0"},
          {"pid_file", m_agent.Root() + "/absent/quv_work_agent.pid"}},
         {{"server_port", "the value is empty", strPort},
          {"server_slave_port", "the value is below 1, the agent cannot connect to the slave", strPort},
          {"pid_file", "the pid file cannot be opened: No such file or directory, a start with it ends with status 254",
           strPidPath}}},
    };
    for (const Round& round : rounds) {
        Reload(round.changes);
        const std::string strLog = m_agent.Log();
        for (const Told& t : round.told) {
            SCOPED_TRACE(std::string(t.pszKey) + " = " + m_config[t.pszKey]);
            const std::string strWarning =
                "):CIniFile::CheckValue(" + t.strProblem +
                ", file: ../etc/config, line: " + std::to_string(CAgentProcess::LineOfKey(m_config, t.pszKey)) +
                ", key: " + t.pszKey + ", value: " + m_config[t.pszKey] + ", used: " + t.strInUse +
                " (the value the agent started with))\n";
            EXPECT_EQ(1u, CountOf(strLog, strWarning)) << strLog;
        }
    }

    ReceivedPacket answer;
    ASSERT_TRUE(AskAgentInfo(&answer));
    EXPECT_EQ(1, answer.nConnection) << "still on the server it started with";
    EXPECT_EQ(1, m_server->ConnectionCount());
    EXPECT_EQ(strPidFile, m_agent.ReadFile("log/quv_work_agent.pid"));
    EXPECT_EQ(0, m_agent.StopGracefully());
}

// An agent_id that is no interface, no address and no plain number still
// gives an id, as the agent always read it: the start and a reload tell it
// with the id it gives, and a reload that changes the id says from what to
// what, once.
TEST_F(ReloadTest, MalformedAgentIdIsToldWithTheIdItGives)
{
    m_config["agent_id"] = "1.2.3";
    StartConnected();
    ReceivedPacket answer;
    ASSERT_TRUE(AskAgentInfo(&answer));
    RspWorkAgentInfo info;
    ASSERT_TRUE(DecodeBody(answer, info));
    EXPECT_EQ(1, static_cast<int>(info.agentInfo->agentId));
    const std::string strLine = std::to_string(CAgentProcess::LineOfKey(m_config, "agent_id"));
    const std::string strNoForm =
        "):CIniFile::CheckValue(the value is neither a network interface, a dotted IPv4 address nor a plain decimal "
        "number, file: ../etc/config, line: " +
        strLine + ", key: agent_id, value: ";
    EXPECT_EQ(1u, m_agent.CountLog(strNoForm + "1.2.3, used: 1)\n")) << m_agent.Log();
    EXPECT_EQ(1u, m_agent.CountLog("main(configuration in use, key: agent_id, value: 1)\n")) << m_agent.Log();

    Reload({{"agent_id", "12abc"}});
    EXPECT_EQ(1u, m_agent.CountLog(strNoForm + "12abc, used: 12)\n")) << m_agent.Log();
    EXPECT_EQ(1u, m_agent.CountLog("ReLoadCfg(the agent id changes, from: 1, to: 12, agent_id: 12abc)\n"))
        << m_agent.Log();
    ASSERT_TRUE(AskAgentInfo(&answer));
    ASSERT_TRUE(DecodeBody(answer, info));
    EXPECT_EQ(12, static_cast<int>(info.agentInfo->agentId));

    Reload({{"log_level", "DEBUG"}});  // the same id: no change to tell
    EXPECT_EQ(1u, m_agent.CountLog("the agent id changes")) << m_agent.Log();
}

// Mistakes in keys whose checks need the host (interfaces, the folders): a
// reload tells them with the file and line, and with what it uses instead.
TEST_F(ReloadTest, HostMistakesAtReloadAreToldWithTheValueUsed)
{
    StartConnected();
    ASSERT_TRUE(AskAgentInfo());
    struct Case {
        const char* pszKey;
        std::string strValue;
        std::string strProblem;
        std::string strUsed;
    };
    const std::vector<Case> cases = {
        {"file_trans_svr_bind_eth", "no-such-if",
         "no entry is a network interface with an IPv4 address or a dotted IPv4 address, the addresses in use stay",
         "127.0.0.1"},
        {"cache_dir", "/", "the value is /, which the start would empty, the default is used", "/data/quv_cache/"},
        {"cache_dir", "/etc",
         "the value is a system folder, which the start would empty, or cannot be resolved, the default is used",
         "/data/quv_cache/"},
    };
    // One after the other, each kept: the parts read the file after the core
    // has logged its reload, so a later write may reach a part of an earlier
    // reload, and then a mistake is told once more.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszKey) + " = " + c.strValue);
        Reload({{c.pszKey, c.strValue}});
        const std::string strWarning = "):CIniFile::CheckValue(" + c.strProblem + ", file: ../etc/config, line: " +
                                       std::to_string(CAgentProcess::LineOfKey(m_config, c.pszKey)) +
                                       ", key: " + c.pszKey + ", value: " + c.strValue + ", used: " + c.strUsed + ")\n";
        EXPECT_TRUE(test_support::PollUntil([&] { return m_agent.CountLog(strWarning) >= 1; }, kWaitMs))
            << m_agent.Log();
    }
    ASSERT_TRUE(AskAgentInfo());
}

// A log file that cannot be opened at a reload is told in the log the lines
// went to so far; the agent runs on.
TEST_F(ReloadTest, UnopenableLogFileAtReloadIsToldWhereTheLinesWent)
{
    StartConnected();
    ASSERT_TRUE(AskAgentInfo());
    const std::string strLogFile = m_agent.Root() + "/absent/quv_work_agent";
    SignalReload({{"log_file", strLogFile}});
    const std::string strWarning = "):CIniFile::CheckValue(the log file " + strLogFile +
                                   ".log cannot be opened, its lines are lost: No such file or directory, file: "
                                   "../etc/config, line: " +
                                   std::to_string(CAgentProcess::LineOfKey(m_config, "log_file")) +
                                   ", key: log_file, value: " + strLogFile + ", used: " + strLogFile + ")\n";
    EXPECT_TRUE(test_support::PollUntil([&] { return m_agent.CountLog(strWarning) == 1; }, kWaitMs)) << m_agent.Log();
    EXPECT_TRUE(AskAgentInfo());
    EXPECT_TRUE(m_agent.Running());
}

TEST_F(ReloadTest, FatalReloads)
{
    struct Case {
        const char* pszName;
        std::map<std::string, std::string> changes;
        bool bRemoveConfig;
        const char* pszLog;
        const char* pszFatalKey;  // the key whose value ends the agent, named with its line, or null
    };
    const std::vector<Case> cases = {
        {"public key version 0",
         {{"public_key_version", "0"}},
         false,
         "CProcessCommon::LoadCfg(public key version error)",
         "public_key_version"},
        {"agent id gone",
         {{"agent_id", "not-an-interface"}},
         false,
         "ReLoadCfg(the agent_id is not correct in config file",
         "agent_id"},
        {"config removed", {}, true, "ReLoadCfg(the cfg file is error)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedWorkServer server(s_pKeys);
        CAgentProcess agent;
        auto config = CAgentProcess::FastConfig(agent.Root(), server.Port());
        agent.WriteConfig(config);
        agent.WritePublicKey(s_pKeys->PublicKeyPem());
        agent.StartForeground();
        ASSERT_TRUE(server.WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs));
        for (const auto& kv : c.changes) {
            config[kv.first] = kv.second;
        }
        agent.WriteConfig(config);
        if (c.bRemoveConfig) {
            unlink(agent.ConfigPath().c_str());
        }
        agent.Signal(SIGUSR1);
        int nStatus = -1;
        ASSERT_TRUE(agent.WaitExit(kWaitMs, &nStatus));
        EXPECT_EQ(1, nStatus);
        EXPECT_NE(std::string::npos, agent.Log().find(c.pszLog)) << agent.Log();
        if (c.pszFatalKey != nullptr) {
            const std::string strWhere = ", the agent ends, file: ../etc/config, line: " +
                                         std::to_string(CAgentProcess::LineOfKey(config, c.pszFatalKey)) +
                                         ", key: " + c.pszFatalKey + ", value: " + config[c.pszFatalKey] + ")\n";
            EXPECT_EQ(1u, CountOf(agent.Log(), strWhere)) << agent.Log();
        }
    }
}

}  // namespace
