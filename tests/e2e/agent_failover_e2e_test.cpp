// Heartbeats, the check that the server answers, failover between master
// and slave, and the restart through the configured script.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "e2e_fixture.h"
#include "poll_until.h"

namespace {

class FailoverTest : public AgentE2ETest {};

TEST_F(FailoverTest, HeartbeatsAreRegularAndAnswersKeepTheServer)
{
    // Answer check every 1 + 2 * 1 = 3 s.
    m_config["server_heartbeat_respond_second"] = "1";
    StartConnected();
    ReceivedPacket first;
    ASSERT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs, &first));
    EXPECT_EQ(0, first.nAppend);
    ReqWorkAgentHeartbeat heartbeat;
    ASSERT_TRUE(DecodeBody(first, heartbeat));
    EXPECT_EQ(0x0100000A, static_cast<int>(heartbeat.agentId));

    EXPECT_TRUE(m_agent.WaitForLog("server is respond in we want sec", kWaitMs));
    EXPECT_TRUE(
        test_support::PollUntil([&] { return m_server->CountPackets(Quv::reqWorkAgentHeartbeatCid) >= 3; }, kWaitMs));
    // The check that saw the answers kept the connection: a later request is
    // answered on it.
    ReceivedPacket answer;
    ASSERT_TRUE(AskAgentInfo(&answer));
    EXPECT_EQ(1, answer.nConnection);
    EXPECT_EQ(1, m_server->ConnectionCount());
    EXPECT_EQ(0u, m_agent.CountLog("we reconnect it"));
}

// The answer check comes after the respond time plus two heartbeat
// intervals; a sum past the largest interval means practically never, not an
// interval gone negative: the agent neither reconnects nor restarts, and
// answers on its first connection.
TEST_F(FailoverTest, RespondTimePastTheLargestIntervalNeverChecks)
{
    struct Case {
        const char* pszRespond;
        const char* pszHeartbeat;
    };
    const Case cases[] = {{"2147483647", "1"}, {"300", "1073741824"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszRespond) + " + 2 x " + c.pszHeartbeat);
        CScriptedWorkServer server(s_pKeys);
        CAgentProcess agent;
        auto config = CAgentProcess::FastConfig(agent.Root(), server.Port());
        config["server_heartbeat_respond_second"] = c.pszRespond;
        config["heartbeat_second"] = c.pszHeartbeat;
        agent.WriteConfig(config);
        agent.WritePublicKey(s_pKeys->PublicKeyPem());
        agent.StartForeground();
        // A check due at every pass would have reconnected five times and
        // restarted the agent in the core's first passes, before its first
        // heartbeat could reach the server and a request be answered.
        ASSERT_TRUE(server.WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs)) << agent.Log();
        const size_t nFrom = server.PacketLogSize();
        ReqWorkAgentInfo request;
        ReceivedPacket answer;
        ASSERT_TRUE(server.Send(request, 0));
        ASSERT_TRUE(server.WaitForPacket(Quv::rspWorkAgentInfoCid, kWaitMs, &answer, nFrom)) << agent.Log();
        EXPECT_EQ(1, answer.nConnection);
        EXPECT_EQ(1, server.ConnectionCount());
        EXPECT_EQ(0u, agent.CountLog("we reconnect it")) << agent.Log();
        EXPECT_EQ(0u, agent.CountLog("we will restart")) << agent.Log();
        EXPECT_EQ(0, agent.StopGracefully());
    }
}

TEST_F(FailoverTest, SilentMasterFailsOverToSlaveAndBack)
{
    CScriptedWorkServer slave(s_pKeys);
    m_config["server_slave_ip"] = "127.0.0.1";
    m_config["server_slave_port"] = std::to_string(slave.Port());
    m_config["server_heartbeat_respond_second"] = "1";
    m_server->SetAnswerHeartbeats(false);
    StartConnected();

    // The unanswered check switches to the slave, which answers.
    ASSERT_TRUE(slave.WaitForPacket(Quv::reqWorkAgentHeartbeatCid, 3 * kWaitMs));
    EXPECT_TRUE(m_agent.WaitForLog("server is not respond in 3sec, we reconnect it", kWaitMs));

    // Now the slave goes silent and the master answers: back to the master.
    const int nMasterConnections = m_server->ConnectionCount();
    slave.SetAnswerHeartbeats(false);
    m_server->SetAnswerHeartbeats(true);
    ASSERT_TRUE(m_server->WaitForConnections(nMasterConnections + 1, 3 * kWaitMs));
    const size_t nFrom = m_server->PacketLogSize();
    EXPECT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs, nullptr, nFrom));
    EXPECT_TRUE(m_agent.Running());
}

