// Command works end to end: requests for unknown or repeated works,
// deletion, repeated results and forgetting, masking in logs and the state
// dump.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "cmd_work_e2e_support.h"
#include "poll_until.h"
#include "text_shape.h"

namespace {

class CmdLifecycleTest : public CmdWorkTest {};

TEST_F(CmdLifecycleTest, RequestsForAnUnknownWorkAreRefused)
{
    StartConnected();
    ASSERT_EQ(0, Create(7, "true"));
    struct {
        const char* pszName;
        std::function<int()> request;
        int nRet;
    } const cases[] = {
        {"set-action of an unknown id", [this] { return SetAction(99); }, 300},
        {"set-action with action 2", [this] { return SetAction(7, 2); }, 309},
        {"delete of an unknown id", [this] { return Delete(98); }, 300},
        {"query of an unknown id", [this] { return Query(97).nRet; }, 300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.nRet, c.request()) << c.pszName;
    }
    CmdReport unknown = Query(97, 4242);
    EXPECT_EQ(4, unknown.nStatus);
    EXPECT_EQ(4242, unknown.nAppend);
    // The refused set-action left the work as it was.
    CmdReport created = Query(7);
    EXPECT_EQ(0, created.nRet);
    EXPECT_EQ(0, created.nStatus);
}

TEST_F(CmdLifecycleTest, RepeatedCreateAndStartRunTheCommandOnce)
{
    StartConnected();
    const std::string strMark = m_agent.Root() + "/log/mark";
    const std::string strCmd = "echo run >> " + strMark;
    ASSERT_EQ(0, Create(8, strCmd));
    EXPECT_EQ(0, Create(8, strCmd));
    ASSERT_EQ(0, SetAction(8));
    CmdReport report;
    ASSERT_TRUE(WaitResult(8, report));
    EXPECT_EQ(0, SetAction(8));
    EXPECT_EQ(0, Create(8, strCmd));
    // A start is answered once it is done: had the repeated one run the
    // command again, this later query would find the work running, or a
    // second result before its own answer.
    const CmdReport again = Query(8, 4242);
    EXPECT_EQ(2, again.nStatus);
    EXPECT_EQ(report.nBeginTime, again.nBeginTime);
    EXPECT_EQ(report.nEndTime, again.nEndTime);
    EXPECT_EQ("run\n", m_agent.ReadFile("log/mark"));
    const std::vector<CmdReport> reports = Reports(8);
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(4242, reports[1].nAppend);
}

TEST_F(CmdLifecycleTest, DeletingARunningWorkKillsItWithoutAReport)
{
    StartConnected();
    ASSERT_EQ(0, Create(9, "echo $$; sleep 300 & echo $!; wait"));
    ASSERT_EQ(0, SetAction(9));
    CmdReport running;
    test_support::PollUntil([&] { return PidsIn((running = Query(9)).strOut).size() >= 2; }, kWaitMs);
    const std::vector<pid_t> pids = PidsIn(running.strOut);
    ASSERT_EQ(2u, pids.size()) << running.strOut;
    const size_t nFrom = m_server->PacketLogSize();
    ASSERT_EQ(0, Delete(9));
    for (pid_t pid : pids) {
        EXPECT_TRUE(WaitProcessGone(pid, kWaitMs)) << "pid " << pid << " lives on";
    }
    CmdReport deleted = Query(9, 515);
    EXPECT_EQ(327, deleted.nRet);
    EXPECT_EQ(3, deleted.nStatus);
    EXPECT_EQ("the work was delete by the user\n", deleted.strErr);
    EXPECT_EQ(running.strOut, deleted.strOut);
    // Only the query above answered; the deletion itself sent no report.
    std::vector<ReceivedPacket> packets = m_server->Packets();
    size_t nReports = 0;
    for (size_t i = nFrom; i < packets.size(); ++i) {
        RspWorkCmdQuery rsp;
        if (packets[i].nChoiceId == Quv::rspWorkCmdQueryCid && DecodeBody(packets[i], rsp) &&
            static_cast<int>(rsp.workId) == 9) {
            ++nReports;
            EXPECT_EQ(515, packets[i].nAppend);
        }
    }
    EXPECT_EQ(1u, nReports);
}

// Starts run off the dispatch thread: each set-action reply still answers its
// own request (append and routing), whatever the core handled meanwhile.
TEST_F(CmdLifecycleTest, SetActionRepliesAnswerTheirOwnRequests)
{
    StartConnected();
    const int kWorks = 8;
    for (int i = 0; i < kWorks; ++i) {
        ASSERT_EQ(0, Create(40 + i, "true"));
    }
    const size_t nFrom = m_server->PacketLogSize();
    for (int i = 0; i < kWorks; ++i) {
        ReqWorkCmdSetAction start;
        start.workId = 40 + i;
        start.action = 1;
        start.routeDstAgentId = kRouteAgentId;
        start.routeSrcServerIp = kRouteServerIp;
        start.routeSrcServerId = 500 + i;
        ASSERT_TRUE(m_server->Send(start, 1000 + i));
        ReqWorkCmdQuery query;
        query.workId = 999;
        query.routeDstAgentId = kRouteAgentId;
        query.routeSrcServerIp = kRouteServerIp;
        query.routeSrcServerId = 900 + i;
        ASSERT_TRUE(m_server->Send(query, 3000 + i));
    }
    for (int i = 0; i < kWorks; ++i) {
        WorkReply<RspWorkCmdSetAction> started;
        ASSERT_TRUE(m_server->WaitForReply(40 + i, kWaitMs, started, nFrom)) << i;
        EXPECT_EQ(0, static_cast<int>(started.msg.ret)) << i;
        EXPECT_EQ(1000 + i, started.packet.nAppend) << i;
        EXPECT_EQ(500 + i, static_cast<int>(started.msg.routeDstServerId)) << i;
        EXPECT_EQ(kRouteServerIp, static_cast<int>(started.msg.routeDstServerIp)) << i;
    }
}

// A delete handled while the start it follows is still under way ends the
// started work as deleted, exactly as a delete after the start would.
TEST_F(CmdLifecycleTest, DeleteRightAfterSetActionKillsTheStartedWork)
{
    StartConnected();
    for (uint32_t nWorkId = 50; nWorkId < 55; ++nWorkId) {
        ASSERT_EQ(0, Create(nWorkId, "exec sleep 300"));
        const size_t nFrom = m_server->PacketLogSize();
        ReqWorkCmdSetAction start;
        start.workId = static_cast<int>(nWorkId);
        start.action = 1;
        start.routeDstAgentId = kRouteAgentId;
        start.routeSrcServerIp = kRouteServerIp;
        start.routeSrcServerId = kRouteServerId;
        ASSERT_TRUE(m_server->Send(start, 200));
        ASSERT_TRUE(SendDelete(nWorkId));
        WorkReply<RspWorkCmdSetAction> started;
        ASSERT_TRUE(m_server->WaitForReply(nWorkId, kWaitMs, started, nFrom));
        EXPECT_EQ(0, static_cast<int>(started.msg.ret));
        WorkReply<RspWorkCmdDelete> deleted;
        ASSERT_TRUE(m_server->WaitForReply(nWorkId, kWaitMs, deleted, nFrom));
        EXPECT_EQ(0, static_cast<int>(deleted.msg.ret));
        CmdReport report = Query(nWorkId);
        EXPECT_EQ(327, report.nRet) << nWorkId;
        EXPECT_EQ(3, report.nStatus) << nWorkId;
    }
}

TEST_F(CmdLifecycleTest, DeleteWithNoReplyFlagIsSilent)
{
    StartConnected();
    CmdCreateOptions quietDelete;
    quietDelete.nFlag = 0x40;
    ASSERT_EQ(0, Create(10, "exec sleep 300", quietDelete));
    ASSERT_EQ(0, Create(11, "true", quietDelete));
    ASSERT_EQ(0, SetAction(10));
    const size_t nFrom = m_server->PacketLogSize();
    ASSERT_TRUE(SendDelete(10));
    ASSERT_TRUE(SendDelete(11));
    // Requests are handled in order: once this answer is in, the two deletes
    // have been handled.
    EXPECT_EQ(300, Query(12).nRet);
    for (uint32_t nWorkId : {10u, 11u}) {
        WorkReply<RspWorkCmdDelete> deleted;
        EXPECT_FALSE(m_server->WaitForReply(nWorkId, 0, deleted, nFrom)) << nWorkId;
    }
    EXPECT_EQ(300, Query(11).nRet);
    EXPECT_EQ(327, Query(10).nRet);
}

TEST_F(CmdLifecycleTest, ResultIsRepeatedThenForgotten)
{
    m_config["task_auto_delete_test_second"] = "1";
    m_config["task_finish_send_result_dis_second_before_auto_delete"] = "1";
    m_config["task_finish_keep_second_before_auto_delete"] = "3";
    m_config["task_not_begin_keep_second_before_auto_delete"] = "2";
    StartConnected();
    // Started at once: on a loaded host a round trip in between could take
    // longer than the 2 s a work may wait unstarted.
    ASSERT_EQ(0, Create(13, "echo result"));
    ASSERT_EQ(0, SetAction(13, 1, 1313));
    ASSERT_EQ(0, Create(14, "true"));  // never started
    CmdReport first;
    ASSERT_TRUE(WaitResult(13, first));

    // Forgotten after the keep time, which the log tells; no query meanwhile,
    // since a query would change the append of the resends.
    ASSERT_TRUE(m_agent.WaitForLog("auto delete finish work, work id: 13", kWaitMs));
    const std::vector<CmdReport> reports = Reports(13);
    for (const CmdReport& report : reports) {
        EXPECT_EQ(1313, report.nAppend);
        EXPECT_EQ(2, report.nStatus);
        EXPECT_EQ("result\n", report.strOut);
        EXPECT_EQ(first.nEndTime, report.nEndTime);
    }
    // The first report, one resend per pass while kept, the last one in the
    // pass that forgets it: passes run at most once a second over the 3 s
    // keep time; a loaded host may run fewer, but at least one resend.
    EXPECT_GE(reports.size(), 2u);
    EXPECT_LE(reports.size(), 5u);
    EXPECT_EQ(300, Query(13).nRet);
    EXPECT_EQ(300, SetAction(13));
    // The created work was dropped without a word to the server.
    EXPECT_TRUE(m_agent.WaitForLog("auto delete not begin work, work id: 14", kWaitMs));
    EXPECT_EQ(300, SetAction(14));
    EXPECT_TRUE(Reports(14).empty());
}

TEST_F(CmdLifecycleTest, PasswordCommandsNeverReachLogOrDump)
{
    m_config["print_agent_info"] = "1";
    StartConnected();
    const std::string strSecret = "s3cr3t-Pw";
    // Created only: the command itself never runs.
    ASSERT_EQ(0, Create(15, "echo 'nobody:" + strSecret + "' | chpasswd"));
    ASSERT_EQ(0, Create(16, "echo visible-command"));
    ASSERT_TRUE(m_agent.WaitForLog("add work is ok, work id: 15", kWaitMs));
    EXPECT_TRUE(m_agent.WaitForLog("work id: 15, append: 100, user: , timeout: 20, cmd: ******)", kWaitMs));

    // One dump for each reload, appended whole; none at start-up, where the
    // value asks for none (the executor looks at it before its first wait,
    // long before the first reload).
    const std::string strBanner = "[Start Print Cmd Execute Info]";
    const std::string strTail = "[End] All Not Begin Task [End] =============================\n" + std::string(8, '\n');
    auto countBanners = [&strBanner](const std::string& strDump) {
        size_t nCount = 0;
        for (size_t nPos = strDump.find(strBanner); nPos != std::string::npos;
             nPos = strDump.find(strBanner, nPos + 1)) {
            ++nCount;
        }
        return nCount;
    };
    for (size_t nDumps = 1; nDumps <= 2; ++nDumps) {
        m_agent.Signal(SIGUSR1);
        std::string strDump;
        ASSERT_TRUE(test_support::PollUntil(
            [&] {
                strDump = m_agent.ReadFile("log/cmd_info");
                return countBanners(strDump) >= nDumps && strDump.size() >= strTail.size() &&
                       strDump.compare(strDump.size() - strTail.size(), strTail.size(), strTail) == 0;
            },
            kWaitMs, 50))
            << strDump;
        EXPECT_EQ(nDumps, countBanners(strDump)) << strDump;
        EXPECT_NE(std::string::npos, strDump.find("m_mapWorkNotBegin.size: 2\n")) << strDump;
        EXPECT_NE(std::string::npos, strDump.find("strCmd: ******\n")) << strDump;
        EXPECT_NE(std::string::npos, strDump.find("strCmd: echo visible-command\n")) << strDump;
        EXPECT_NE(std::string::npos, strDump.find("all work num: 2\n")) << strDump;
    }
    EXPECT_EQ(std::string::npos, m_agent.ReadFile("log/cmd_info").find(strSecret));
    EXPECT_EQ(std::string::npos, m_agent.Log().find(strSecret));
    EXPECT_EQ(0640u, FileMode(m_agent.Root() + "/log/cmd_info"));
}

}  // namespace

