#include "process_control.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovr_lib {

namespace {

const int kNormalSignals[] = {SIGINT, SIGHUP, SIGTTOU, SIGTTIN, SIGCHLD, SIGTERM};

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
    const pid_t pid = fork();
    if (pid < 0) {
        const int fork_errno = errno;
        perror("GoDaemon fork");
        exit(fork_errno);
    }
    if (pid > 0) {
        printf("GoDaemon parent exit\n");
        exit(0);
    }

    if (setsid() < 0) {
        const int setsid_errno = errno;
        perror("GoDaemon setsid");
        exit(setsid_errno);
    }
    for (int fd = 0; fd < 30; ++fd)
        close(fd);
    // Lowest free descriptor, so /dev/null becomes 0; it is meant to be inherited as the
    // standard streams of commands started later, hence no close-on-exec here.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        dup2(null_fd, 2);
    }
    umask(0);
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
    exit(254);
}

int CheckSelfRunning(const std::string& strFile)
{
    // Close-on-exec from the start: a command forked before the flag is set below must not
    // inherit the descriptor (the lock itself is not inherited, but the file would be).
    // A symbolic link at the path is refused: its target would be truncated.
    const int fd = open(strFile.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        err_sys("open file error");

    if (lock_reg(fd, F_SETLK, F_WRLCK, 0, SEEK_SET, 0) < 0) {
        if (errno == EACCES || errno == EAGAIN) {
            close(fd);  // our descriptor only; the other process keeps its lock
            return 0;
        }
        err_sys("write_lock error");
    }

    if (ftruncate(fd, 0) < 0)
        err_sys("ftruncate error");
    char text[32];
    const int length = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
    if (write(fd, text, static_cast<size_t>(length)) != length)
        err_sys("write error");

    const int flags = fcntl(fd, F_GETFD, 0);
    if (flags < 0)
        err_sys("fcntl F_GETFD error");
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        err_sys("fcntl F_SETFD error");

    // The descriptor stays open for the life of the process: closing it would drop the lock.
    return -1;
}

}  // namespace tovr_lib
