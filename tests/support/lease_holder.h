// A child process that holds a write lease on a file, as a file server on
// the same host may: it gives the lease up as soon as the kernel tells it
// that another open needs it broken (SIGIO), and then ends, with status 0
// when it saw that and 3 when no break came within its wait.
#ifndef QUV_TESTS_SUPPORT_LEASE_HOLDER_H
#define QUV_TESTS_SUPPORT_LEASE_HOLDER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

class CLeaseHolder {
public:
    static const int kNoBreakExit = 3;

    // Returns once the lease is held (Held), or the child failed to take it.
    explicit CLeaseHolder(const std::string& strPath, int nWaitSecond = 30)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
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
            if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
                _exit(2);
            }
            const char c = 'l';
            if (write(ready[1], &c, 1) != 1) {
                _exit(2);
            }
            const struct timespec wait = {nWaitSecond, 0};
            const int nSignal = sigtimedwait(&sigio, nullptr, &wait);
            fcntl(fd, F_SETLEASE, F_UNLCK);
            _exit(nSignal == SIGIO ? 0 : kNoBreakExit);
        }
        close(ready[1]);
        char c = 0;
        m_bHeld = m_pid > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~CLeaseHolder()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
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

private:
    pid_t m_pid = -1;
    bool m_bHeld = false;
};

#endif  // QUV_TESTS_SUPPORT_LEASE_HOLDER_H
