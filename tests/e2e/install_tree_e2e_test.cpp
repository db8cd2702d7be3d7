// The install tree made by "cmake --install": its layout, an example
// configuration that names every key the agent reads with its default, the
// restart script run by hand against a running agent, and
// scripts/install_and_run.sh (the end of scripts/run.sh) run again over a
// tree whose agent it started.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "e2e_fixture.h"
#include "poll_until.h"

namespace {

// Waits for an agent's start: a script runs bash and "cmake --install" first,
// and a sanitizer build starts slowly; on a loaded machine either takes
// longer than the fixture's bound.
const int kStartWaitMs = 60000;

class InstallTreeTest : public AgentE2ETest {
protected:
    void SetUp() override
    {
        AgentE2ETest::SetUp();
        // Installed over the fixture's tree, so that its clean-up removes it.
        const std::string strCmd = std::string("'") + QUV_CMAKE_COMMAND + "' --install '" + QUV_BUILD_DIR +
                                   "' --prefix '" + m_agent.Root() + "' > '" + m_agent.Root() + "/install.txt' 2>&1";
        ASSERT_EQ(0, system(strCmd.c_str())) << m_agent.ReadFile("install.txt");
    }

    void TearDown() override
    {
        // A daemon the script started outlives a failed test otherwise.
        if (const pid_t pid = RunningPid()) {
            kill(pid, SIGINT);
            WaitForPidExit(pid, kWaitMs);
        }
        AgentE2ETest::TearDown();
    }

    // The example configuration, talking to the test's server.
    void WriteConfigFromExample()
    {
        std::string strText = m_agent.ReadFile("etc/config.example");
        const std::string strPort = "server_port = 9501";
        const size_t nAt = strText.find(strPort);
        ASSERT_NE(std::string::npos, nAt);
        strText.replace(nAt, strPort.size(), "server_port = " + std::to_string(m_server->Port()));
        m_agent.WriteRawConfig(strText);
    }

    std::string PidFile() const { return m_agent.Root() + "/run/quv_work_agent.pid"; }

    // The pid of the pid file while it names this tree's installed agent; 0
    // once that agent is gone, also when its pid has been given to another
    // process since.
    pid_t RunningPid()
    {
        const pid_t pid = static_cast<pid_t>(atoi(m_agent.ReadFile("run/quv_work_agent.pid").c_str()));
        char szExe[PATH_MAX] = {};
        const std::string strLink = "/proc/" + std::to_string(pid) + "/exe";
        const bool bOurs = pid > 0 && readlink(strLink.c_str(), szExe, sizeof(szExe) - 1) > 0 &&
                           m_agent.Root() + "/bin/quv_work_agent" == szExe;
        return bOurs ? pid : 0;
    }

