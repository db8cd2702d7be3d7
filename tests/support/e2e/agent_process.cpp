/*
 * Runs the agent binary as a child process inside a fresh temporary tree, and lets tests
 * configure, watch and stop it. The constructor builds the tree, and the Write methods fill etc
 * before Start forks, enters bin, sends output to log/console.txt and runs the binary. Running,
 * WaitExit and StopGracefully track the child through m_bReaped so that it is reaped once. The
 * destructor kills a child that has not been reaped and removes the tree. The read methods poll
 * files under the root, and the /proc readers report memory and counters.
 */
#include "agent_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "poll_until.h"
#include "text_shape.h"

namespace {
void RemoveTree(const std::string& strPath)
{
    // Removes only paths that start with /tmp/ and have more after it, so an empty root removes
    // nothing.
    if (strPath.size() > 5 && strPath.compare(0, 5, "/tmp/") == 0) {
        std::string strCmd = "rm -rf '" + strPath + "'";
        int nRet = system(strCmd.c_str());
        (void)nRet;
    }
}

// Follows the shell's convention: an exit code stays as it is, and a signal becomes 128 plus its
// number. For example, SIGKILL (9) gives 137; anything else gives -1.
int DecodeStatus(int nRaw)
{
    if (WIFEXITED(nRaw)) {
        return WEXITSTATUS(nRaw);
    }
    if (WIFSIGNALED(nRaw)) {
        return 128 + WTERMSIG(nRaw);
    }
    return -1;
}
}  // namespace

const char* AgentBinaryPath()
{
    return QUV_AGENT_BINARY;
}

