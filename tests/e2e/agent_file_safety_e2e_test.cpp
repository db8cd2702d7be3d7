// Files the agent writes as root: a symbolic link planted at any of them is
// never written through, and a full file system under log/ keeps the
// previous command result.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "cmd_work_e2e_support.h"
#include "poll_until.h"

namespace {

const char* const kPrecious = "precious content\n";

class FileSafetyTest : public CmdWorkTest {
protected:
    // Makes <root>/<relative> a link to a new file with known content and
    // returns the target's path.
    std::string PlantLink(const std::string& strRelative)
    {
        const std::string strTarget = m_agent.Root() + "/tools/target_" + std::to_string(++m_nTargets);
        std::ofstream(strTarget) << kPrecious;
        chmod(strTarget.c_str(), 0600);
        const std::string strLink = m_agent.Root() + "/" + strRelative;
        unlink(strLink.c_str());
        EXPECT_EQ(0, symlink(strTarget.c_str(), strLink.c_str())) << strRelative;
        return strTarget;
    }

    void ExpectUntouched(const std::string& strTarget, const std::string& strWhat)
    {
        std::ifstream in(strTarget);
        std::string strContent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kPrecious, strContent) << strWhat;
        EXPECT_EQ(0600u, FileMode(strTarget)) << strWhat;
    }

    bool IsLink(const std::string& strRelative)
    {
        struct stat st;
        return lstat((m_agent.Root() + "/" + strRelative).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }

    // The executor writes the result files after it has sent the report;
    // it logs the write, or its failure, naming the work.
    void WaitResultFilesWritten(uint32_t nWorkId)
    {
        const std::string strId = std::to_string(nWorkId);
        const std::string strWritten = "WriteLastResultFiles(result files are written, work id: " + strId + ")";
        const std::string strFailed = "WriteLastResultFiles(write result files is error, work id: " + strId + ",";
        ASSERT_TRUE(test_support::PollUntil(
            [&] { return m_agent.CountLog(strWritten) != 0 || m_agent.CountLog(strFailed) != 0; }, kWaitMs))
            << "result files of work " << nWorkId;
    }

    int m_nTargets = 0;
};

// Both result files and the state dumps, each a planted link: the agent
// serves on, replaces the result files with files of its own, refuses the
// dump, and every target stays as it was.
TEST_F(FileSafetyTest, LinksAtResultAndDumpFilesAreNotFollowed)
{
    const char* const files[] = {"log/last_out", "log/last_err", "log/cmd_info", "log/file_svr_info",
                                 "log/file_client_info"};
    std::vector<std::string> targets;
    for (const char* pszFile : files) {
        targets.push_back(PlantLink(pszFile));
    }
    m_config["print_agent_info"] = "1";
    StartConnected();
    CmdReport report = Run(1, "printf out; printf err >&2");
    EXPECT_EQ("out", report.strOut);
    WaitResultFilesWritten(1);
    EXPECT_EQ("out", m_agent.ReadFile("log/last_out"));
    EXPECT_EQ("err", m_agent.ReadFile("log/last_err"));
    EXPECT_FALSE(IsLink("log/last_out"));
    EXPECT_FALSE(IsLink("log/last_err"));
    m_agent.Signal(SIGUSR1);
    for (const char* pszDump : {"cmd_info", "file_svr_info", "file_client_info"}) {
        EXPECT_TRUE(m_agent.WaitForLog("need print agent info, but open file '../log/" + std::string(pszDump) +
                                           "' is error, errno: " + std::to_string(ELOOP),
                                       kWaitMs))
            << pszDump;
        EXPECT_TRUE(IsLink("log/" + std::string(pszDump))) << pszDump;
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        ExpectUntouched(targets[i], files[i]);
    }
}

// A link at the log file: its lines are lost rather than written through it,
// and the agent works on.
TEST_F(FileSafetyTest, LinkAtTheLogFileIsNotFollowed)
{
    const std::string strTarget = PlantLink("log/quv_work_agent.log");
    StartConnected();
    CmdReport report = Run(1, "echo served");
    EXPECT_EQ("served\n", report.strOut);
    EXPECT_TRUE(IsLink("log/quv_work_agent.log"));
    ExpectUntouched(strTarget, "log file");
}

// A link at the pid file: the agent refuses to start rather than truncate
// the target.
TEST_F(FileSafetyTest, LinkAtThePidFileIsRefusedAtStart)
{
    const std::string strTarget = PlantLink("log/quv_work_agent.pid");
    StartAgent();
    int nStatus = -1;
    ASSERT_TRUE(m_agent.WaitExit(kWaitMs, &nStatus));
    EXPECT_EQ(254, nStatus);
    EXPECT_NE(std::string::npos, m_agent.Console().find("open file error"));
    ExpectUntouched(strTarget, "pid file");
    EXPECT_EQ(0, m_server->ConnectionCount());
}

// The configuration is a link: a move is not rewritten through it, so the
// move is undone and answered with 310.
TEST_F(FileSafetyTest, LinkAtTheConfigurationIsNotRewritten)
{
    CScriptedWorkServer newServer(s_pKeys);
    m_agent.WriteConfig(m_config);
    const std::string strTarget = m_agent.Root() + "/tools/config_target";
    ASSERT_EQ(0, rename(m_agent.ConfigPath().c_str(), strTarget.c_str()));
    ASSERT_EQ(0, symlink(strTarget.c_str(), m_agent.ConfigPath().c_str()));
    const std::string strBefore = m_agent.ReadFile("tools/config_target");
    m_agent.StartForeground();
    ASSERT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs));

    ReqWorkAgentConnectNewServer order;
    order.newServerIp = 0x0100007F;
    order.newServerPort = newServer.Port();
    ASSERT_TRUE(m_server->Send(order, 77));
    ASSERT_TRUE(m_agent.WaitForLog("DealConnectToNewServer(change the config fail)", 3 * kWaitMs));
    ReceivedPacket packet;
    ASSERT_TRUE(m_server->WaitForPacket(Quv::rspWorkAgentConnectNewServerCid, 3 * kWaitMs, &packet));
    RspWorkAgentConnectNewServer rsp;
    ASSERT_TRUE(DecodeBody(packet, rsp));
    EXPECT_EQ(310, static_cast<int>(rsp.ret));
    EXPECT_EQ(strBefore, m_agent.ReadFile("tools/config_target"));
    EXPECT_TRUE(IsLink("etc/config"));
}

