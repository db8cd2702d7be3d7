// Command works end to end: the concurrency limit, the time limit (and that
// nothing of a timed-out command lives on), flooding output, and a start that
// succeeds after a failed one.
#include "cmd_work_e2e_support.h"
#include "sanitizer_build.h"

namespace {

class CmdLimitsTest : public CmdWorkTest {};

TEST_F(CmdLimitsTest, ConcurrencyLimitCountsCreatedAndRunningWorks)
{
    m_config["task_max_concurrent"] = "2";
    StartConnected();
    ASSERT_EQ(0, Create(1, "true"));
    ASSERT_EQ(0, Create(2, "exec sleep 30"));
    EXPECT_EQ(302, Create(3, "true"));
    EXPECT_TRUE(m_agent.WaitForLog("it need wait for concurrent, now concurrent size: 2, work id: 3", kWaitMs));
    // A refused create registers nothing.
    EXPECT_EQ(300, Query(3).nRet);
    ASSERT_EQ(0, SetAction(2));
    EXPECT_EQ(302, Create(3, "true"));

    // A finished work no longer counts.
    ASSERT_EQ(0, SetAction(1));
    CmdReport report;
    ASSERT_TRUE(WaitResult(1, report));
    EXPECT_EQ(0, Create(3, "true"));
    EXPECT_EQ(302, Create(4, "true"));
    ASSERT_EQ(0, Delete(2));
}

struct TimeoutCase {
    const char* pszName;
    std::string strUser;
    // Prints the pids to check, then keeps running.
    const char* pszCmd;
    int nBufSize;
    std::string strErr;
};

// The limit stops the command it reports as stopped, with every process the
// command started, also under "su", which runs the shell in a session of its
// own.
TEST_F(CmdLimitsTest, TimeLimitKillsTheWholeCommand)
{
    QUV_SKIP_UNLESS_TEST_USER();
    const std::vector<TimeoutCase> cases = {
        {"compound line as root", "", "echo $$; sleep 300 & echo $!; sleep 301", 4096, "the work is timeout\n"},
        {"compound line under su", kTestUser, "echo $$; sleep 300 & echo $!; sleep 301", 4096, "the work is timeout\n"},
        {"background child only", "", "(trap '' HUP TERM; exec sleep 302) & echo $!; wait", 4096,
         "the work is timeout\n"},
        {"small error buffer", "", "echo $$; echo captured >&2; exec sleep 303", 8, "the work"},
    };
    StartConnected();
    for (size_t i = 0; i < cases.size(); ++i) {
        CmdCreateOptions options;
        // Whole seconds: a limit of 2 leaves the command at least one.
        options.nTimeout = 2;
        options.strUser = cases[i].strUser;
        options.nBufSize = cases[i].nBufSize;
        ASSERT_EQ(0, Create(static_cast<uint32_t>(40 + i), cases[i].pszCmd, options)) << cases[i].pszName;
        ASSERT_EQ(0, SetAction(static_cast<uint32_t>(40 + i))) << cases[i].pszName;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const TimeoutCase& c = cases[i];
        CmdReport report;
        ASSERT_TRUE(WaitResult(static_cast<uint32_t>(40 + i), report)) << c.pszName;
        EXPECT_EQ(324, report.nRet) << c.pszName;
        EXPECT_EQ(2, report.nStatus) << c.pszName;
        EXPECT_EQ(0, report.nExitCode) << c.pszName;
        EXPECT_EQ(c.strErr, report.strErr) << c.pszName;
        const std::vector<pid_t> pids = PidsIn(report.strOut);
        ASSERT_FALSE(pids.empty()) << c.pszName << ": " << report.strOut;
        for (pid_t pid : pids) {
            EXPECT_TRUE(WaitProcessGone(pid, kWaitMs)) << c.pszName << ": pid " << pid << " lives on";
        }
    }
    // Reported once, when the limit passed; the reap sends nothing more. It
    // logs under the executor's lock, which a query waits for: the answer
    // comes after anything the reap sent.
    for (size_t i = 0; i < cases.size(); ++i) {
        const uint32_t nWorkId = static_cast<uint32_t>(40 + i);
        ASSERT_TRUE(m_agent.WaitForLog("work was killed ok, work id: " + std::to_string(nWorkId) + ",", kWaitMs))
            << cases[i].pszName;
        EXPECT_EQ(2, Query(nWorkId, 4000).nStatus) << cases[i].pszName;
        const std::vector<CmdReport> reports = Reports(nWorkId);
        ASSERT_EQ(2u, reports.size()) << cases[i].pszName;
        EXPECT_EQ(4000, reports[1].nAppend) << cases[i].pszName;
    }
}

// A command that floods its output holds neither the executor nor the
// dispatch: other works run and answer meanwhile, and the limit still ends it.
// The floods go on until the short works have been judged, then sleep until
// their limit, which outlasts every wait of the test: however slow the
// machine, the short works run while the floods do.
TEST_F(CmdLimitsTest, FloodingCommandDoesNotHoldTheAgent)
{
    StartConnected();
    const std::string strGate = m_agent.Root() + "/short_works_judged";
    const std::string strFloodUntilGate = "until [ -e " + strGate + " ]; do yes | head -c 1000000";
    CmdCreateOptions flood;
    flood.nTimeout = kWaitMs / 1000;
    flood.nBufSize = 6;
    ASSERT_EQ(0, Create(50, strFloodUntilGate + "; done; exec sleep 1000", flood));
    ASSERT_EQ(0, Create(51, strFloodUntilGate + " >&2; done; exec sleep 1000", flood));
    ASSERT_EQ(0, SetAction(50));
    ASSERT_EQ(0, SetAction(51));
    const size_t nHeartbeats = m_server->CountPackets(Quv::reqWorkAgentHeartbeatCid);
    for (uint32_t nWorkId = 52; nWorkId < 55; ++nWorkId) {
        CmdReport report = Run(nWorkId, "echo alive");
        EXPECT_EQ("alive\n", report.strOut);
        EXPECT_EQ(1, Query(50).nStatus);
        EXPECT_EQ(1, Query(51).nStatus);
    }
    m_agent.WriteFile("short_works_judged", "");
    CmdReport report;
    ASSERT_TRUE(WaitResult(50, report, 2 * kWaitMs));
    EXPECT_EQ(324, report.nRet);
    EXPECT_EQ("y\ny\ny\n", report.strOut);
    ASSERT_TRUE(WaitResult(51, report, 2 * kWaitMs));
    EXPECT_EQ(324, report.nRet);
    EXPECT_EQ("", report.strOut);
    EXPECT_EQ("the wo", report.strErr);
    EXPECT_GT(m_server->CountPackets(Quv::reqWorkAgentHeartbeatCid), nHeartbeats);
}

// Starts fail while the agent has no descriptor left; once one is free the
// same work starts, and its result is that of the run, not of the failure.
TEST_F(CmdLimitsTest, StartAfterAFailedStartReportsTheRun)
{
#if defined(TOVR_ADDRESS_SANITIZER)
    // UBSan's type checks in the agent open a pipe of their own and report
    // any object as invalid while no descriptor is left.
    GTEST_SKIP() << "the sanitizer runtime needs spare descriptors";
#endif
    // Room for the idle agent's own descriptors (both file managers with their
    // thread pools included), then a few commands.
    m_agent.LimitOpenFilesForNextStart(96);
    StartConnected();
    uint32_t nFailed = 0;
    std::vector<uint32_t> running;
    for (uint32_t nWorkId = 60; nWorkId < 100 && nFailed == 0; ++nWorkId) {
        ASSERT_EQ(0, Create(nWorkId, "exec sleep 30"));
        int nRet = SetAction(nWorkId);
        if (nRet == 0) {
            running.push_back(nWorkId);
        } else {
            ASSERT_EQ(304, nRet);
            nFailed = nWorkId;
        }
    }
    ASSERT_NE(0u, nFailed) << "no start failed under the descriptor limit";
    ASSERT_FALSE(running.empty());
    CmdReport failed = Query(nFailed);
    EXPECT_EQ(304, failed.nRet);
    EXPECT_EQ(0, failed.nStatus);

    for (uint32_t nWorkId : running) {
        ASSERT_EQ(0, Delete(nWorkId));
    }
    // Descriptors of a deleted work are all closed once it is reaped.
    for (uint32_t nWorkId : running) {
        ASSERT_TRUE(m_agent.WaitForLog("work was killed ok, work id: " + std::to_string(nWorkId) + ",", kWaitMs));
    }
    ASSERT_EQ(0, SetAction(nFailed));
    CmdReport started = Query(nFailed);
    EXPECT_EQ(1, started.nStatus);
    EXPECT_EQ(0, started.nRet);
    ASSERT_EQ(0, Delete(nFailed));
}

}  // namespace
