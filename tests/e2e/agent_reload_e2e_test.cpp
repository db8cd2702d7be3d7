// Reload on SIGUSR1: new log level, new timings, need_exit, and the fatal
// cases of a reload.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e_fixture.h"
#include "poll_until.h"

namespace {

class ReloadTest : public AgentE2ETest {
protected:
    void Reload(const std::map<std::string, std::string>& changes)
    {
        for (const auto& kv : changes) {
            m_config[kv.first] = kv.second;
        }
        m_agent.WriteConfig(m_config);
        const size_t nBefore = m_agent.CountLog("main(receive signusr1, we will reload cfg)");
        m_agent.Signal(SIGUSR1);
        test_support::PollUntil(
            [&] { return m_agent.CountLog("main(receive signusr1, we will reload cfg)") != nBefore; }, kWaitMs);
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
    ReqWorkAgentInfo request;
    ASSERT_TRUE(m_server->Send(request, 0));
    ASSERT_TRUE(m_server->WaitForPacket(Quv::rspWorkAgentInfoCid, kWaitMs));
    EXPECT_EQ(0u, m_agent.CountLog("CProcessCommon::ReqInfo(send agent info to server"));

    Reload({{"log_level", "DEBUG"}});
    const size_t nFrom = m_server->PacketLogSize();
    ASSERT_TRUE(m_server->Send(request, 0));
    ASSERT_TRUE(m_server->WaitForPacket(Quv::rspWorkAgentInfoCid, kWaitMs, nullptr, nFrom));
    EXPECT_TRUE(m_agent.WaitForLog("CProcessCommon::ReqInfo(send agent info to server, version: 7.0.39", kWaitMs));
}

TEST_F(ReloadTest, NewHeartbeatIntervalApplies)
{
    m_config["heartbeat_second"] = "100";
    StartConnected();
    // The connection heartbeat has gone out; the next is 100 s away.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const size_t nFrom = m_server->PacketLogSize();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(0u, CountAfter(Quv::reqWorkAgentHeartbeatCid, nFrom));

    Reload({{"heartbeat_second", "1"}});
    const size_t nAfterReload = m_server->PacketLogSize();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_GE(CountAfter(Quv::reqWorkAgentHeartbeatCid, nAfterReload), 2u);
}

TEST_F(ReloadTest, NeedExitStopsInOrder)
{
    StartConnected();
    Reload({{"need_exit", "1"}});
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