// Unmounts on every way out of the test.
struct MountGuard {
    std::string strPath;
    bool bMounted = false;
    ~MountGuard()
    {
        if (bMounted) {
            umount2(strPath.c_str(), MNT_DETACH);
        }
    }
};

// log/ on a small file system that then fills up: the next result reaches
// the server, and the result files keep the previous result whole.
TEST_F(FileSafetyTest, FullFileSystemKeepsThePreviousResult)
{
    MountGuard guard;
    guard.strPath = m_agent.Root() + "/log";
    if (mount("tmpfs", guard.strPath.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here, errno " << errno;
    }
    guard.bMounted = true;
    StartConnected();
    CmdReport first = Run(1, "printf first-out; printf first-err >&2");
    ASSERT_EQ("first-out", first.strOut);
    WaitResultFilesWritten(1);
    ASSERT_EQ("first-out", m_agent.ReadFile("log/last_out"));

    {
        std::ofstream filler(guard.strPath + "/filler", std::ios::binary);
        const std::string strBlock(4096, 'f');
        for (int i = 0; i < 1024 && filler.write(strBlock.data(), strBlock.size()); ++i) {
        }
    }
    const char* const pszLargeCmd = "head -c 100000 /dev/zero | tr '\\0' s; printf large-err >&2";
    CmdReport second = Run(2, pszLargeCmd, CmdCreateOptions{0, 20, 200000, ""});
    EXPECT_EQ(100000u, second.strOut.size());
    // The full disk takes the agent's log too, so no log line tells when the
    // write has failed. The executor writes a work's files right after the
    // pass that reported it: once a later work's report is back, the write
    // of work 2 has been tried.
    CmdReport third = Run(3, pszLargeCmd, CmdCreateOptions{0, 20, 200000, ""});
    EXPECT_EQ(100000u, third.strOut.size());
    EXPECT_EQ("first-out", m_agent.ReadFile("log/last_out"));
    EXPECT_EQ("first-err", m_agent.ReadFile("log/last_err"));
    EXPECT_EQ(0, m_agent.StopGracefully());
    // No temporary file is left behind (the agent has stopped: no write is
    // under way).
    EXPECT_EQ(0, system(("test -z \"$(ls " + guard.strPath + " | grep '^last_.*\\.')\"").c_str()));
}

}  // namespace
