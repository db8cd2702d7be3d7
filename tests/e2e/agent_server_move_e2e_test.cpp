// Requests for a new work server, orders to move to another server, and the
// rewrite of the configuration file that follows a move.

#include "e2e_fixture.h"
#include "poll_until.h"

namespace {

const int kLoopback = 0x0100007F;  // 127.0.0.1 in the agent's integer convention
// The append value carried by every move order; the 310 answers in the failure tests must carry it
// back, which ties each answer to the order that caused it.
const int kAppend = 4242;

// Fixture that adds two helpers to AgentE2ETest: reading a value back from the agent's rewritten
// configuration, and sending a move order from the current scripted server.
class ServerMoveTest : public AgentE2ETest {
protected:
    // Reads etc/config again on each call, so it sees the latest rewrite. It searches for a
    // newline followed by "key = ". A key on the file's first line is therefore not found, and
    // "server_port" cannot match inside "new_server_port". An absent key gives "<missing>", which
    // no expected value equals, so the comparison fails rather than the call.
    std::string ConfigValue(const std::string& strKey)
    {
        const std::string strText = m_agent.ReadFile("etc/config");
        const std::string strPrefix = strKey + " = ";
        size_t nPos = strText.find("\n" + strPrefix);
        if (nPos == std::string::npos) {
            return "<missing>";
        }
        // Skips the newline and the prefix. For "server_port" that is 1 + 14 = 15 characters,
        // which puts nPos on the value's first character.
        nPos += 1 + strPrefix.size();
        // On a last line without a trailing newline, find returns npos and substr takes the rest
        // of the text.
        return strText.substr(nPos, strText.find('\n', nPos) - nPos);
    }

    // Sends the order with kAppend. The ASSERT inside this void helper only returns from the
    // helper, so the calling test goes on and fails at its next wait.
    void OrderMove(int nIp, int nPort, int nSlaveIp, int nSlavePort)
    {
        ReqWorkAgentConnectNewServer order;
        order.newServerIp = nIp;
        order.newServerPort = nPort;
        order.newServerSlaveIp = nSlaveIp;
        order.newServerSlavePort = nSlavePort;
        ASSERT_TRUE(m_server->Send(order, kAppend));
    }
};

// need_get_new_ws=1 makes the agent ask for a new server. This test checks that it stops after two
// requests, and that an answer naming no server clears the flag without moving.
TEST_F(ServerMoveTest, NewServerAskedAtMostTwiceAndAnswerClearsTheFlag)
{
    m_config["need_get_new_ws"] = "1";
    StartConnected();
    ASSERT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentGetNewWsCid, kWaitMs));
    // Several more heartbeats, still two requests at most.
    const size_t nHeartbeats = m_server->CountPackets(Quv::reqWorkAgentHeartbeatCid);
    EXPECT_TRUE(test_support::PollUntil(
        [&] { return m_server->CountPackets(Quv::reqWorkAgentHeartbeatCid) >= nHeartbeats + 3; }, kWaitMs));
    // Exactly two requests, even though several more heartbeats have passed.
    EXPECT_EQ(2u, m_server->CountPackets(Quv::reqWorkAgentGetNewWsCid));

    RspWorkAgentGetNewWs answer;
    answer.newServerIp = kLoopback;
    answer.newServerPort = 65536;  // low 16 bits 0: no new server
    ASSERT_TRUE(m_server->Send(answer, 0));
    ASSERT_TRUE(m_agent.WaitForLog("RspGetNewWs(not need connect to new server)", kWaitMs));
    // The flag is written back as 0 while server_port keeps the current server's port, and the
    // agent stays on its single connection.
    EXPECT_EQ("0", ConfigValue("need_get_new_ws"));
    EXPECT_EQ(std::to_string(m_server->Port()), ConfigValue("server_port"));
    EXPECT_EQ(1, m_server->ConnectionCount());
}

TEST_F(ServerMoveTest, NewServerAnswerNamingLiveServerMovesThere)
{
    // Built before the agent starts, so its port exists by the time the answer names it.
    CScriptedWorkServer newServer(s_pKeys);
    m_config["need_get_new_ws"] = "1";
    StartConnected();
    ASSERT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentGetNewWsCid, kWaitMs));
    RspWorkAgentGetNewWs answer;
    answer.newServerIp = kLoopback;
    answer.newServerPort = newServer.Port();
    ASSERT_TRUE(m_server->Send(answer, 0));
    // The new server must receive a heartbeat before the configuration rewrite is awaited. The
    // rewrite follows a move that holds.
    ASSERT_TRUE(newServer.WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs));
    ASSERT_TRUE(m_agent.WaitForLog("change the config success", kWaitMs));
    EXPECT_EQ("0", ConfigValue("need_get_new_ws"));
    EXPECT_EQ(std::to_string(newServer.Port()), ConfigValue("server_port"));
}