// A master that accepts and closes at once: each reconnect waits longer, the
// log says so once, and the breaks count like failed connects towards the
// switch to the slave (4 attempts per server here).
TEST_F(FailoverTest, AcceptAndCloseMasterIsPacedAndGivesWayToTheSlave)
{
    CScriptedWorkServer slave(s_pKeys);
    m_config["server_slave_ip"] = "127.0.0.1";
    m_config["server_slave_port"] = std::to_string(slave.Port());
    m_config["connect_failed_second_switch"] = "4";
    m_server->SetCloseOnAccept(true);
    StartAgent();
    ASSERT_TRUE(slave.WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs));
    EXPECT_EQ(4, m_server->ConnectionCount());
    EXPECT_EQ(1u, m_agent.CountLog("the connection was closed soon after it was made"));
    EXPECT_EQ(1u, m_agent.CountLog("the server closed 4 connections soon after they were made, we try another"));
}

// With no other server the pauses grow to the failed-connect pause (1 s):
// eight connections take at least the lower ends of the first seven pauses.
TEST_F(FailoverTest, AcceptAndCloseServerAloneIsReconnectedAtABoundedRate)
{
    m_config["connect_failed_second_switch"] = "600";
    m_server->SetCloseOnAccept(true);
    const auto start = std::chrono::steady_clock::now();
    StartAgent();
    ASSERT_TRUE(m_server->WaitForConnections(8, 3 * kWaitMs));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(25 + 50 + 100 + 200 + 400 + 500 + 500));
    EXPECT_TRUE(m_agent.Running());
    EXPECT_EQ(1u, m_agent.CountLog("the connection was closed soon after it was made"));
}

TEST_F(FailoverTest, SilentServersRestartThroughTheShippedScript)
{
    CScriptedWorkServer slave(s_pKeys);
    slave.SetAnswerHeartbeats(false);
    m_config["server_slave_ip"] = "127.0.0.1";
    m_config["server_slave_port"] = std::to_string(slave.Port());
    m_config["server_heartbeat_respond_second"] = "1";
    m_config["server_heartbeat_failed_times_to_exit"] = "1";
    m_server->SetAnswerHeartbeats(false);
    // The project's script, laid out as in an install tree: it finds the
    // agent given up and starts a new one as a daemon.
    mkdir((m_agent.Root() + "/tools/op").c_str(), 0755);
    m_agent.WriteFile("tools/op/restart.sh", ReadSourceFile("tools/op/restart.sh"), 0755);
    ASSERT_EQ(0, symlink(AgentBinaryPath(), (m_agent.Root() + "/bin/quv_work_agent").c_str()));
    m_config["restart_shell"] = "../tools/op/restart.sh";
    StartConnected();
    const pid_t oldPid = m_agent.Pid();

    int nStatus = -1;
    ASSERT_TRUE(m_agent.WaitExit(4 * kWaitMs, &nStatus));
    EXPECT_EQ(1, nStatus);
    EXPECT_NE(std::string::npos, m_agent.Log().find("server is not respond in 6sec, we will restart"));
    EXPECT_EQ(std::string::npos, m_agent.Log().find("the restart shell failed"));
    EXPECT_GE(slave.ConnectionCount(), 1);  // the first silent check moved it to the slave

    // The new agent got the lock: the pid file names it and it is alive.
    pid_t newPid = 0;
    test_support::PollUntil(
        [&] {
            newPid = static_cast<pid_t>(atoi(m_agent.ReadFile("log/quv_work_agent.pid").c_str()));
            return newPid > 0 && newPid != oldPid && kill(newPid, 0) == 0;
        },
        kWaitMs, 50);
    ASSERT_GT(newPid, 0);
    ASSERT_NE(oldPid, newPid);
    EXPECT_EQ(std::string::npos, m_agent.Log().find("we are running now, so we exit"));
    kill(newPid, SIGINT);
    EXPECT_TRUE(WaitForPidExit(newPid, kWaitMs));
}

TEST_F(FailoverTest, StopWhileDisconnectedDoesNotWait)
{
    m_config["server_port"] = std::to_string(loopback::UnusedPort());
    StartAgent();
    ASSERT_TRUE(m_agent.WaitForLog("CProcessCommon::Start", kWaitMs));
    EXPECT_EQ(0, m_agent.StopGracefully());
    EXPECT_NE(std::string::npos,
              m_agent.Log().find("send to server agent exit is failed because network was not connect now"));
}

TEST_F(FailoverTest, StopWhileConnectedSendsExitMessage)
{
    StartConnected();
    EXPECT_EQ(0, m_agent.StopGracefully());
    ReceivedPacket packet;
    ASSERT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentExitCid, kWaitMs, &packet));
    ReqWorkAgentExit exitMessage;
    ASSERT_TRUE(DecodeBody(packet, exitMessage));
    EXPECT_EQ(0x0100000A, static_cast<int>(exitMessage.agentId));
    EXPECT_NE(std::string::npos, m_agent.Log().find("we end"));
}

}  // namespace
