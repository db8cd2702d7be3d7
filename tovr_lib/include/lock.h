#ifndef TOVR_LIB_LOCK_H
#define TOVR_LIB_LOCK_H

#include <pthread.h>

#include "thread_annotations.h"

namespace tovr_lib {

// Non-recursive mutex, the only mutex type of the library. Taking the same
// CLock twice on one thread blocks for ever, so no code path does that.
// A mutex that cannot be created or destroyed ends the process (status 1).
// Annotated for clang's lock analysis (thread_annotations.h).
class CAPABILITY("mutex") CLock {
public:
    CLock();
    ~CLock();
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    // Direct calls only report the POSIX result; CAutoLock treats a failure as fatal.
    int Lock() ACQUIRE();
    // 0 when the lock was taken.
    int TryLock() TRY_ACQUIRE(0);
    int UnLock() RELEASE();
    // For condition waits, which give the lock back before they return.
    pthread_mutex_t* GetMutex();

private:
    pthread_mutex_t m_lock;
};

// Scope guard over a CLock: locks on construction, unlocks on destruction.
// Either failing ends the process with status 1.
class SCOPED_CAPABILITY CAutoLock {
public:
    explicit CAutoLock(CLock& lock) ACQUIRE(lock);
    ~CAutoLock() RELEASE();
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CLock& m_lock;
};

}  // namespace tovr_lib

#endif
