// The install tree made by "cmake --install": its layout, an example
// configuration that names every key the agent reads with its default, the
// restart script run by hand against a running agent and by the agent of a
// tree whose path holds a space, and scripts/install_and_run.sh (the end of
// scripts/run.sh) run again over a tree whose agent it started, also through
// a symbolic link, and over one whose pid file another program holds.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "agent_config_keys.h"
#include "e2e_fixture.h"
#include "poll_until.h"

namespace {

// Waits for an agent's start: a script runs bash and "cmake --install" first,
// and a sanitizer build starts slowly; on a loaded machine either takes
// longer than the fixture's bound.
const int kStartWaitMs = 60000;

// The text with the line of the key given the value.
std::string WithValue(std::string strText, const std::string& strKey, const std::string& strValue)
{
    const std::string strLineStart = "\n" + strKey + " = ";
    const size_t nAt = strText.find(strLineStart);
    EXPECT_NE(std::string::npos, nAt) << strKey;
    if (nAt != std::string::npos) {
        const size_t nValue = nAt + strLineStart.size();
        strText.replace(nValue, strText.find('\n', nValue) - nValue, strValue);
    }
    return strText;
}

class InstallTreeTest : public AgentE2ETest {
protected:
    void SetUp() override
    {
        AgentE2ETest::SetUp();
        m_strTree = m_agent.Root();
        // Installed over the fixture's tree, so that its clean-up removes it.
        const std::string strCmd = std::string("'") + QUV_CMAKE_COMMAND + "' --install '" + QUV_BUILD_DIR +
                                   "' --prefix '" + m_agent.Root() + "' > '" + m_agent.Root() + "/install.txt' 2>&1";
        ASSERT_EQ(0, system(strCmd.c_str())) << m_agent.ReadFile("install.txt");
    }

    void TearDown() override
    {
        // A daemon the script started outlives a failed test otherwise.
        if (const pid_t pid = PidFileHolder()) {
            kill(pid, SIGINT);
            WaitForPidExit(pid, kWaitMs);
        }
        AgentE2ETest::TearDown();
    }

    // The example configuration, talking to the test's server, its paths
    // naming the tree by strRoot.
    void WriteConfigFromExample(const std::string& strRoot) { m_agent.WriteRawConfig(ConfigFromExample(strRoot)); }
    void WriteConfigFromExample() { WriteConfigFromExample(m_agent.Root()); }

    std::string ConfigFromExample(const std::string& strRoot)
    {
        std::string strText =
            WithValue(m_agent.ReadFile("etc/config.example"), "server_port", std::to_string(m_server->Port()));
        for (size_t nRoot = strText.find(m_agent.Root()); nRoot != std::string::npos;
             nRoot = strText.find(m_agent.Root(), nRoot + strRoot.size())) {
            strText.replace(nRoot, m_agent.Root().size(), strRoot);
        }
        return strText;
    }

    // The pid file of the tree the test runs: the fixture's, unless a test
    // installs another.
    std::string PidFile() const { return m_strTree + "/run/quv_work_agent.pid"; }

    // The pid of the process that holds the pid file's lock (the running
    // agent of the tree, as the agent itself finds it); 0 when none does.
    pid_t PidFileHolder() const
    {
        const int fd = open(PidFile().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return 0;
        }
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        const bool bHeld = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
        close(fd);
        return bHeld ? lock.l_pid : 0;
    }

