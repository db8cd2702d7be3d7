// Command works end to end: captured output, exit codes and the process the
// command runs in.
#include "cmd_work_e2e_support.h"
#include "poll_until.h"

namespace {

struct OutputCase {
    const char* pszName;
    const char* pszCmd;
    CmdCreateOptions options;
    int nExitCode;
    std::string strOut;
    std::string strErr;
};

CmdCreateOptions WithFlag(uint32_t nFlag)
{
    CmdCreateOptions options;
    options.nFlag = nFlag;
    return options;
}

CmdCreateOptions WithBuffer(int nBufSize)
{
    CmdCreateOptions options;
    options.nBufSize = nBufSize;
    return options;
}

class CmdOutputTest : public CmdWorkTest {};

// All cases run side by side in one agent, as the work server would use it.
TEST_F(CmdOutputTest, OutputAndExitCodeAreReportedPerStream)
{
    const std::vector<OutputCase> cases = {
        {"streams apart", "printf out; printf err >&2", CmdCreateOptions(), 0, "out", "err"},
        {"exit status 3", "echo before; exit 3", CmdCreateOptions(), 3, "before\n", ""},
        {"killed by a signal", "echo x; kill -9 $$", CmdCreateOptions(), 9, "x\n", ""},
        {"no stdout capture", "echo out; echo err >&2", WithFlag(0x2), 0, "", "err\n"},
        {"no stderr capture", "echo out; echo err >&2", WithFlag(0x4), 0, "out\n", ""},
        {"neither captured", "echo out; echo err >&2; exit 4", WithFlag(0x6), 4, "", ""},
        {"truncated to the buffer", "printf 0123456789; printf abcdefghij >&2", WithBuffer(5), 0, "01234", "abcde"},
        // Far past the buffer and a pipe's capacity: drained and dropped.
        {"large output drained", "head -c 3000000 /dev/zero | tr '\\0' z; echo done >&2", WithBuffer(7), 0, "zzzzzzz",
         "done\n"},
        // Its closed standard error must not cost the command its output.
        {"stderr closed early", "exec 2>&-; sleep 0.3; echo still here", CmdCreateOptions(), 0, "still here\n", ""},
        {"binary bytes kept", "printf 'a\\000b\\377'", CmdCreateOptions(), 0, std::string("a\0b\xff", 4), ""},
    };
    StartConnected();
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(0, Create(static_cast<uint32_t>(1000 + i), cases[i].pszCmd, cases[i].options)) << cases[i].pszName;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(0, SetAction(static_cast<uint32_t>(1000 + i), 1, static_cast<int>(5000 + i))) << cases[i].pszName;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const OutputCase& c = cases[i];
        CmdReport report;
        ASSERT_TRUE(WaitResult(static_cast<uint32_t>(1000 + i), report)) << c.pszName;
        EXPECT_EQ(0, report.nRet) << c.pszName;
        EXPECT_EQ(2, report.nStatus) << c.pszName;
        EXPECT_EQ(c.nExitCode, report.nExitCode) << c.pszName;
        EXPECT_EQ(c.strOut, report.strOut) << c.pszName;
        EXPECT_EQ(c.strErr, report.strErr) << c.pszName;
        // The report answers the set-action that started the work.
        EXPECT_EQ(static_cast<int>(5000 + i), report.nAppend) << c.pszName;
        EXPECT_EQ(kRouteServerIp, report.nRouteServerIp) << c.pszName;
        EXPECT_EQ(kRouteServerId, report.nRouteServerId) << c.pszName;
        EXPECT_NE(0, report.nBeginTime) << c.pszName;
        EXPECT_LE(report.nBeginTime, report.nEndTime) << c.pszName;
    }
    EXPECT_TRUE(m_agent.WaitForLog("work is normal finish, work id: 1001", kWaitMs));
    EXPECT_TRUE(m_agent.WaitForLog("work was killed by signal, work id: 1002", kWaitMs));
}

// A command that enlarges its pipe and fills it before it exits: the reap
// reads the pipe to its end, keeping what fits the buffer.
TEST_F(CmdOutputTest, EnlargedPipeIsReadToItsEndAtTheReap)
{
    struct Case {
        int nBufSize;
        size_t nExpected;
    };
    const Case cases[] = {{2000000, 1000000}, {300000, 300000}};
    const char* const pszCmd =
        "python3 -c \"import fcntl, os; fcntl.fcntl(1, 1031, 1 << 20); os.write(1, b'p' * 1000000); os._exit(0)\"";
    StartConnected();
    uint32_t nWorkId = 40;
    for (const Case& c : cases) {
        CmdCreateOptions options;
        options.nBufSize = c.nBufSize;
        CmdReport report = Run(nWorkId++, pszCmd, options);
        EXPECT_EQ(0, report.nRet) << c.nBufSize << ": " << report.strErr;
        EXPECT_EQ(0, report.nExitCode) << c.nBufSize;
        EXPECT_EQ(std::string(c.nExpected, 'p'), report.strOut) << c.nBufSize;
    }
}