    // Starts scripts/install_and_run.sh over this tree from the test's build;
    // the script's process becomes the agent, in the foreground.
    pid_t StartInstallAndRun()
    {
        const std::string strScript = std::string(QUV_SOURCE_DIR) + "/scripts/install_and_run.sh";
        const std::string strConsole = m_agent.Root() + "/log/console.txt";
        const pid_t pid = fork();
        if (pid == 0) {
            PrepareChildOutputAndSignals(strConsole.c_str());
            execl("/bin/bash", "bash", strScript.c_str(), QUV_BUILD_DIR, m_agent.Root().c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }

    int RunRestartScript()
    {
        const std::string strCmd =
            "'" + m_agent.Root() + "/tools/op/restart.sh' >> '" + m_agent.Root() + "/log/console.txt' 2>&1";
        const int nRaw = system(strCmd.c_str());
        return WIFEXITED(nRaw) ? WEXITSTATUS(nRaw) : -1;
    }
};

// The keys of a configuration text, in the order written.
std::vector<std::string> KeysOf(const std::string& strText)
{
    std::vector<std::string> vecKeys;
    std::istringstream lines(strText);
    for (std::string strLine; std::getline(lines, strLine);) {
        const size_t nEqual = strLine.find(" = ");
        if (!strLine.empty() && strLine[0] != '#' && nEqual != std::string::npos) {
            vecKeys.push_back(strLine.substr(0, nEqual));
        }
    }
    return vecKeys;
}

TEST_F(InstallTreeTest, ExampleConfigurationNamesEveryKeyTheAgentReads)
{
    for (const char* pszProgram : {"bin/quv_work_agent", "bin/quv_speed", "tools/op/restart.sh"}) {
        EXPECT_EQ(0, access((m_agent.Root() + "/" + pszProgram).c_str(), X_OK)) << pszProgram;
    }
    for (const char* pszDir : {"log", "run"}) {
        struct stat st;
        EXPECT_TRUE(stat((m_agent.Root() + "/" + pszDir).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << pszDir;
    }
    const std::string strExample = m_agent.ReadFile("etc/config.example");
    EXPECT_EQ(std::string::npos, strExample.find("@ROOT@"));
    EXPECT_NE(std::string::npos, strExample.find("pid_file = " + PidFile() + "\n"));

    WriteConfigFromExample();
    m_agent.StartForeground();
    ASSERT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kStartWaitMs));
    ASSERT_TRUE(m_agent.WaitForLog("main(configuration in use, key: work_history_keep_second", kStartWaitMs));
    const std::string strLog = m_agent.Log();
    EXPECT_EQ(std::string::npos, strLog.find("CIniFile::")) << "the example holds no mistake";

    const std::vector<std::string> vecKeys = KeysOf(strExample);
    const std::set<std::string> setExample(vecKeys.begin(), vecKeys.end());
    EXPECT_EQ(vecKeys.size(), setExample.size()) << "a key listed twice";
    std::set<std::string> setRead;
    const std::string strMark = "main(configuration in use, key: ";
    for (size_t nAt = strLog.find(strMark); nAt != std::string::npos; nAt = strLog.find(strMark, nAt + 1)) {
        const size_t nBegin = nAt + strMark.size();
        setRead.insert(strLog.substr(nBegin, strLog.find(',', nBegin) - nBegin));
    }
    EXPECT_EQ(setRead, setExample);
}

// Each key of a configuration text whose comment names its default ("...;
// default N."), with its value and that default ("empty" names "").
std::map<std::string, std::pair<std::string, std::string>> ValuesAndNamedDefaults(const std::string& strText)
{
    static const std::regex kNamedDefault(R"(default (\S+?)\.?( \([^)]*\)\.?)?$)");
    std::map<std::string, std::pair<std::string, std::string>> keys;
    std::string strComment;  // the comment lines above a key, joined
    std::istringstream lines(strText);
    for (std::string strLine; std::getline(lines, strLine);) {
        if (!strLine.empty() && strLine[0] == '#') {
            strComment += strLine.substr(1);
            continue;
        }
        const size_t nEqual = strLine.find(" = ");
        std::smatch named;
        if (nEqual != std::string::npos && std::regex_search(strComment, named, kNamedDefault)) {
            keys[strLine.substr(0, nEqual)] = {strLine.substr(nEqual + 3), named[1] == "empty" ? "" : named[1].str()};
        }
        strComment.clear();
    }
    return keys;
}

// An operator who copies the example gets the defaults its comments name:
// only the keys that point the agent at the install tree and at loopback
// hold other values, on purpose.
TEST(InstallTreeExampleTest, EveryValueIsTheDefaultItsCommentNames)
{
    const std::set<std::string> setChosenForTheTree = {"restart_shell", "cache_dir", "file_trans_svr_bind_eth",
                                                       "file_trans_svr_bind_ip", "file_trans_svr_begin_bind_port"};
    const auto keys = ValuesAndNamedDefaults(ReadSourceFile("etc/config.example"));
    EXPECT_EQ(1u, keys.count("file_trans_svr_check_md5_max_size"));
    EXPECT_EQ(1u, keys.count("log_level"));
    for (const auto& key : keys) {
        if (setChosenForTheTree.count(key.first) == 0) {
            EXPECT_EQ(key.second.second, key.second.first) << key.first;
        }
    }
}

TEST_F(InstallTreeTest, RestartScriptStopsTheRunningAgentAndStartsItAgain)
{
    WriteConfigFromExample();
    m_agent.WritePublicKey(s_pKeys->PublicKeyPem());
    // Nothing runs yet: the script only starts.
    ASSERT_EQ(0, RunRestartScript()) << m_agent.Console();
    const pid_t first = RunningPid();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(m_server->WaitForConnections(1, kStartWaitMs));

    ASSERT_EQ(0, RunRestartScript()) << m_agent.Console();
    EXPECT_TRUE(WaitForPidExit(first, kStartWaitMs)) << "the first agent was stopped";
    const pid_t second = RunningPid();
    ASSERT_GT(second, 0);
    EXPECT_NE(first, second);
    EXPECT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentExitCid, kWaitMs)) << "stopped in order";
    EXPECT_TRUE(m_server->WaitForConnections(2, kStartWaitMs));

    kill(second, SIGINT);
    EXPECT_TRUE(WaitForPidExit(second, kWaitMs));
}

// A pid_file relative to bin/, as the example allows: the second run finds
// the agent of the first through it and stops it before it starts its own.
TEST_F(InstallTreeTest, InstallAndRunStartedAgainStopsTheAgentItStartedBefore)
{
    WriteConfigFromExample();
    std::string strConfig = m_agent.ReadFile("etc/config");
    const std::string strPidLine = "pid_file = " + PidFile() + "\n";
    const size_t nAt = strConfig.find(strPidLine);
    ASSERT_NE(std::string::npos, nAt);
    strConfig.replace(nAt, strPidLine.size(), "pid_file = ../run/quv_work_agent.pid\n");
    m_agent.WriteRawConfig(strConfig);

    const pid_t first = StartInstallAndRun();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(m_server->WaitForConnections(1, kStartWaitMs)) << m_agent.Console();
    ASSERT_EQ(first, RunningPid()) << "the pid file is written before the agent connects";

    const pid_t second = StartInstallAndRun();
    ASSERT_GT(second, 0);
    int nStatus = -1;
    EXPECT_TRUE(WaitForPidExit(first, kStartWaitMs, &nStatus)) << "the first agent was stopped";
    EXPECT_EQ(0, nStatus);
    EXPECT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentExitCid, kWaitMs)) << "stopped in order";
    EXPECT_TRUE(m_server->WaitForConnections(2, kStartWaitMs)) << m_agent.Console();
    EXPECT_EQ(second, RunningPid()) << "the second agent runs in its place";

    kill(second, SIGINT);
    EXPECT_TRUE(WaitForPidExit(second, kWaitMs, &nStatus));
    EXPECT_EQ(0, nStatus);
}

}  // namespace
