// A temporary install tree of quv_work_agent (bin/ as working directory,
// etc/config, etc/publickey.pem, log/, cache/) and the real agent binary
// running in it as a child process.
//
// Thread ownership: used by the test thread only.
#ifndef QUV_E2E_AGENT_PROCESS_H
#define QUV_E2E_AGENT_PROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "poll_until.h"

class CAgentProcess {
public:
    CAgentProcess();
    ~CAgentProcess();
    CAgentProcess(const CAgentProcess&) = delete;
    CAgentProcess& operator=(const CAgentProcess&) = delete;

    // Settings that keep every timer short; a test overrides what it needs.
    static std::map<std::string, std::string> FastConfig(const std::string& strRoot, uint16_t nServerPort);

    const std::string& Root() const { return m_strRoot; }
    std::string ConfigPath() const { return m_strRoot + "/etc/config"; }
    std::string PidFilePath() const { return m_strRoot + "/log/quv_work_agent.pid"; }
    std::string LogPath() const { return m_strRoot + "/log/quv_work_agent.log"; }

    // Writes etc/config with the keys in order of the map.
    void WriteConfig(const std::map<std::string, std::string>& config);
    // The line of etc/config that WriteConfig gives the key: its comment
    // first, then the keys in order.
    static int LineOfKey(const std::map<std::string, std::string>& config, const std::string& strKey);
    void WriteRawConfig(const std::string& strText);
    void WritePublicKey(const std::string& strPem);
    void WriteFile(const std::string& strRelative, const std::string& strText, mode_t mode = 0644);
    std::string ReadFile(const std::string& strRelative) const;

    // Starts the agent with bin/ as working directory and these arguments
    // (argv[0] excluded); standard output and error go to log/console.txt.
    void Start(const std::vector<std::string>& vecArgs);
    // Starts it in the foreground with ../etc/config.
    void StartForeground() { Start({"../etc/config", "foreground"}); }
    pid_t Pid() const { return m_pid; }
    // The next Start runs the agent with this hard open-file limit and without
    // the privilege to raise it.
    void LimitOpenFilesForNextStart(unsigned long nHardLimit) { m_nNoFileHardLimit = nHardLimit; }
    bool Running();
    // A memory figure of the running agent from /proc/<pid>/status in KiB
    // ("VmHWM" the peak, "VmRSS" the present); -1 when unreadable.
    long StatusKb(const char* pszKey) const;
    // Waits for the child to end; false on time-out. The status is the
    // exit status, or 128 + the signal.
    bool WaitExit(int nTimeoutMs, int* pStatus);
    void Signal(int nSignal);
    // SIGINT and wait; the exit status or -1 when it had to be killed.
    int StopGracefully(int nTimeoutMs = test_support::kMachineWorkDeadlineMs);

    std::string Log() const;
    std::string Console() const;
    bool WaitForLog(const std::string& strText, int nTimeoutMs) const;
    // Waits until the file under the root holds exactly strContent.
    bool WaitForFile(const std::string& strRelPath, const std::string& strContent, int nTimeoutMs) const;
    size_t CountLog(const std::string& strText) const;

private:
    std::string m_strRoot;
    pid_t m_pid;
    bool m_bReaped;
    unsigned long m_nNoFileHardLimit;
};

// Path of the agent binary under test.
const char* AgentBinaryPath();
// A file of the project's source tree (path relative to its root); empty when unreadable.
std::string ReadSourceFile(const std::string& strRelative);
// In a forked child before exec: stdout and stderr append to the console
// file, and no signal stays blocked (the test runner may block some; the
// program under test starts clean).
void PrepareChildOutputAndSignals(const char* pszConsole);
// Makes this process the reaper of orphaned descendants, so that a daemon
// the agent forks can be waited for.
void BecomeChildSubreaper();
// Waits for any process (child or adopted orphan) to end; false on time-out.
bool WaitForPidExit(pid_t pid, int nTimeoutMs, int* pStatus = nullptr);

// What /proc/<pid>/stat tells of a process so far (all 0 when unreadable):
// its minor page faults and its CPU time (user and system) in clock ticks.
struct ProcessCounters {
    uint64_t nMinorFaults = 0;
    uint64_t nCpuTicks = 0;
};
ProcessCounters ReadProcessCounters(pid_t pid);

#endif
