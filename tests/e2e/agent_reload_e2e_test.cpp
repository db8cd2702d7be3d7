// Reload on SIGUSR1: new log level, new timings, need_exit, and the fatal
// cases of a reload.
#include <signal.h>
#include <unistd.h>

#include "e2e_fixture.h"
#include "poll_until.h"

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

TEST_F(ReloadTest, FatalReloads)
{
    struct Case {
        const char* pszName;
        std::map<std::string, std::string> changes;
        bool bRemoveConfig;
        const char* pszLog;
    };
    const std::vector<Case> cases = {
        {"public key version 0",
         {{"public_key_version", "0"}},
         false,
         "CProcessCommon::LoadCfg(public key version error)"},
        {"agent id gone",
         {{"agent_id", "not-an-interface"}},
         false,
         "ReLoadCfg(the agent_id is not correct in config file"},
        {"config removed", {}, true, "ReLoadCfg(the cfg file is error)"},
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
    }
}

}  // namespace