    // Starts scripts/install_and_run.sh over the tree, named by strRoot, from
    // the test's build; the script's process becomes the agent, in the
    // foreground.
    pid_t StartInstallAndRun(const std::string& strRoot)
    {
        const std::string strScript = std::string(QUV_SOURCE_DIR) + "/scripts/install_and_run.sh";
        const std::string strConsole = m_agent.Root() + "/log/console.txt";
        const pid_t pid = fork();
        if (pid == 0) {
            PrepareChildOutputAndSignals(strConsole.c_str());
            execl("/bin/bash", "bash", strScript.c_str(), QUV_BUILD_DIR, strRoot.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
    pid_t StartInstallAndRun() { return StartInstallAndRun(m_agent.Root()); }

    // Runs install_and_run.sh over the tree twice, its root named by strRoot:
    // the second run stops the agent of the first and runs in its place.
    void ExpectTheSecondRunToTakeTheFirstOnesPlace(const std::string& strRoot)
    {
        const pid_t first = StartInstallAndRun(strRoot);
        ASSERT_GT(first, 0);
        ASSERT_TRUE(m_server->WaitForConnections(1, kStartWaitMs)) << m_agent.Console();
        ASSERT_EQ(first, PidFileHolder()) << "the pid file is locked before the agent connects";

        const pid_t second = StartInstallAndRun(strRoot);
        ASSERT_GT(second, 0);
        int nStatus = -1;
        EXPECT_TRUE(WaitForPidExit(first, kStartWaitMs, &nStatus)) << "the first agent was stopped";
        EXPECT_EQ(0, nStatus);
        EXPECT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentExitCid, kWaitMs)) << "stopped in order";
        EXPECT_TRUE(m_server->WaitForConnections(2, kStartWaitMs)) << m_agent.Console();
        EXPECT_EQ(second, PidFileHolder()) << "the second agent holds the pid file in its place";

        kill(second, SIGINT);
        EXPECT_TRUE(WaitForPidExit(second, kWaitMs, &nStatus));
        EXPECT_EQ(0, nStatus);
    }

    int RunRestartScript()
    {
        const std::string strCmd =
            "'" + m_agent.Root() + "/tools/op/restart.sh' >> '" + m_agent.Root() + "/log/console.txt' 2>&1";
        const int nRaw = system(strCmd.c_str());
        return WIFEXITED(nRaw) ? WEXITSTATUS(nRaw) : -1;
    }

    std::string m_strTree;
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
    const std::set<std::string> setChosenForTheTree = {"cache_dir", "file_trans_svr_bind_eth", "file_trans_svr_bind_ip",
                                                       "file_trans_svr_begin_bind_port"};
    const auto keys = ValuesAndNamedDefaults(ReadSourceFile("etc/config.example"));
    EXPECT_EQ(1u, keys.count("file_trans_svr_check_md5_max_size"));
    EXPECT_EQ(1u, keys.count("log_level"));
    for (const auto& key : keys) {
        if (setChosenForTheTree.count(key.first) == 0) {
            EXPECT_EQ(key.second.second, key.second.first) << key.first;
        }
    }
}

// The example lists the declared keys, in the order of their declarations,
// and the default each comment names is what the agent uses for an absent
// key.
TEST(InstallTreeExampleTest, ExampleListsTheDeclaredKeysWithTheirDefaults)
{
    const std::string strExample = ReadSourceFile("etc/config.example");
    std::vector<std::string> vecDeclared;
    for (size_t i = 0; i < agent_key::ALL_COUNT; ++i) {
        vecDeclared.push_back(agent_key::ALL[i]->pszName);
    }
    EXPECT_EQ(vecDeclared, KeysOf(strExample));

    const auto keys = ValuesAndNamedDefaults(strExample);
    const tovr_lib::CIniFile absent;
    for (size_t i = 0; i < agent_key::ALL_COUNT; ++i) {
        const tovr_lib::ConfigKey& key = *agent_key::ALL[i];
        const auto named = keys.find(key.pszName);
        if (named == keys.end()) {
            continue;  // a key that needs a value names no default
        }
        tovr_lib::CIniFile written;
        written.SetIni(key.pszName, named->second.second);
        EXPECT_EQ(tovr_lib::EvaluateKey(absent, key).strUsed, tovr_lib::EvaluateKey(written, key).strUsed)
            << key.pszName << ", named default: " << named->second.second;
    }
}

TEST_F(InstallTreeTest, RestartScriptStopsTheRunningAgentAndStartsItAgain)
{
    WriteConfigFromExample();
    m_agent.WritePublicKey(s_pKeys->PublicKeyPem());
    // Nothing runs yet: the script only starts.
    ASSERT_EQ(0, RunRestartScript()) << m_agent.Console();
    const pid_t first = PidFileHolder();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(m_server->WaitForConnections(1, kStartWaitMs));

    ASSERT_EQ(0, RunRestartScript()) << m_agent.Console();
    EXPECT_TRUE(WaitForPidExit(first, kStartWaitMs)) << "the first agent was stopped";
    const pid_t second = PidFileHolder();
    ASSERT_GT(second, 0);
    EXPECT_NE(first, second);
    EXPECT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentExitCid, kWaitMs)) << "stopped in order";
    EXPECT_TRUE(m_server->WaitForConnections(2, kStartWaitMs));

    kill(second, SIGINT);
    EXPECT_TRUE(WaitForPidExit(second, kWaitMs));
}

