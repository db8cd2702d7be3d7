// Bad input from the work server: packets that do not decode, choice ids
// without a handler, replies the agent did not ask for, and a byte stream
// that is not BER. The agent logs, drops, and goes on serving.

#include "e2e_fixture.h"
#include "octet_examples.h"
#include "poll_until.h"

namespace {

class BadInputTest : public AgentE2ETest {
protected:
    // The agent still answers on the same connection: an information request
    // gets its reply.
    void ExpectStillServing(int nConnections)
    {
        EXPECT_TRUE(AskAgentInfo());
        EXPECT_EQ(nConnections, m_server->ConnectionCount());
    }
};

TEST_F(BadInputTest, UndecodablePacketsAreDroppedOnTheSameConnection)
{
    StartConnected();
    struct Case {
        const char* pszName;
        std::string strBytes;
    };
    const std::vector<Case> cases = {
        {"empty sequence", std::string("\x30\x00", 2)},
        {"integer only", std::string("\x30\x03\x02\x01\x05", 5)},
        {"unknown choice tag", std::string("\x30\x0c\x02\x01\x04\x02\x01\x00\xbf\x8f\x7f\x02\x30\x00", 14)},
        {"five-octet integer", std::string("\x30\x0a\x02\x05\x01\x02\x03\x04\x05\x02\x01\x00", 12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const size_t nBefore = m_agent.CountLog("CProcessCommon::DealReq(parse from buffer is error)");
        ASSERT_TRUE(m_server->SendRaw(c.strBytes));
        test_support::PollUntil(
            [&] { return m_agent.CountLog("CProcessCommon::DealReq(parse from buffer is error)") != nBefore; },
            kWaitMs);
        EXPECT_EQ(nBefore + 1, m_agent.CountLog("CProcessCommon::DealReq(parse from buffer is error)"));
    }
    ExpectStillServing(1);
}

TEST_F(BadInputTest, ChoiceIdsWithoutHandlerAreLoggedAndDropped)
{
    StartConnected();
    RspWorkCmdCreate response;
    response.ret = 0;
    response.workId = 5;
    ASSERT_TRUE(m_server->Send(response, 9));
    ReqWorkAgentHeartbeat heartbeat;
    ASSERT_TRUE(m_server->Send(heartbeat, 9));
    EXPECT_TRUE(m_agent.WaitForLog("we recevie a data, but we don't know it, the choiceid: 1)", kWaitMs));
    EXPECT_TRUE(m_agent.WaitForLog("we recevie a data, but we don't know it, the choiceid: 22)", kWaitMs));
    ExpectStillServing(1);
    EXPECT_EQ(0u, m_server->CountPackets(Quv::rspWorkCmdCreateCid));
}

TEST_F(BadInputTest, RepliesNotAskedForAreDropped)
{
    StartConnected();
    ASSERT_TRUE(m_server->WaitForKeyConfirmed(1, kWaitMs));
    // A session-key answer with no request pending.
    ASSERT_TRUE(m_server->SendRaw(m_server->LastSessionKeyAnswer()));
    EXPECT_TRUE(m_agent.WaitForLog("DealRspSessionKey(rsp session key error, module type:2", kWaitMs));
    // A new-server answer although none was asked for: the agent stays.
    CScriptedWorkServer other(s_pKeys);
    RspWorkAgentGetNewWs answer;
    answer.newServerIp = 0x0100007F;
    answer.newServerPort = other.Port();
    ASSERT_TRUE(m_server->Send(answer, 0));
    EXPECT_TRUE(m_agent.WaitForLog("RspGetNewWs(we did not ask for a new server, drop it)", kWaitMs));
    ExpectStillServing(1);
    EXPECT_EQ(0, other.ConnectionCount());
    EXPECT_EQ(1u, m_server->CountPackets(Quv::rspSessionKeyUsedCid));
}

// A ReqAllSessionKey ([804], choice id 80, which the agent does not act on)
// whose list holds nElements three-octet INTEGERs; lengths in the four-octet
// long form, which decoders accept for any value.
std::string AllSessionKeyPacketWithList(size_t nElements)
{
    using octet_examples::TlvLongForm;
    const std::string strSmallInt("\x02\x01\x00", 3);
    std::string strList;
    strList.reserve(3 * nElements);
    for (size_t i = 0; i < nElements; ++i) {
        strList += strSmallInt;
    }
    const std::string strBody =
        TlvLongForm("\x30", strSmallInt + TlvLongForm("\x30", strList) + strSmallInt + strSmallInt);
    return TlvLongForm("\x30", std::string("\x02\x01\x04", 3) + strSmallInt + TlvLongForm("\xbf\x86\x24", strBody));
}

// A 16 MiB packet of an alternative the agent only logs, shaped to cost the
// most objects per octet: neither its decoding (not done, or stopped by the
// decode's memory budget at OBJDBG) nor the heartbeats suffer.
TEST_F(BadInputTest, LargeListPacketOfAnUnhandledKindCostsLittle)
{
    if (kUnderThreadSanitizer) {
        GTEST_SKIP() << "moves hundreds of megabytes";
    }
    struct Case {
        const char* pszLevel;
        const char* pszLogLine;
    };
    const Case cases[] = {
        {"DEBUG", "we recevie a data, but we don't know it, the choiceid: 80)"},
        {"OBJDBG", "CProcessCommon::DealReq(parse from buffer is error)"},
    };
    const std::string strPacket = AllSessionKeyPacketWithList((16u << 20) / 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszLevel);
        m_server.reset(new CScriptedWorkServer(s_pKeys));
        m_config = CAgentProcess::FastConfig(m_agent.Root(), m_server->Port());
        m_config["log_level"] = c.pszLevel;
        StartConnected();
        ASSERT_TRUE(m_server->SendRaw(strPacket));
        // Decoding 16 MiB at OBJDBG takes ASan on a crowded machine half a minute.
        EXPECT_TRUE(m_agent.WaitForLog(c.pszLogLine, test_support::kMachineWorkDeadlineMs));
        const size_t nFrom = m_server->PacketLogSize();
        ASSERT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs, nullptr, nFrom));
        ExpectStillServing(1);
        // The packet's receive buffer and queued copy, and at OBJDBG the
        // decode's budget of four bytes per octet.
        EXPECT_LT(m_agent.StatusKb("VmHWM"), MemoryBoundKb(200 * 1024));
        EXPECT_EQ(0, m_agent.StopGracefully());
    }
}

TEST_F(BadInputTest, NonBerStreamClosesTheConnectionAndTheAgentReconnects)
{
    StartConnected();
    ASSERT_TRUE(m_server->SendRaw("GET / HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(m_server->WaitForConnections(2, 3 * kWaitMs));
    const size_t nFrom = m_server->PacketLogSize();
    EXPECT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs, nullptr, nFrom));
    EXPECT_TRUE(m_agent.Running());
    ExpectStillServing(2);
}

}  // namespace