TEST_F(ServerMoveTest, OrderToLiveServerMovesAndRewritesWithoutReply)
{
    CScriptedWorkServer newServer(s_pKeys);
    StartConnected();
    // Slave port 0 is written to the file as given, as the server_slave_port check below shows.
    OrderMove(kLoopback, newServer.Port(), kLoopback, 0);
    ASSERT_TRUE(newServer.WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs));
    ASSERT_TRUE(m_agent.WaitForLog("change the config success", kWaitMs));
    EXPECT_EQ("127.0.0.1", ConfigValue("server_ip"));
    EXPECT_EQ(std::to_string(newServer.Port()), ConfigValue("server_port"));
    EXPECT_EQ("0", ConfigValue("server_slave_port"));
    // public_key_version was not part of the order; it keeps the value from the fixture's
    // configuration.
    EXPECT_EQ("1", ConfigValue("public_key_version"));  // other keys untouched
    // A move that succeeds gets no reply on either the old server or the new one.
    EXPECT_EQ(0u, m_server->CountPackets(Quv::rspWorkAgentConnectNewServerCid));
    EXPECT_EQ(0u, newServer.CountPackets(Quv::rspWorkAgentConnectNewServerCid));
}

TEST_F(ServerMoveTest, OrderToCurrentServerKeepsTheConnection)
{
    StartConnected();
    // Names the server the agent is already on.
    OrderMove(kLoopback, m_server->Port(), 0, 0);
    ASSERT_TRUE(m_agent.WaitForLog("change the config success", kWaitMs));
    // Only packets logged after the rewrite count, so the heartbeat awaited is one sent after the
    // order, not one from before it.
    const size_t nFrom = m_server->PacketLogSize();
    ASSERT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs, nullptr, nFrom));
    EXPECT_EQ(1, m_server->ConnectionCount());
    EXPECT_EQ(0u, m_server->CountPackets(Quv::rspWorkAgentConnectNewServerCid));
}

// A move holds only when the new server answers a heartbeat in time: one that
// is down, that accepts and closes, or that never answers is left again, the
// order is answered with 310 on the old server, and the file stays as it was.
TEST_F(ServerMoveTest, OrderToServerThatDoesNotAnswerReturnsAndAnswers310)
{
    // One way for the new server to fail. bListening false means nothing is listening on the named
    // port.
    struct Case {
        const char* pszName;
        bool bListening;
        bool bCloseOnAccept;
        bool bAnswerHeartbeats;
    };
    const Case cases[] = {
        {"down", false, false, false},
        {"accepts and closes", true, true, false},
        {"never answers", true, false, false},
    };
    StartConnected();
    const std::string strConfigBefore = m_agent.ReadFile("etc/config");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedWorkServer newServer(s_pKeys);
        newServer.SetCloseOnAccept(c.bCloseOnAccept);
        newServer.SetAnswerHeartbeats(c.bAnswerHeartbeats);
        // For "down", a port with no listener. The scripted server built for this case is then
        // left unused.
        const int nPort = c.bListening ? newServer.Port() : loopback::UnusedPort();
        // Taken fresh in each case because all three cases share one agent and one old server,
        // whose counts grow from case to case.
        const int nOldConnections = m_server->ConnectionCount();
        const size_t nFrom = m_server->PacketLogSize();
        OrderMove(kLoopback, nPort, 0, 0);
        ReceivedPacket packet;
        // Three times the usual wait, since the agent must first try the new server and give up
        // before it answers on the old one.
        ASSERT_TRUE(m_server->WaitForPacket(Quv::rspWorkAgentConnectNewServerCid, 3 * kWaitMs, &packet, nFrom));
        EXPECT_EQ(kAppend, packet.nAppend);
        // The answer comes on the old server's next connection, one past the count before the
        // order. So the agent left the old server and came back before answering.
        EXPECT_EQ(nOldConnections + 1, packet.nConnection);
        RspWorkAgentConnectNewServer rsp;
        ASSERT_TRUE(DecodeBody(packet, rsp));
        EXPECT_EQ(310, static_cast<int>(rsp.ret));
        EXPECT_EQ(0x0100000A, static_cast<int>(rsp.agentId));
        if (c.bListening) {
            // The listening servers were actually reached at least once. The agent gave up on
            // them; it did not skip them.
            EXPECT_GE(newServer.ConnectionCount(), 1);
        }
        // The file is compared byte for byte with the text taken before the first case. No failed
        // move writes to it.
        EXPECT_EQ(strConfigBefore, m_agent.ReadFile("etc/config"));
        // Still served by the old server afterwards.
        const size_t nAfter = m_server->PacketLogSize();
        // Heartbeats logged after the answer show that the old server is serving again before the
        // next case begins.
        EXPECT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs, nullptr, nAfter));
    }
    // Across all three cases no rewrite was logged.
    EXPECT_EQ(0u, m_agent.CountLog("change the config success"));
}

