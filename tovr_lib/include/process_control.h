#ifndef TOVR_LIB_PROCESS_CONTROL_H
#define TOVR_LIB_PROCESS_CONTROL_H

// What a daemon does before anything else: detach from the terminal, make sure it is the
// only instance (a write lock on its pid file), and set signal dispositions.

#include <sys/types.h>

#include <string>

namespace tovr_lib {

// A signal handler; SIG_IGN and SIG_DFL are valid values.
typedef void (*_SigHandler)(int);

// sigaction with an empty mask and no flags (interrupted calls are not restarted);
// a null handler is SIG_DFL. 0 or errno.
int SetSignal(int nSignNum, _SigHandler handler);
// SIG_IGN / SIG_DFL for SIGINT, SIGHUP, SIGTTOU, SIGTTIN, SIGCHLD, SIGTERM in this order,
// stopping at the first failure. 0 or that errno.
int SetNormalSignalIgn();
int SetNormalSignalDfl();

// Forks. The child starts a new session, closes descriptors 0 to 29, puts /dev/null on 0 and 1
// and clears its umask; it keeps the caller's standard error as 2 until DaemonStarted, so that
// what stops its start-up is seen where it was started. The parent waits for the child's
// DaemonStarted or end, prints "GoDaemon parent exit" and exits 0 when the child started, else
// with the child's status (128 + the signal that ended it). A failed pipe, fork or setsid ends
// the process with errno as status.
void GoDaemon();
// In a daemon child of GoDaemon: its start-up is over, standard error goes to /dev/null and the
// parent ends with 0. Does nothing in any other process, or when called again.
void DaemonStarted();

// Write-locks the pid file without waiting. 0: another process holds the lock.
// -1: this process holds it now; the file holds "<pid>\n" and stays open, close-on-exec,
// for the life of the process. Any other failure is told on standard error with the path and
// the system's reason, then ends the process through err_sys.
int CheckSelfRunning(const std::string& strFile);

// fcntl(fd, cmd) with a record lock of `type` over the range; the result of fcntl.
int lock_reg(int fd, int cmd, int type, off_t offset, int whence, off_t len);

// Writes `str` and a newline to standard output and ends the process with
// status 254 (FatalExit).
[[noreturn]] void err_sys(const char* str);

}  // namespace tovr_lib

#endif  // TOVR_LIB_PROCESS_CONTROL_H