std::string ReadSourceFile(const std::string& strRelative)
{
    std::ifstream in(std::string(QUV_SOURCE_DIR) + "/" + strRelative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void BecomeChildSubreaper()
{
    // Makes this process the reaper of orphaned descendants, so a process that the agent forks and
    // leaves behind is reparented here and can be watched by WaitForPidExit.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

bool WaitForPidExit(pid_t pid, int nTimeoutMs, int* pStatus)
{
    return test_support::PollUntil(
        [pid, pStatus] {
            int nRaw = 0;
            // WNOHANG keeps each poll step from blocking, and pStatus is filled only when this
            // call reaps the pid.
            const pid_t r = waitpid(pid, &nRaw, WNOHANG);
            if (r == pid && pStatus != nullptr) {
                *pStatus = DecodeStatus(nRaw);
            }
            // waitpid fails for a pid that is not our child; then kill with signal 0 tests whether
            // the process still exists.
            return r == pid || (r < 0 && kill(pid, 0) != 0);  // ours and reaped, or not ours and gone
        },
        nTimeoutMs);
}

// m_bReaped starts true, so Running, Signal and the destructor leave alone a process that was
// never started.
CAgentProcess::CAgentProcess() : m_pid(-1), m_bReaped(true), m_nNoFileHardLimit(0)
{
    char szTemplate[] = "/tmp/quv_e2e_XXXXXX";
    if (mkdtemp(szTemplate) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_strRoot = szTemplate;
    for (const char* pszDir : {"/bin", "/etc", "/log", "/cache", "/tools"}) {
        mkdir((m_strRoot + pszDir).c_str(), 0755);
    }
}

CAgentProcess::~CAgentProcess()
{
    if (!m_bReaped && m_pid > 0) {
        kill(m_pid, SIGKILL);
        WaitForPidExit(m_pid, 5000);
    }
    RemoveTree(m_strRoot);
}

// Connect, retry and heartbeat times of one second keep reconnects quick, and every path points
// inside strRoot.
std::map<std::string, std::string> CAgentProcess::FastConfig(const std::string& strRoot, uint16_t nServerPort)
{
    return {
        {"server_ip", "127.0.0.1"},
        {"server_port", std::to_string(nServerPort)},
        {"server_slave_ip", ""},
        {"server_slave_port", ""},
        {"connect_failed_second_switch", "1"},
        {"connect_timeout_second", "1"},
        {"connect_failed_sleep_second", "1"},
        {"pid_file", strRoot + "/log/quv_work_agent.pid"},
        {"log_file", strRoot + "/log/quv_work_agent"},
        {"log_level", "DEBUG"},
        {"agent_id", "10.0.0.1"},
        {"heartbeat_second", "1"},
        {"server_heartbeat_respond_second", "600"},
        {"server_heartbeat_failed_times_to_exit", "5"},
        {"public_key_version", "1"},
        {"session_key_update_second", "3600"},
        {"restart_shell", "true"},  // a restart that starts nothing
        {"cache_dir", strRoot + "/cache/"},
        {"file_trans_svr_bind_eth", "127.0.0.1"},
        {"file_trans_svr_bind_ip", "127.0.0.1"},
    };
}

void CAgentProcess::WriteConfig(const std::map<std::string, std::string>& config)
{
    std::ostringstream out;
    out << "# written by the test\n";
    for (const auto& kv : config) {
        out << kv.first << " = " << kv.second << "\n";
    }
    WriteRawConfig(out.str());
}

int CAgentProcess::LineOfKey(const std::map<std::string, std::string>& config, const std::string& strKey)
{
    return 2 + static_cast<int>(std::distance(config.begin(), config.find(strKey)));
}

void CAgentProcess::WriteRawConfig(const std::string& strText)
{
    WriteFile("etc/config", strText);
}

void CAgentProcess::WritePublicKey(const std::string& strPem)
{
    WriteFile("etc/publickey.pem", strPem);
}

void CAgentProcess::WriteFile(const std::string& strRelative, const std::string& strText, mode_t mode)
{
    const std::string strPath = m_strRoot + "/" + strRelative;
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out << strText;
    out.close();
    // The chmod comes after writing, so the mode applies even when the file already existed.
    chmod(strPath.c_str(), mode);
}

std::string CAgentProcess::ReadFile(const std::string& strRelative) const
{
    std::ifstream in(m_strRoot + "/" + strRelative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void PrepareChildOutputAndSignals(const char* pszConsole)
{
    // O_APPEND lets the output of successive starts build up in one console file.
    const int fd = open(pszConsole, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    sigset_t empty;
    sigemptyset(&empty);
    // The signal mask survives fork and exec, so it is cleared here; otherwise signals blocked in
    // the test process would stay blocked in the agent.
    sigprocmask(SIG_SETMASK, &empty, nullptr);
}

void CAgentProcess::Start(const std::vector<std::string>& vecArgs)
{
    const std::string strBin = m_strRoot + "/bin";
    const std::string strConsole = m_strRoot + "/log/console.txt";
    std::vector<std::string> args;
    args.push_back(AgentBinaryPath());
    args.insert(args.end(), vecArgs.begin(), vecArgs.end());
    std::vector<char*> argv;
    for (std::string& s : args) {
        argv.push_back(&s[0]);
    }
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Exit codes 126 (chdir failed) and 127 (exec failed) tell set-up failures apart from the
        // agent's own codes, as DecodeStatus reports them.
        if (chdir(strBin.c_str()) != 0) {
            _exit(126);
        }
        PrepareChildOutputAndSignals(strConsole.c_str());
        // Sets both the soft and the hard open-file limit in the child only. Dropping
        // CAP_SYS_RESOURCE from the bounding set keeps the executed agent from gaining the right
        // to raise the limit again.
        if (m_nNoFileHardLimit != 0) {
            prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0);
            struct rlimit limit;
            limit.rlim_cur = m_nNoFileHardLimit;
            limit.rlim_max = m_nNoFileHardLimit;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    m_pid = pid;
    m_bReaped = false;
    // The limit is cleared after each fork, so it applies to one start only.
    m_nNoFileHardLimit = 0;
}

bool CAgentProcess::Running()
{
    if (m_bReaped || m_pid <= 0) {
        return false;
    }
    int nRaw = 0;
    // Once reaped here, m_bReaped makes a later WaitExit return true at once.
    if (waitpid(m_pid, &nRaw, WNOHANG) == m_pid) {
        m_bReaped = true;
        return false;
    }
    return true;
}

long CAgentProcess::StatusKb(const char* pszKey) const
{
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
    const std::string strPrefix = std::string(pszKey) + ":";
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, strPrefix.size(), strPrefix) == 0) {
            // atol skips the spaces after the colon and stops at " kB". For example, "VmRSS:
            // 1234 kB" gives 1234, and -1 means the key or the process is gone.
            return atol(strLine.c_str() + strPrefix.size());
        }
    }
    return -1;
}

bool CAgentProcess::WaitExit(int nTimeoutMs, int* pStatus)
{
    if (m_bReaped) {
        return true;
    }
    if (WaitForPidExit(m_pid, nTimeoutMs, pStatus)) {
        m_bReaped = true;
        return true;
    }
    return false;
}

void CAgentProcess::Signal(int nSignal)
{
    if (!m_bReaped && m_pid > 0) {
        kill(m_pid, nSignal);
    }
}

int CAgentProcess::StopGracefully(int nTimeoutMs)
{
    Signal(SIGINT);
    int nStatus = -1;
    // If SIGINT does not end the agent in time, it is killed and waited for up to 5 s, and -1 is
    // returned in either case.
    if (WaitExit(nTimeoutMs, &nStatus)) {
        return nStatus;
    }
    Signal(SIGKILL);
    WaitExit(5000, nullptr);
    return -1;
}

std::string CAgentProcess::Log() const
{
    return ReadFile("log/quv_work_agent.log");
}

std::string CAgentProcess::Console() const
{
    return ReadFile("log/console.txt");
}

bool CAgentProcess::WaitForLog(const std::string& strText, int nTimeoutMs) const
{
    return test_support::PollUntil([&] { return Log().find(strText) != std::string::npos; }, nTimeoutMs);
}

bool CAgentProcess::WaitForFile(const std::string& strRelPath, const std::string& strContent, int nTimeoutMs) const
{
    return test_support::PollUntil([&] { return ReadFile(strRelPath) == strContent; }, nTimeoutMs);
}

size_t CAgentProcess::CountLog(const std::string& strText) const
{
    return CountOf(Log(), strText);
}

ProcessCounters ReadProcessCounters(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string strStat;
    std::getline(in, strStat);
    ProcessCounters counters;
    const size_t nEnd = strStat.rfind(')');
    if (nEnd == std::string::npos) {
        return counters;
    }
    // Fields from the third (the state) on, after the parenthesised name.
    std::istringstream fields(strStat.substr(nEnd + 1));
    std::string strField;
    // The stream starts at field 3. Field 10 is minor faults, and fields 14 and 15 are user and
    // system time in clock ticks, which are summed.
    for (int nField = 3; nField <= 15 && fields >> strField; ++nField) {
        const uint64_t nValue = std::strtoull(strField.c_str(), nullptr, 10);
        if (nField == 10) {
            counters.nMinorFaults = nValue;
        } else if (nField == 14 || nField == 15) {
            counters.nCpuTicks += nValue;
        }
    }
    return counters;
}