// Requests that reach the agent while it waits for the new server are
// handled after the move, in their order.
TEST_F(ServerMoveTest, RequestsArrivingDuringTheMoveAreHandledAfterIt)
{
    // The new server is listening before the combined write below names its port.
    CScriptedWorkServer newServer(s_pKeys);
    StartConnected();
    ReqWorkAgentConnectNewServer order;
    order.newServerIp = kLoopback;
    order.newServerPort = newServer.Port();
    ReqWorkAgentInfo request;
    // One write: the request is queued behind the order before the move starts.
    ASSERT_TRUE(m_server->SendRaw(CScriptedWorkServer::EncodePacket(order, kAppend) +
                                  CScriptedWorkServer::EncodePacket(request, 1)));
    ASSERT_TRUE(m_agent.WaitForLog("change the config success", kWaitMs));
    // The information request queued behind the order is answered on the new server, which shows
    // it was held through the move rather than answered on the old one.
    EXPECT_TRUE(newServer.WaitForPacket(Quv::rspWorkAgentInfoCid, kWaitMs));
    EXPECT_EQ(std::to_string(newServer.Port()), ConfigValue("server_port"));
}

TEST_F(ServerMoveTest, OrderNamingNoServerIsRefusedAtOnce)
{
    struct Case {
        const char* pszName;
        int nIp;
        int nPort;
    };
    // An address of 0, a port of 0 and a port of 65536 all name no server. Each is answered with
    // 310 without any connection attempt.
    const Case cases[] = {{"address 0", 0, 8000}, {"port 0", kLoopback, 0}, {"port 65536", kLoopback, 65536}};
    StartConnected();
    const std::string strConfigBefore = m_agent.ReadFile("etc/config");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const size_t nFrom = m_server->PacketLogSize();
        OrderMove(c.nIp, c.nPort, 0, 0);
        ReceivedPacket packet;
        ASSERT_TRUE(m_server->WaitForPacket(Quv::rspWorkAgentConnectNewServerCid, kWaitMs, &packet, nFrom));
        RspWorkAgentConnectNewServer rsp;
        ASSERT_TRUE(DecodeBody(packet, rsp));
        EXPECT_EQ(310, static_cast<int>(rsp.ret));
        EXPECT_EQ(kAppend, packet.nAppend);
    }
    // After all three refusals the agent still has its first connection, so none of them made it
    // leave.
    EXPECT_EQ(1, m_server->ConnectionCount());
    EXPECT_EQ(strConfigBefore, m_agent.ReadFile("etc/config"));
}

TEST_F(ServerMoveTest, AgentInformationAnswersWithAppendZero)
{
    StartConnected();
    ReqWorkAgentInfo request;
    request.fill = 99;
    // Append 777 is sent so the check below can show that it is not echoed.
    ASSERT_TRUE(m_server->Send(request, 777));
    ReceivedPacket packet;
    ASSERT_TRUE(m_server->WaitForPacket(Quv::rspWorkAgentInfoCid, kWaitMs, &packet));
    // The information answer carries append 0, whatever the request carried.
    EXPECT_EQ(0, packet.nAppend);
    RspWorkAgentInfo rsp;
    ASSERT_TRUE(DecodeBody(packet, rsp));
    ASSERT_NE(nullptr, rsp.agentInfo);
    EXPECT_EQ(0x0100000A, static_cast<int>(rsp.agentInfo->agentId));
    EXPECT_EQ(117440551, static_cast<int>(rsp.agentInfo->version));
    const int nStart = static_cast<int>(rsp.agentInfo->startTime);
    const int nNow = static_cast<int>(time(nullptr));
    // The start time is no later than now and within the last 60 seconds. This bound assumes the
    // agent was started less than a minute before this check.
    EXPECT_LE(nStart, nNow);
    EXPECT_GT(nStart, nNow - 60);
    EXPECT_EQ(0, static_cast<int>(rsp.agentInfo->region));
}

}  // namespace