// A tree installed by the project's script under a path that holds a space
// and a quote, configured as the example is: when the server stays silent,
// the agent runs the tree's restart script through the shell, which starts a
// successor that takes the pid file over.
TEST_F(InstallTreeTest, RestartOfATreeWhosePathHoldsASpaceStartsASuccessor)
{
    m_strTree = m_agent.Root() + "/with space/it's here";
    for (const char* pszDir : {"/with space", "/with space/it's here", "/with space/it's here/etc"}) {
        ASSERT_EQ(0, mkdir((m_agent.Root() + pszDir).c_str(), 0755)) << pszDir;
    }
    std::string strConfig = ConfigFromExample(m_strTree);
    // Silent after 3 s, restarted at the second silent check; no slave.
    for (const auto& kv : std::map<std::string, std::string>{{"heartbeat_second", "1"},
                                                             {"server_heartbeat_respond_second", "1"},
                                                             {"server_heartbeat_failed_times_to_exit", "1"},
                                                             {"server_slave_ip", ""}}) {
        strConfig = WithValue(strConfig, kv.first, kv.second);
    }
    const std::string strTreeInRoot = "with space/it's here/";
    m_agent.WriteFile(strTreeInRoot + "etc/config", strConfig);
    m_agent.WriteFile(strTreeInRoot + "etc/publickey.pem", s_pKeys->PublicKeyPem());
    m_server->SetAnswerHeartbeats(false);

    const pid_t first = StartInstallAndRun(m_strTree);
    ASSERT_GT(first, 0);
    const std::string strLog = strTreeInRoot + "log/quv_work_agent.log";
    ASSERT_TRUE(test_support::PollUntil(
        [&] { return m_agent.ReadFile(strLog).find("we will restart") != std::string::npos; }, kStartWaitMs))
        << m_agent.Console() << m_agent.ReadFile(strLog);
    // The successor is answered, so that it stays.
    m_server->SetAnswerHeartbeats(true);
    int nStatus = -1;
    ASSERT_TRUE(WaitForPidExit(first, kStartWaitMs, &nStatus));
    EXPECT_EQ(1, nStatus);

    const pid_t successor = PidFileHolder();
    ASSERT_GT(successor, 0) << m_agent.Console() << m_agent.ReadFile(strLog);
    EXPECT_NE(first, successor);
    // The first has ended: a heartbeat from now on is the successor's.
    EXPECT_TRUE(
        m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kStartWaitMs, nullptr, m_server->PacketLogSize()));
    const std::string strTold = m_agent.ReadFile(strLog);
    EXPECT_EQ(std::string::npos, strTold.find("CIniFile::")) << "the restart command can start: " << strTold;
    EXPECT_EQ(std::string::npos, strTold.find("the restart shell failed")) << strTold;

    kill(successor, SIGINT);
    EXPECT_TRUE(WaitForPidExit(successor, kWaitMs, &nStatus));
    EXPECT_EQ(0, nStatus);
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

    ExpectTheSecondRunToTakeTheFirstOnesPlace(m_agent.Root());
}

// The tree reached through a symbolic link, in the root given to the script
// and in every path of its configuration, the pid file's included: the agent
// runs the binary by its own path, and the second run finds it all the same.
TEST_F(InstallTreeTest, InstallAndRunThroughALinkStopsTheAgentItStartedBefore)
{
    const std::string strLink = m_agent.Root() + "/through_link";
    ASSERT_EQ(0, symlink(m_agent.Root().c_str(), strLink.c_str()));
    WriteConfigFromExample(strLink);
    ASSERT_NE(std::string::npos, m_agent.ReadFile("etc/config").find("pid_file = " + strLink + "/run/"));

    ExpectTheSecondRunToTakeTheFirstOnesPlace(strLink);
}

// A pid file that another program holds: the new agent could not take it
// over, so the script installs nothing, starts nothing and ends with status 1
// and the reason, instead of an agent that ends at once with status 0.
TEST_F(InstallTreeTest, InstallAndRunEndsWithTheReasonWhenAnotherProgramHoldsThePidFile)
{
    WriteConfigFromExample();
    const std::string strPidFile = PidFile();
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(strPidFile.c_str(), O_RDWR | O_CREAT, 0644);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    ASSERT_GT(holder, 0);
    EXPECT_TRUE(test_support::PollUntil([&] { return PidFileHolder() == holder; }, kWaitMs));

    const pid_t run = StartInstallAndRun();
    ASSERT_GT(run, 0);
    int nStatus = -1;
    EXPECT_TRUE(WaitForPidExit(run, kStartWaitMs, &nStatus));
    EXPECT_EQ(1, nStatus);
    EXPECT_NE(std::string::npos,
              m_agent.Console().find(strPidFile + " is held by pid " + std::to_string(holder) + " ("))
        << m_agent.Console();
    EXPECT_EQ(holder, PidFileHolder());

    kill(holder, SIGKILL);
    EXPECT_TRUE(WaitForPidExit(holder, kWaitMs));
}

}  // namespace
