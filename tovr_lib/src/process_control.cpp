#include "process_control.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fatal_exit.h"

namespace tovr_lib {

namespace {

const int kNormalSignals[] = {SIGINT, SIGHUP, SIGTTOU, SIGTTIN, SIGCHLD, SIGTERM};
// Descriptors GoDaemon closes in the child: 0 to this bound, exclusive.
const int kClosedDescriptors = 30;

// The daemon child's end of its start-up pipe; -1 elsewhere and once started.
int g_nStartupFd = -1;

// In the parent: waits until the child reports its start-up (one byte) or ends, and gives the
// status the parent ends with.
int AwaitDaemonStartup(int fd, pid_t child)
{
    char started = 0;
    ssize_t n;
    do {
        n = read(fd, &started, 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n == 1)
        return 0;
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    int code = 1;
    if (waited == child && WIFEXITED(status))
        code = WEXITSTATUS(status);
    else if (waited == child && WIFSIGNALED(status))
        code = 128 + WTERMSIG(status);
    if (code != 0)
        fprintf(stderr, "GoDaemon(the daemon ended during its start-up, status: %d)\n", code);
    return code;
}

// A descriptor the child keeps across the closing of 0 to 29.
int KeepAboveClosed(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, kClosedDescriptors);
}

[[noreturn]] void FailPidFile(const char* what, const std::string& path)
{
    fprintf(stderr, "%s, pid file: %s: %s\n", what, path.c_str(), strerror(errno));
    err_sys(what);
}

int SetNormalSignals(_SigHandler handler)
{
    for (int signal_number : kNormalSignals) {
        const int ret = SetSignal(signal_number, handler);
        if (ret != 0)
            return ret;
    }
    return 0;
}

}  // namespace

int SetSignal(int nSignNum, _SigHandler handler)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler != nullptr ? handler : SIG_DFL;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return sigaction(nSignNum, &action, nullptr) == 0 ? 0 : errno;
}

int SetNormalSignalIgn()
{
    return SetNormalSignals(SIG_IGN);
}

int SetNormalSignalDfl()
{
    return SetNormalSignals(SIG_DFL);
}

void GoDaemon()
{
    int startup_pipe[2];
    if (pipe2(startup_pipe, O_CLOEXEC) != 0) {
        const int pipe_errno = errno;
        perror("GoDaemon pipe");
        exit(pipe_errno);
    }
    // The parent waits for its child: a SIGCHLD ignored by whoever started it would reap it.
    SetSignal(SIGCHLD, SIG_DFL);
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        const int fork_errno = errno;
        perror("GoDaemon fork");
        exit(fork_errno);
    }
    if (pid > 0) {
        close(startup_pipe[1]);
        const int code = AwaitDaemonStartup(startup_pipe[0], pid);
        printf("GoDaemon parent exit\n");
        exit(code);
    }

    close(startup_pipe[0]);
    if (setsid() < 0) {
        const int setsid_errno = errno;
        perror("GoDaemon setsid");
        exit(setsid_errno);
    }
    g_nStartupFd = KeepAboveClosed(startup_pipe[1]);
    const int error_fd = KeepAboveClosed(STDERR_FILENO);
    for (int fd = 0; fd < kClosedDescriptors; ++fd)
        close(fd);
    // Lowest free descriptor, so /dev/null becomes 0; it is meant to be inherited as the
    // standard streams of commands started later, hence no close-on-exec here.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        dup2(error_fd >= 0 ? error_fd : null_fd, 2);
    }
    if (error_fd >= 0)
        close(error_fd);
    umask(0);
}

void DaemonStarted()
{
    if (g_nStartupFd < 0)
        return;
    fflush(stderr);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    const char started = 1;
    (void)!write(g_nStartupFd, &started, 1);
    close(g_nStartupFd);
    g_nStartupFd = -1;
}

int lock_reg(int fd, int cmd, int type, off_t offset, int whence, off_t len)
{
    struct flock lock;
    memset(&lock, 0, sizeof(lock));
    lock.l_type = static_cast<short>(type);
    lock.l_start = offset;
    lock.l_whence = static_cast<short>(whence);
    lock.l_len = len;
    return fcntl(fd, cmd, &lock);
}

void err_sys(const char* str)
{
    printf("%s\n", str);
    FatalExit(254);
}

int CheckSelfRunning(const std::string& strFile)
{
    // Close-on-exec from the start: a command forked before the flag is set below must not
    // inherit the descriptor (the lock itself is not inherited, but the file would be).
    // A symbolic link at the path is refused: its target would be truncated.
    const int fd = open(strFile.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        FailPidFile("open file error", strFile);

    if (lock_reg(fd, F_SETLK, F_WRLCK, 0, SEEK_SET, 0) < 0) {
        if (errno == EACCES || errno == EAGAIN) {
            close(fd);  // our descriptor only; the other process keeps its lock
            return 0;
        }
        FailPidFile("write_lock error", strFile);
    }

    if (ftruncate(fd, 0) < 0)
        FailPidFile("ftruncate error", strFile);
    char text[32];
    const int length = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
    const ssize_t written = write(fd, text, static_cast<size_t>(length));
    if (written != length) {
        if (written >= 0)
            errno = EIO;  // short write: no reason of its own
        FailPidFile("write error", strFile);
    }

    const int flags = fcntl(fd, F_GETFD, 0);
    if (flags < 0)
        FailPidFile("fcntl F_GETFD error", strFile);
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        FailPidFile("fcntl F_SETFD error", strFile);

    // The descriptor stays open for the life of the process: closing it would drop the lock.
    return -1;
}

}  // namespace tovr_lib
