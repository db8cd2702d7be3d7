#ifndef TOVR_LIB_THREAD_H
#define TOVR_LIB_THREAD_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "lock.h"
#include "thread_owner.h"

namespace tovr_lib {

// Base of every long-lived thread. A derived class supplies Run, which loops
// while m_nContinueRun is non-zero and returns soon after it becomes 0.
//
// Ownership: m_nContinueRun is written by Start/Stop (owner's thread) and by
// the ending thread, read by Run; it is atomic. The thread handle and the
// "alive" mark are guarded by m_stateLock, which is never held while joining
// a thread that may still run, so Start/Stop and a thread that ends by itself
// always agree on who joins:
// every thread created here is joined by Start, Stop or the destructor (or
// detached when it stops itself). RunThread is bound to the thread while its
// Run runs: the methods that only Run may call assert it (thread_owner.h).
//
//   Start ──► alive ──Run returns──► ended (joinable) ──Start/Stop joins──► none
//               └────────Stop: flag 0, join──────────────────────────────────┘
class CThread {
public:
    CThread();
    explicit CThread(uint32_t nStackSize);
    // Calls the base Stop: a derived class must stop its thread in its own
    // destructor, since Run cannot be called on a half-destroyed object.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Sets the run flag and creates a thread unless one is running.
    // 0, or the error number of the failed thread call.
    virtual int Start();
    // Clears the run flag and joins the thread; after it returns Run has
    // returned. 0, or the error of the join.
    virtual int Stop();

    // The running thread's handle, 0 when no thread runs.
    pthread_t GetThreadID();
    // The thread in Run, while it runs.
    const CThreadOwner& RunThread() const { return m_runThread; }

protected:
    virtual void Run() = 0;

    std::atomic<uint32_t> m_nContinueRun;
    uint32_t m_nStackSize;
    // Bound around Run by the thread entry; a subclass that runs Run on a
    // thread of its own making binds it there.
    CThreadOwner m_runThread;

private:
    friend void* tovr_lib_thread(void* pParam);
    int StopThread();
    void OnRunEnded();

    CLock m_stateLock;
    pthread_t m_hThread GUARDED_BY(m_stateLock);  // joinable handle, 0 when none
    bool m_bAlive GUARDED_BY(m_stateLock);        // Run has not returned yet
};

// Entry function of every CThread: runs Run, then marks the object stopped.
void* tovr_lib_thread(void* pParam);

}  // namespace tovr_lib

#endif