// A large final report goes out from the work's own buffers: its octets are
// those of the plain encoding of the same report, at its end and when a
// query asks for it again; the result files show the same output, also once
// the work is deleted.
TEST_F(CmdOutputTest, LargeReportTravelsAsThePlainEncoding)
{
    std::string strOut;
    for (int i = 1; i <= 200000; ++i) {
        strOut += std::to_string(i) + "\n";
    }
    std::string strErr;
    for (int i = 1; i <= 20000; ++i) {
        strErr += std::to_string(i) + "\n";
    }
    StartConnected();
    CmdCreateOptions options;
    options.nBufSize = 2000000;
    const CmdReport report = Run(60, "seq 1 200000; seq 1 20000 >&2", options);
    ASSERT_EQ(2, report.nStatus);
    EXPECT_TRUE(report.strOut == strOut);
    EXPECT_TRUE(report.strErr == strErr);
    EXPECT_EQ(1234, Query(60, 1234).nAppend);

    size_t nChecked = 0;
    for (const ReceivedPacket& raw : m_server->Packets()) {
        RspWorkCmdQuery rsp;
        if (raw.nChoiceId != Quv::rspWorkCmdQueryCid || !DecodeBody(raw, rsp) || static_cast<int>(rsp.status) != 2) {
            continue;
        }
        ++nChecked;
        EXPECT_EQ(strOut.size(), rsp.stdOut.octetLen);
        EXPECT_TRUE(raw.strBytes == CScriptedWorkServer::EncodePacket(rsp, raw.nAppend)) << "append " << raw.nAppend;
    }
    EXPECT_EQ(2u, nChecked);
    ASSERT_EQ(0, Delete(60));
    EXPECT_TRUE(m_agent.WaitForFile("log/last_out", strOut, kWaitMs));
    EXPECT_TRUE(m_agent.WaitForFile("log/last_err", strErr, kWaitMs));
}

TEST_F(CmdOutputTest, QueryOfARunningWorkShowsOutputSoFar)
{
    StartConnected();
    ASSERT_EQ(0, Create(20, "echo early; exec sleep 30"));
    CmdReport created = Query(20);
    EXPECT_EQ(0, created.nRet);
    EXPECT_EQ(0, created.nStatus);
    ASSERT_EQ(0, SetAction(20));
    CmdReport running;
    test_support::PollUntil([&] { return !(running = Query(20, 777)).strOut.empty(); }, kWaitMs);
    EXPECT_EQ(1, running.nStatus);
    EXPECT_EQ("early\n", running.strOut);
    EXPECT_EQ(0, running.nEndTime);
    EXPECT_EQ(0, running.nExitCode);
    EXPECT_EQ(777, running.nAppend);
    ASSERT_EQ(0, Delete(20));
}

// The command starts clean: only its three standard descriptors, default
// signal actions, no blocked signal, umask 022, leader of its own group.
TEST_F(CmdOutputTest, CommandInheritsNothingFromTheAgent)
{
    struct {
        const char* pszName;
        const char* pszCmd;
        const char* pszOut;
    } const cases[] = {
        {"descriptors", "ls /proc/$$/fd", "0\n1\n2\n"},
        // The command's own status: the shell blocks every signal for a
        // moment around each fork, so its status may show that instead.
        {"signals", "grep -E '^Sig(Blk|Ign)' /proc/self/status | tr -s '\\t' ' '",
         "SigBlk: 0000000000000000\nSigIgn: 0000000000000000\n"},
        {"umask", "umask", "0022\n"},
        {"process group", "test \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" && echo leader", "leader\n"},
    };
    // Daemon mode is where the agent ignores the most signals.
    m_agent.WriteConfig(m_config);
    m_agent.Start({"../etc/config"});
    ASSERT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs));
    uint32_t nWorkId = 30;
    for (const auto& c : cases) {
        CmdReport report = Run(nWorkId++, c.pszCmd);
        EXPECT_EQ(c.pszOut, report.strOut) << c.pszName << ": " << report.strErr;
        EXPECT_EQ(0, report.nExitCode) << c.pszName;
    }
    // The daemon's pid file names it; stop it through its signal.
    const std::string strPid = m_agent.ReadFile("log/quv_work_agent.pid");
    const pid_t nDaemon = static_cast<pid_t>(atol(strPid.c_str()));
    ASSERT_GT(nDaemon, 1);
    kill(nDaemon, SIGINT);
    EXPECT_TRUE(WaitForPidExit(nDaemon, kWaitMs));
}

}  // namespace
