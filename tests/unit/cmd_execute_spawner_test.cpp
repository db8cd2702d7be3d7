// CTest label: threaded
// Starting a command's child and ending its whole process tree.
//
#include "cmd_execute_spawner.h"
#include "cmd_execute_process_tree.h"
#include "poll_until.h"
#include "sanitizer_build.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::string ReadAll(int fd)
{
    std::string strOut;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        strOut.append(buf, static_cast<size_t>(n));
    }
    return strOut;
}

// Runs a command as root and returns its standard output and wait status.
struct Spawned {
    cmd_spawn::SpawnResult result;
    pid_t pid = 0;
    int nExecErrno = 0;
    int nStatus = 0;
    std::string strOut;
};

Spawned SpawnAndWait(const std::string& strCmd, int fdOutOverride = -2, cmd_spawn::CSpawnContext* pContext = nullptr)
{
    Spawned s;
    int fdOut[2];
    int fdErr[2];
    EXPECT_EQ(0, pipe2(fdOut, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(fdErr, O_CLOEXEC));
    int nErrno = 0;
    s.result = cmd_spawn::SpawnCommand("root", strCmd, fdOutOverride == -2 ? fdOut[1] : fdOutOverride, fdErr[1], s.pid,
                                       s.nExecErrno, nErrno, pContext);
    close(fdOut[1]);
    close(fdErr[1]);
    if (s.result == cmd_spawn::SPAWN_OK) {
        s.strOut = ReadAll(fdOut[0]);
        EXPECT_EQ(s.pid, waitpid(s.pid, &s.nStatus, 0));
    }
    close(fdOut[0]);
    close(fdErr[0]);
    return s;
}

TEST(CmdSpawnerTest, ChildLeadsItsGroupAndWritesToThePipe)
{
    Spawned s = SpawnAndWait("echo $$ $(cut -d' ' -f5 /proc/$$/stat)");
    ASSERT_EQ(cmd_spawn::SPAWN_OK, s.result);
    EXPECT_EQ(0, s.nExecErrno);
    EXPECT_EQ(std::to_string(s.pid) + " " + std::to_string(s.pid) + "\n", s.strOut);
    EXPECT_TRUE(WIFEXITED(s.nStatus));
}

// Ignored signals survive exec, so the child resets them; a context reused
// for many starts keeps doing so (and keeps working with one stack).
TEST(CmdSpawnerTest, IgnoredSignalsAreDefaultInTheCommand)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old;
    ASSERT_EQ(0, sigaction(SIGUSR2, &ignore, &old));
    cmd_spawn::CSpawnContext context;
    ASSERT_TRUE(context.HasStack());
    for (cmd_spawn::CSpawnContext* pContext : {static_cast<cmd_spawn::CSpawnContext*>(nullptr), &context, &context}) {
        Spawned s = SpawnAndWait("exec grep '^SigIgn' /proc/self/status", -2, pContext);
        ASSERT_EQ(cmd_spawn::SPAWN_OK, s.result);
        EXPECT_EQ("SigIgn:\t0000000000000000\n", s.strOut);
        EXPECT_TRUE(WIFEXITED(s.nStatus) && WEXITSTATUS(s.nStatus) == 0);
    }
    sigaction(SIGUSR2, &old, nullptr);
}

// A child that cannot set up its descriptors reports the error and ends by
// SIGABRT, the way a failed exec is reported.
TEST(CmdSpawnerTest, FailedSetupEndsTheChildWithSigabrt)
{
    Spawned s = SpawnAndWait("echo never", 1000000);
    ASSERT_EQ(cmd_spawn::SPAWN_OK, s.result);
#if !defined(TOVR_THREAD_SANITIZER)
    // Under ThreadSanitizer the child is a plain fork and keeps its error.
    EXPECT_EQ(EBADF, s.nExecErrno);
#endif
    ASSERT_TRUE(WIFSIGNALED(s.nStatus));
    EXPECT_EQ(SIGABRT, WTERMSIG(s.nStatus));
}

// Between the start and exec the parent's signal mask must not leak, and the
// caller's thread gets its own mask back.
TEST(CmdSpawnerTest, CallerKeepsItsSignalMask)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigset_t old;
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &blocked, &old));
    // The command's own mask: the shell itself blocks every signal for a
    // moment around each fork, so its status may show that instead.
    Spawned s = SpawnAndWait("exec grep '^SigBlk' /proc/self/status");
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, &old, &now);
    EXPECT_EQ(1, sigismember(&now, SIGUSR2));
    EXPECT_EQ(0, sigismember(&now, SIGUSR1));
    EXPECT_EQ("SigBlk:\t0000000000000000\n", s.strOut);
}

TEST(CmdSpawnerTest, OnlyRealAccountsThatAreNoOptionRun)
{
    struct {
        const char* pszUser;
        bool bRunnable;
    } const cases[] = {
        {"root", true}, {"daemon", true}, {"-s", false}, {"-", false}, {"", false}, {"no_such_quv_user", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.bRunnable, cmd_spawn::IsRunnableUser(c.pszUser)) << c.pszUser;
    }
    EXPECT_FALSE(cmd_spawn::IsRunnableUser(std::string("root\0-s", 7)));
}

// A process that left the child's group and session (as "su" makes its
// shell do) is found through its parents and killed with the rest.
TEST(CmdProcessTreeTest, KillTreeReachesProcessesInOtherSessions)
{
    int fdOut[2];
    ASSERT_EQ(0, pipe2(fdOut, O_CLOEXEC));
    int fdNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = 0;
    int nExecErrno = 0;
    int nErrno = 0;
    ASSERT_EQ(cmd_spawn::SPAWN_OK, cmd_spawn::SpawnCommand("root", "setsid sh -c 'echo $$; exec sleep 300' & wait",
                                                           fdOut[1], fdNull, pid, nExecErrno, nErrno));
    close(fdOut[1]);
    close(fdNull);
    std::string strLine;
    char c;
    while (read(fdOut[0], &c, 1) == 1 && c != '\n') {
        strLine += c;
    }
    close(fdOut[0]);
    const pid_t nEscaped = static_cast<pid_t>(atol(strLine.c_str()));
    ASSERT_GT(nEscaped, 1);
    std::vector<pid_t> below = cmd_process_tree::Descendants(pid);
    EXPECT_NE(below.end(), std::find(below.begin(), below.end(), nEscaped));

    cmd_process_tree::KillTree(pid);
    int nStatus = 0;
    ASSERT_EQ(pid, waitpid(pid, &nStatus, 0));
    EXPECT_TRUE(WIFSIGNALED(nStatus));
    // The escaped process is not our child: watch /proc until it is gone or
    // a zombie waiting for its new parent.
    const bool bGone = test_support::PollUntil(
        [nEscaped] {
            std::string strStat;
            int fd = open(("/proc/" + std::to_string(nEscaped) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                strStat = ReadAll(fd);
                close(fd);
            }
            const size_t nPos = strStat.rfind(')');
            return strStat.empty() || (nPos != std::string::npos && strStat.compare(nPos, 3, ") Z") == 0);
        },
        5000);
    EXPECT_TRUE(bGone) << "pid " << nEscaped << " lives on";
    if (!bGone) {
        kill(nEscaped, SIGKILL);
    }
}

}  // namespace
