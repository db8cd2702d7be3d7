// Tells when another thread of this process is asleep in a blocking wait, so
// that a test can wake it and know that the wake, not a head start, is what
// it checks.
#ifndef QUV_TESTS_SUPPORT_BLOCKED_THREAD_H
#define QUV_TESTS_SUPPORT_BLOCKED_THREAD_H

#include <sys/types.h>

#include <atomic>
#include <set>

namespace blocked_thread {

// The kernel's id of the calling thread.
pid_t CurrentTid();

// Waits until thread nTid of this process sleeps in poll, ppoll, select,
// pselect, epoll_wait, epoll_pwait, nanosleep or clock_nanosleep (as
// /proc/self/task/<tid>/stat and .../syscall show); false when it did not
// within the time. Lock waits (futex) do not count: a thread may pass
// through one on its way anywhere.
bool WaitUntilBlocked(pid_t nTid, int nTimeoutMs = 5000);

// For a thread that publishes its id into nTid (0 until it has): waits for
// the id, then as above.
bool WaitUntilBlocked(const std::atomic<pid_t>& nTid, int nTimeoutMs = 5000);

// The kernel ids of this process's threads.
std::set<pid_t> ThreadIds();

// Waits until every thread of this process that is not in before (threads
// started since, say by the object under test) sleeps as above.
bool WaitUntilNewThreadsBlocked(const std::set<pid_t>& before, int nTimeoutMs = 5000);

}  // namespace blocked_thread

#endif  // QUV_TESTS_SUPPORT_BLOCKED_THREAD_H
