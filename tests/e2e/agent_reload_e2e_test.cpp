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
// tell, with the file and line, while the agent keeps the server it is
// connected to and the pid file it holds.
TEST_F(ReloadTest, MistakesInStartOnlyKeysAreToldWhileTheValuesInUseStay)
{
    m_config["server_slave_ip"] = "127.0.0.1";
    m_config["server_slave_port"] = std::to_string(m_server->Port());
    StartAgent();
    ASSERT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs));
    ASSERT_TRUE(AskAgentInfo());  // settled: a signal sent earlier may be lost under ThreadSanitizer
    const std::string strPidFile = m_agent.ReadFile("log/quv_work_agent.pid");

    Reload({{"server_ip", "127.0.0.999"}, {"server_port", "99999"}, {"server_slave_port", "99999"}, {"pid_file", ""}});
    struct Told {
        const char* pszKey;
        const char* pszProblem;
        const char* pszUsed;
    };
    const Told told[] = {
        {"server_ip", "the value is not a dotted IPv4 address, a start with it ends with status 1",
         "the value the agent started with"},
        {"server_port", "the value is out of range [0, 65535]", "34463"},
        {"server_slave_port", "the value is out of range [0, 65535]", "34463"},
        {"pid_file", "the value is empty, a start with it ends with status 1", "the value the agent started with"},
    };
    const std::string strLog = m_agent.Log();
    for (const Told& t : told) {
        SCOPED_TRACE(t.pszKey);
        const std::string strWarning =
            std::string("):CIniFile::CheckValue(") + t.pszProblem +
            ", file: ../etc/config, line: " + std::to_string(CAgentProcess::LineOfKey(m_config, t.pszKey)) +
            ", key: " + t.pszKey + ", value: " + m_config[t.pszKey] + ", used: " + t.pszUsed + ")\n";
        EXPECT_EQ(1u, CountOf(strLog, strWarning)) << strLog;
    }

    ReceivedPacket answer;
    ASSERT_TRUE(AskAgentInfo(&answer));
    EXPECT_EQ(1, answer.nConnection) << "still on the server it started with";
    EXPECT_EQ(1, m_server->ConnectionCount());
    EXPECT_EQ(strPidFile, m_agent.ReadFile("log/quv_work_agent.pid"));
    EXPECT_EQ(0, m_agent.StopGracefully());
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
