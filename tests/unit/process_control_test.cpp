#include "process_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "poll_until.h"
#include "temp_dir.h"

namespace {

// Runs `body` in a forked child with its standard output (and, when asked, standard error)
// captured; the child's exit status and output come back. The child must end through exit or
// _exit.
struct ChildResult {
    int exit_status = -1;  // -1 when the child did not exit normally
    std::string output;
};

ChildResult RunInChild(const std::function<void()>& body, bool capture_stderr = false)
{
    ChildResult result;
    int out_pipe[2];
    if (pipe(out_pipe) != 0)
        return result;
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(out_pipe[0]);
        dup2(out_pipe[1], STDOUT_FILENO);
        if (capture_stderr)
            dup2(out_pipe[1], STDERR_FILENO);
        close(out_pipe[1]);
        body();
        _exit(200);  // body did not exit by itself
    }
    close(out_pipe[1]);
    char buffer[256];
    ssize_t n;
    // Bounded: every body here exits at once; a hang would stall the read, not the suite.
    while ((n = read(out_pipe[0], buffer, sizeof(buffer))) > 0)
        result.output.append(buffer, static_cast<size_t>(n));
    close(out_pipe[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    return result;
}

using ProcessControlTest = quv_test::TempDirTest;

// The lock is per process: a second process is refused while the first lives and gets the
// lock once it has ended, though the file still names the first.
TEST_F(ProcessControlTest, PidFileLockIsHeldForTheLifeOfTheProcess)
{
    const std::string pid_file = dir_ + "/agent.pid";
    {
        std::ofstream stale(pid_file);
        stale << "999999 stale content that is longer than any pid\n";
    }

    int ready_pipe[2], release_pipe[2];
    ASSERT_EQ(0, pipe(ready_pipe));
    ASSERT_EQ(0, pipe(release_pipe));
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready_pipe[0]);
        close(release_pipe[1]);
        const char answer = tovr_lib::CheckSelfRunning(pid_file) == -1 ? 'L' : 'F';
        if (write(ready_pipe[1], &answer, 1) != 1)
            _exit(1);
        char release;
        if (read(release_pipe[0], &release, 1) < 0)
            _exit(1);  // EOF or a byte: let go
        _exit(0);
    }
    close(ready_pipe[1]);
    close(release_pipe[0]);

    char answer = 0;
    ASSERT_EQ(1, read(ready_pipe[0], &answer, 1));
    ASSERT_EQ('L', answer) << "the first process must get the lock";
    EXPECT_EQ(std::to_string(holder) + "\n", quv_test::ReadWholeFile(pid_file)) << "old content is truncated away";

    const ChildResult refused = RunInChild([&] { _exit(tovr_lib::CheckSelfRunning(pid_file) == 0 ? 0 : 1); });
    EXPECT_EQ(0, refused.exit_status) << "a second instance must see the lock held";
    EXPECT_EQ(std::to_string(holder) + "\n", quv_test::ReadWholeFile(pid_file))
        << "a refused instance must not touch the file";

    close(release_pipe[1]);
    int status = 0;
    ASSERT_EQ(holder, waitpid(holder, &status, 0));
    close(ready_pipe[0]);

    pid_t second_pid = 0;
    int pid_pipe[2];
    ASSERT_EQ(0, pipe(pid_pipe));
    const ChildResult taken = RunInChild([&] {
        const pid_t self = getpid();
        if (write(pid_pipe[1], &self, sizeof(self)) != sizeof(self))
            _exit(2);
        _exit(tovr_lib::CheckSelfRunning(pid_file) == -1 ? 0 : 1);
    });
    ASSERT_EQ(static_cast<ssize_t>(sizeof(second_pid)), read(pid_pipe[0], &second_pid, sizeof(second_pid)));
    close(pid_pipe[0]);
    close(pid_pipe[1]);
    EXPECT_EQ(0, taken.exit_status) << "the lock must be free once its holder has ended";
    EXPECT_EQ(std::to_string(second_pid) + "\n", quv_test::ReadWholeFile(pid_file));
}

