// Dispatch of plain command requests by the agent core: de-duplication of
// work ids, routing and append of the replies, and deletes without reply.
#include "e2e_fixture.h"

namespace {

class DispatchTest : public AgentE2ETest {
protected:
    // ASSERT_TRUE inside this void helper ends only the helper on failure, not the calling test.
    // The route source values sent here come back as routeDst in the reply.
    void Create(uint32_t nWorkId, int nAppend, int nRouteIp, int nRouteId, uint32_t nFlag = 0)
    {
        ReqWorkCmdCreate req;
        req.workId = static_cast<int>(nWorkId);
        req.flag = static_cast<int>(nFlag);
        req.timeout = 10;
        req.bufSize = 256;
        req.cmd.ReSet("true", 4);
        req.routeSrcServerIp = nRouteIp;
        req.routeSrcServerId = nRouteId;
        ASSERT_TRUE(m_server->Send(req, nAppend));
    }

    void Delete(uint32_t nWorkId, int nAppend)
    {
        ReqWorkCmdDelete req;
        req.workId = static_cast<int>(nWorkId);
        // This fixed route source is what RepeatedDeleteIsAnsweredAsDeleted expects back as
        // routeDstServerIp.
        req.routeSrcServerIp = 0x0300007F;
        req.routeSrcServerId = 3;
        ASSERT_TRUE(m_server->Send(req, nAppend));
    }

    // The next reply of this kind after log index nFrom.
    template <class T>
    void NextReply(int nChoiceId, size_t& nFrom, T& reply, int* pAppend = nullptr)
    {
        ReceivedPacket packet;
        size_t nIndex = 0;
        // nIndex is the log position of the matched packet. Moving nFrom past it lets repeated
        // calls with the same counter read successive replies instead of finding the same one
        // again.
        EXPECT_TRUE(m_server->WaitForPacket(nChoiceId, kWaitMs, &packet, nFrom, &nIndex));
        EXPECT_TRUE(DecodeBody(packet, reply));
        nFrom = nIndex + 1;
        if (pAppend != nullptr) {
            *pAppend = packet.nAppend;
        }
    }
};

TEST_F(DispatchTest, RepeatedCreateIsAnsweredAsCreatedWithoutSecondWork)
{
    StartConnected();
    size_t nFrom = 0;
    Create(900, 11, 0x0200007F, 2);
    int nAppend = 0;
    RspWorkCmdCreate first;
    // The first reply carries the request's append 11 and echoes its route source as the
    // destination.
    NextReply(Quv::rspWorkCmdCreateCid, nFrom, first, &nAppend);
    EXPECT_EQ(0, static_cast<int>(first.ret));
    EXPECT_EQ(11, nAppend);
    EXPECT_EQ(0x0200007F, static_cast<int>(first.routeDstServerIp));
    EXPECT_EQ(2, static_cast<int>(first.routeDstServerId));

    // The same work id is sent with a new append of 12. The reply must carry 12, while AddNewWork
    // is logged only once for work 900.
    Create(900, 12, 0x0200007F, 2);
    RspWorkCmdCreate second;
    NextReply(Quv::rspWorkCmdCreateCid, nFrom, second, &nAppend);
    EXPECT_EQ(0, static_cast<int>(second.ret));  // the executor alone would say 323
    EXPECT_EQ(12, nAppend);
    EXPECT_EQ(1u, m_agent.CountLog("AddNewWork(add work is ok, work id: 900"));
}

TEST_F(DispatchTest, RepeatedDeleteIsAnsweredAsDeleted)
{
    StartConnected();
    size_t nFrom = 0;
    Create(901, 1, 0, 0);
    {
        RspWorkCmdCreate created;
        NextReply(Quv::rspWorkCmdCreateCid, nFrom, created);
    }
    // A separate counter starting at 0 works because NextReply filters by choice id, so the create
    // reply above is never matched.
    size_t nDeleteFrom = 0;
    Delete(901, 21);
    int nAppend = 0;
    RspWorkCmdDelete first;
    NextReply(Quv::rspWorkCmdDeleteCid, nDeleteFrom, first, &nAppend);
    EXPECT_EQ(0, static_cast<int>(first.ret));
    EXPECT_EQ(21, nAppend);
    EXPECT_EQ(0x0300007F, static_cast<int>(first.routeDstServerIp));
    Delete(901, 22);
    RspWorkCmdDelete second;
    NextReply(Quv::rspWorkCmdDeleteCid, nDeleteFrom, second, &nAppend);
    EXPECT_EQ(0, static_cast<int>(second.ret));  // the executor alone would say 300
    EXPECT_EQ(22, nAppend);
    // An unknown work is refused with the executor's result.
    Delete(999, 23);
    RspWorkCmdDelete unknown;
    NextReply(Quv::rspWorkCmdDeleteCid, nDeleteFrom, unknown);
    EXPECT_EQ(300, static_cast<int>(unknown.ret));
}

TEST_F(DispatchTest, DeleteOfNoReplyWorkIsSilentAndNotRemembered)
{
    StartConnected();
    size_t nFrom = 0;
    // Flag 0x40 marks this work. The test expects its delete to produce no reply and not to be
    // remembered.
    Create(902, 1, 0, 0, 0x40);
    {
        RspWorkCmdCreate created;
        NextReply(Quv::rspWorkCmdCreateCid, nFrom, created);
    }
    Delete(902, 31);
    // A later delete reaches the executor again (the work is gone: 300).
    Delete(902, 32);
    // Counting from the start of the log, the first delete reply must be the one with append 32:
    // the delete with append 31 produced none, and CountPackets confirms there is only one.
    size_t nDeleteFrom = 0;
    int nAppend = 0;
    RspWorkCmdDelete rsp;
    NextReply(Quv::rspWorkCmdDeleteCid, nDeleteFrom, rsp, &nAppend);
    EXPECT_EQ(32, nAppend);
    EXPECT_EQ(300, static_cast<int>(rsp.ret));
    EXPECT_EQ(1u, m_server->CountPackets(Quv::rspWorkCmdDeleteCid));
}

TEST_F(DispatchTest, QueryOfUnknownWorkFailsWithRouting)
{
    StartConnected();
    ReqWorkCmdQuery req;
    req.workId = 4711;
    req.routeSrcServerIp = 0x0400007F;
    req.routeSrcServerId = 4;
    ASSERT_TRUE(m_server->Send(req, 41));
    size_t nFrom = 0;
    int nAppend = 0;
    RspWorkCmdQuery rsp;
    NextReply(Quv::rspWorkCmdQueryCid, nFrom, rsp, &nAppend);
    // An unknown work still gets a reply, with append and routing copied from the request, just as
    // a delete of unknown work gets 300.
    EXPECT_EQ(300, static_cast<int>(rsp.ret));
    EXPECT_EQ(4, static_cast<int>(rsp.status));
    EXPECT_EQ(41, nAppend);
    EXPECT_EQ(0x0400007F, static_cast<int>(rsp.routeDstServerIp));
    EXPECT_EQ(4, static_cast<int>(rsp.routeDstServerId));
    // 0x0100000A is the agent id that the failover tests also read from heartbeats and the exit
    // message.
    EXPECT_EQ(0x0100000A, static_cast<int>(rsp.routeSrcAgentId));
}

}  // namespace
