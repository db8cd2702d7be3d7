/*
 * Reads the kernel's per-thread files under /proc/self/task to tell whether a thread of this
 * process sleeps in a poll, select, epoll or sleep call. TaskState takes the state letter from
 * stat, and BlockedSyscall takes the call number from syscall. WaitUntilBlocked polls both every
 * millisecond until they agree or time runs out. WaitUntilNewThreadsBlocked lists the thread ids,
 * skips those in the given set and the caller, and gives the rest one shared deadline through
 * MsLeft.
 */
#include "blocked_thread.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "poll_until.h"

namespace blocked_thread {

namespace {

using Clock = std::chrono::steady_clock;

// The state letter of /proc/self/task/<tid>/stat: after the name in
// parentheses, which may itself hold spaces or parentheses.
char TaskState(pid_t nTid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(nTid) + "/stat");
    std::string strStat;
    std::getline(in, strStat);
    // Uses rfind because the name may itself hold ')': the state sits one space after the last
    // ')'. For example, "12 (a) b) S 1" gives 'S'. A missing file leaves the line empty and gives
    // '?'.
    const size_t nClose = strStat.rfind(')');
    return nClose != std::string::npos && nClose + 2 < strStat.size() ? strStat[nClose + 2] : '?';
}

// The number of the system call the thread is blocked in, or -1 (running,
// or not readable).
long BlockedSyscall(pid_t nTid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(nTid) + "/syscall");
    std::string strFirst;
    in >> strFirst;
    // The syscall file of a running thread starts with "running", not a number, and an unreadable
    // file leaves the string empty; both give -1, which IsBlockingWait rejects.
    if (strFirst.empty() || !std::isdigit(static_cast<unsigned char>(strFirst[0]))) {
        return -1;
    }
    return std::stol(strFirst);
}

bool IsBlockingWait(long nSyscall)
{
    // The older calls sit inside #ifdef because some architectures have no such call number.
    switch (nSyscall) {
#ifdef SYS_poll
    case SYS_poll:
#endif
#ifdef SYS_select
    case SYS_select:
#endif
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
#endif
    case SYS_ppoll:
    case SYS_pselect6:
    case SYS_epoll_pwait:
#ifdef SYS_nanosleep
    case SYS_nanosleep:
#endif
    case SYS_clock_nanosleep:
        return true;
    default:
        return false;
    }
}

int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

pid_t CurrentTid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

bool WaitUntilBlocked(pid_t nTid, int nTimeoutMs)
{
    // Sleeping, and in a wait: a thread that only passed through the call
    // would show as running.
    return test_support::PollUntil(
        [nTid] { return TaskState(nTid) == 'S' && IsBlockingWait(BlockedSyscall(nTid)) && TaskState(nTid) == 'S'; },
        nTimeoutMs, 1);
}

bool WaitUntilBlocked(const std::atomic<pid_t>& nTid, int nTimeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // The id wait and the blocked wait share one deadline, so the second wait gets only the time
    // that is left.
    return test_support::PollUntil([&nTid] { return nTid.load() != 0; }, nTimeoutMs, 1) &&
           WaitUntilBlocked(nTid.load(), MsLeft(deadline));
}

std::set<pid_t> ThreadIds()
{
    std::set<pid_t> ids;
    DIR* pDir = opendir("/proc/self/task");
    if (pDir == nullptr) {
        return ids;
    }
    while (dirent* pEntry = readdir(pDir)) {
        if (std::isdigit(static_cast<unsigned char>(pEntry->d_name[0]))) {
            ids.insert(static_cast<pid_t>(std::stol(pEntry->d_name)));
        }
    }
    closedir(pDir);
    return ids;
}

bool WaitUntilNewThreadsBlocked(const std::set<pid_t>& before, int nTimeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    const pid_t nSelf = CurrentTid();
    for (pid_t nTid : ThreadIds()) {
        // A new thread that never blocks fails the whole call, unless its stat can no longer be
        // read ('?').
        if (before.count(nTid) == 0 && nTid != nSelf && !WaitUntilBlocked(nTid, MsLeft(deadline)) &&
            TaskState(nTid) != '?') {  // '?': it ended meanwhile
            return false;
        }
    }
    return true;
}

}  // namespace blocked_thread
