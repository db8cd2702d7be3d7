#ifndef TOVR_LIB_LOCK_H
#define TOVR_LIB_LOCK_H

#include <pthread.h>

namespace tovr_lib {

// Non-recursive mutex, the only mutex type of the library. Taking the same
// CLock twice on one thread blocks for ever, so no code path does that.
// A mutex that cannot be created or destroyed ends the process (status 1).
class CLock {
public:
    CLock();
    ~CLock();
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    // Direct calls only report the POSIX result; CAutoLock treats a failure as fatal.
    int Lock();
    int TryLock();
    int UnLock();
    pthread_mutex_t* GetMutex();

private:
    pthread_mutex_t m_lock;
};

// Scope guard over a CLock: locks on construction, unlocks on destruction.
// Either failing ends the process with status 1.
class CAutoLock {
public:
    explicit CAutoLock(CLock& lock);
    ~CAutoLock();
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CLock& m_lock;
};

}  // namespace tovr_lib

#endif