// Commands forked later must not inherit the pid file.
TEST_F(ProcessControlTest, PidFileDescriptorIsCloseOnExec)
{
    const std::string pid_file = dir_ + "/agent.pid";
    const ChildResult result = RunInChild([&] {
        if (tovr_lib::CheckSelfRunning(pid_file) != -1)
            _exit(1);
        char real_pid_file[PATH_MAX];
        if (realpath(pid_file.c_str(), real_pid_file) == nullptr)
            _exit(2);
        DIR* fds = opendir("/proc/self/fd");
        if (fds == nullptr)
            _exit(3);
        int found = 0;
        while (dirent* entry = readdir(fds)) {
            const std::string link_path = std::string("/proc/self/fd/") + entry->d_name;
            char target[PATH_MAX] = {0};
            if (readlink(link_path.c_str(), target, sizeof(target) - 1) <= 0)
                continue;
            if (strcmp(target, real_pid_file) != 0)
                continue;
            ++found;
            if ((fcntl(atoi(entry->d_name), F_GETFD) & FD_CLOEXEC) == 0)
                _exit(4);
        }
        closedir(fds);
        _exit(found == 1 ? 0 : 5);
    });
    EXPECT_EQ(0, result.exit_status) << "1: lock, 2: realpath, 3: /proc, 4: not close-on-exec, 5: not exactly one fd";
}

TEST_F(ProcessControlTest, PidFileThatCannotBeOpenedEndsTheProcess)
{
    const std::string pid_file = dir_ + "/no_such_dir/agent.pid";
    const ChildResult result = RunInChild([&] { tovr_lib::CheckSelfRunning(pid_file); });
    EXPECT_EQ(254, result.exit_status);
    EXPECT_EQ("open file error\n", result.output);
}

TEST(ErrSysTest, PrintsAndExitsWith254)
{
    const ChildResult result = RunInChild([] { tovr_lib::err_sys("write_lock error"); });
    EXPECT_EQ(254, result.exit_status);
    EXPECT_EQ("write_lock error\n", result.output);
}

volatile sig_atomic_t g_nSignalsSeen = 0;
void CountSignal(int)
{
    g_nSignalsSeen = g_nSignalsSeen + 1;
}

TEST(SetSignalTest, InstallsHandlerWithoutRestartOrMask)
{
    struct sigaction saved;
    ASSERT_EQ(0, sigaction(SIGUSR2, nullptr, &saved));

    ASSERT_EQ(0, tovr_lib::SetSignal(SIGUSR2, CountSignal));
    struct sigaction installed;
    ASSERT_EQ(0, sigaction(SIGUSR2, nullptr, &installed));
    EXPECT_EQ(0, installed.sa_flags & SA_RESTART) << "interrupted calls must not restart";
    EXPECT_EQ(0, sigismember(&installed.sa_mask, SIGINT));
    g_nSignalsSeen = 0;
    raise(SIGUSR2);
    EXPECT_EQ(1, g_nSignalsSeen);

    // A null handler restores the default action.
    ASSERT_EQ(0, tovr_lib::SetSignal(SIGUSR2, nullptr));
    ASSERT_EQ(0, sigaction(SIGUSR2, nullptr, &installed));
    EXPECT_EQ(SIG_DFL, installed.sa_handler);

    EXPECT_EQ(EINVAL, tovr_lib::SetSignal(SIGKILL, SIG_IGN));
    EXPECT_EQ(EINVAL, tovr_lib::SetSignal(1000, SIG_IGN));

    sigaction(SIGUSR2, &saved, nullptr);
}

