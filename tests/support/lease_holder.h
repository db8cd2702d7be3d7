// A child process that holds a write lease on a file, as a file server on
// the same host may. The kernel tells it (SIGIO) when another open needs the
// lease broken. A holder that gives the lease up when asked does so at once
// and ends, with status 0 when it saw that and 3 when no break came within
// its wait. One that never gives it up says that it was asked
// (WaitBreakAsked) and holds on until it is killed: the kernel takes the
// lease from it only after its break time (LeaseBreakSecond), which no test
// waits for.
#ifndef QUV_TESTS_SUPPORT_LEASE_HOLDER_H
#define QUV_TESTS_SUPPORT_LEASE_HOLDER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

enum class LeaseRelease { WHEN_ASKED, NEVER };

class CLeaseHolder {
public:
    static const int kNoBreakExit = 3;

    // Returns once the lease is held (Held), or the child failed to take it.
    // nWaitSecond: how long the child waits to be asked.
    explicit CLeaseHolder(const std::string& strPath, LeaseRelease release = LeaseRelease::WHEN_ASKED,
                          int nWaitSecond = 30)
    {
        int notice[2];
        if (pipe2(notice, O_CLOEXEC) != 0) {
            return;
        }
        const char* pszPath = strPath.c_str();
        m_pid = fork();
        if (m_pid == 0) {
            // Only system calls here: the test process may run threads.
            sigset_t sigio;
            sigemptyset(&sigio);
            sigaddset(&sigio, SIGIO);
            sigprocmask(SIG_BLOCK, &sigio, nullptr);  // kept pending for sigtimedwait
            const int fd = open(pszPath, O_RDONLY);
            if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0 || write(notice[1], "l", 1) != 1) {
                _exit(2);
            }
            const struct timespec wait = {nWaitSecond, 0};
            const bool bAsked = sigtimedwait(&sigio, nullptr, &wait) == SIGIO;
            if (release == LeaseRelease::NEVER) {
                if (bAsked && write(notice[1], "b", 1) != 1) {
                    _exit(2);
                }
                for (;;) {
                    pause();
                }
            }
            fcntl(fd, F_SETLEASE, F_UNLCK);
            _exit(bAsked ? 0 : kNoBreakExit);
        }
        close(notice[1]);
        m_fdNotice = notice[0];
        char c = 0;
        m_bHeld = m_pid > 0 && read(m_fdNotice, &c, 1) == 1;
    }
    ~CLeaseHolder()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fdNotice >= 0) {
            close(m_fdNotice);
        }
    }
    CLeaseHolder(const CLeaseHolder&) = delete;
    CLeaseHolder& operator=(const CLeaseHolder&) = delete;

    bool Held() const { return m_bHeld; }
    // Waits for the child's end: its exit status (0: it saw its lease
    // broken), or -1.
    int WaitEnd()
    {
        int nStatus = 0;
        if (m_pid <= 0 || waitpid(m_pid, &nStatus, 0) != m_pid) {
            return -1;
        }
        m_pid = -1;
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    }
    // A holder that never gives up: whether the kernel asked it to break
    // its lease within nTimeoutMs.
    bool WaitBreakAsked(int nTimeoutMs)
    {
        pollfd pfd = {m_fdNotice, POLLIN, 0};
        char c = 0;
        return poll(&pfd, 1, nTimeoutMs) == 1 && read(m_fdNotice, &c, 1) == 1 && c == 'b';
    }

private:
    pid_t m_pid = -1;
    int m_fdNotice = -1;
    bool m_bHeld = false;
};

// How long the kernel lets a holder keep a lease it was asked to break
// (/proc/sys/fs/lease-break-time; 45 s by default).
inline int LeaseBreakSecond()
{
    int nSecond = 45;
    std::ifstream("/proc/sys/fs/lease-break-time") >> nSecond;
    return nSecond;
}

// The deadline of what must not wait for a holder that never gives its
// lease up: well inside the break time, after which even a reader that
// waits would have the file. (Where the break time is short, the wait of a
// fault does not show, and the deadline only catches a hang.)
inline int WithinALeaseBreakMs()
{
    return std::max(LeaseBreakSecond() * 1000 / 2, 10000);
}

#endif  // QUV_TESTS_SUPPORT_LEASE_HOLDER_H