namespace {

// Every line of the agent's log starts with a level and its time stamp.
bool EveryLineIsTheAgents(const std::string& strLog, std::string& strBad)
{
    static const char* const kLevels[] = {"All", "Lowest", "ObjDbg", "Debug", "Info", "Warning", "Error"};
    std::istringstream lines(strLog);
    for (std::string strLine; std::getline(lines, strLine);) {
        bool bOk = false;
        for (const char* pszLevel : kLevels) {
            const std::string strShape = std::string(pszLevel) + "*(" LOG_TIME_SHAPE ")(tid:*):*";
            bOk = bOk || (strLine.compare(0, strlen(pszLevel), pszLevel) == 0 && MatchesShape(strLine, strShape));
        }
        if (!bOk) {
            strBad = strLine;
            return false;
        }
    }
    return true;
}

TEST_F(CmdLifecycleTest, CommandHoldingALineFeedCannotWriteALineOfItsOwn)
{
    StartConnected();
    const std::string strForged = "Warning(2024-01-01 00:00:00.000)(tid:1     ):CProcessCommon::Forged(owned)";
    CmdCreateOptions options;
    options.strUser = "root\nError  (2024-01-01 00:00:00.000)(tid:1     ):forged user";
    ASSERT_TRUE(SendCreate(17, "true\n" + strForged + "\r\x1b[2K"));
    ASSERT_TRUE(SendCreate(19, "true", options));
    EXPECT_EQ(0, Run(18, "echo done\n#" + strForged).nExitCode);
    EXPECT_TRUE(m_agent.WaitForLog("cmd: true\\n" + strForged + "\\x0d\\x1b[2K)", kWaitMs));
    EXPECT_TRUE(m_agent.WaitForLog("user: root\\nError  (2024-01-01 00:00:00.000)", kWaitMs));
    EXPECT_TRUE(m_agent.WaitForLog("echo done\\n#" + strForged, kWaitMs));
    std::string strBad;
    EXPECT_TRUE(EveryLineIsTheAgents(m_agent.Log(), strBad)) << strBad;
}

}  // namespace