// Done in a child: ignoring SIGCHLD in the test process would break its own waitpid.
TEST(SetSignalTest, NormalSignalsIgnoredAndRestored)
{
    const ChildResult result = RunInChild([] {
        const int signals[] = {SIGINT, SIGHUP, SIGTTOU, SIGTTIN, SIGCHLD, SIGTERM};
        auto all_set_to = [&](void (*handler)(int)) {
            for (int signal_number : signals) {
                struct sigaction current;
                if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != handler)
                    return false;
            }
            return true;
        };
        if (tovr_lib::SetNormalSignalIgn() != 0 || !all_set_to(SIG_IGN))
            _exit(1);
        if (tovr_lib::SetNormalSignalDfl() != 0 || !all_set_to(SIG_DFL))
            _exit(2);
        _exit(0);
    });
    EXPECT_EQ(0, result.exit_status) << "1: not all ignored, 2: not all restored";
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The daemon: the parent reports and exits 0 once the grandchild has started; the grandchild
// leads a new session, keeps the caller's standard error until it has started, then has no
// terminal streams (0, 1 and 2 on /dev/null), none of the earlier descriptors and umask 0.
TEST_F(ProcessControlTest, GoDaemonDetaches)
{
    const std::string report = dir_ + "/daemon_report";
    const std::string report_tmp = report + ".tmp";
    const ChildResult parent = RunInChild([&] {
        const int inherited = open("/dev/zero", O_RDONLY);  // must be closed by GoDaemon (below 30)
        struct stat caller_stderr, daemon_stderr;
        fstat(STDERR_FILENO, &caller_stderr);
        tovr_lib::GoDaemon();
        const bool stderr_kept = fstat(STDERR_FILENO, &daemon_stderr) == 0 && SameFile(caller_stderr, daemon_stderr);
        tovr_lib::DaemonStarted();
        struct stat null_stat, fd_stat;
        bool streams_on_null = stat("/dev/null", &null_stat) == 0;
        for (int fd = 0; fd < 3 && streams_on_null; ++fd)
            streams_on_null =
                fstat(fd, &fd_stat) == 0 && fd_stat.st_rdev == null_stat.st_rdev && S_ISCHR(fd_stat.st_mode);
        const bool inherited_closed = inherited >= 0 && inherited < 30 && fcntl(inherited, F_GETFD) < 0;
        const mode_t mask = umask(0);
        FILE* out = fopen(report_tmp.c_str(), "w");
        if (out != nullptr) {
            fprintf(out, "session_leader=%d stderr_kept=%d streams_on_null=%d inherited_closed=%d umask=%o\n",
                    getsid(0) == getpid() ? 1 : 0, stderr_kept ? 1 : 0, streams_on_null ? 1 : 0,
                    inherited_closed ? 1 : 0, static_cast<unsigned>(mask));
            fclose(out);
            rename(report_tmp.c_str(), report.c_str());
        }
        _exit(0);
    });
    EXPECT_EQ(0, parent.exit_status);
    EXPECT_EQ("GoDaemon parent exit\n", parent.output);

    // The grandchild runs on its own; wait for its report with a generous bound.
    std::string content;
    test_support::PollUntil([&] { return !(content = quv_test::ReadWholeFile(report)).empty(); }, 5000, 10);
    EXPECT_EQ("session_leader=1 stderr_kept=1 streams_on_null=1 inherited_closed=1 umask=0\n", content);
}

// A daemon that ends before it has started: the command that started it ends with its status
// and what it wrote to standard error.
TEST_F(ProcessControlTest, GoDaemonParentEndsWithTheStartupFailure)
{
    const struct {
        const char* name;
        std::function<void()> fail;
        int status;
    } cases[] = {
        {"exit", [] { _exit(254); }, 254},
        {"killed", [] { raise(SIGKILL); }, 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        const ChildResult parent = RunInChild(
            [&] {
                tovr_lib::GoDaemon();
                fprintf(stderr, "cannot start: the reason\n");
                fflush(stderr);
                c.fail();
            },
            true);
        EXPECT_EQ(c.status, parent.exit_status) << c.name;
        EXPECT_EQ("cannot start: the reason\nGoDaemon(the daemon ended during its start-up, status: " +
                      std::to_string(c.status) + ")\nGoDaemon parent exit\n",
                  parent.output)
            << c.name;
    }
}

}  // namespace
