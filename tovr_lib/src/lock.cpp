/*
 * Wraps a pthread mutex created with default attributes. Lock, TryLock and UnLock return pthread's
 * error codes to the caller. CAutoLock locks for the lifetime of a scope. Any failure to create,
 * destroy, or scope-lock and unlock goes to ExitOnLockFailure, which ends the process.
 */
#include "lock.h"

#include <cstdlib>

#include "log.h"

namespace tovr_lib {

CLock::CLock()
{
    int ret = pthread_mutex_init(&m_lock, nullptr);
    if (ret != 0) {
        ExitOnLockFailure(*this, "CLock::CLock(pthread_mutex_init ret: %d)", ret);
    }
}

CLock::~CLock()
{
    int ret = pthread_mutex_destroy(&m_lock);
    if (ret != 0) {
        ExitOnLockFailure(*this, "CLock::~CLock(pthread_mutex_destroy ret: %d)", ret);
    }
}

int CLock::Lock()
{
    return pthread_mutex_lock(&m_lock);
}

int CLock::TryLock()
{
    return pthread_mutex_trylock(&m_lock);
}

int CLock::UnLock()
{
    return pthread_mutex_unlock(&m_lock);
}

// Gives out the raw mutex. Calls made on it directly bypass CLock's return codes.
pthread_mutex_t* CLock::GetMutex()
{
    return &m_lock;
}

CAutoLock::CAutoLock(CLock& lock) : m_lock(lock)
{
    // Constructing a CAutoLock on a CLock that the same thread already holds follows the default
    // mutex type's behaviour.
    int ret = m_lock.Lock();
    if (ret != 0) {
        ExitOnLockFailure(m_lock, "CAutoLock::CAutoLock(lock ret: %d)", ret);
    }
}

CAutoLock::~CAutoLock()
{
    int ret = m_lock.UnLock();
    if (ret != 0) {
        ExitOnLockFailure(m_lock, "CAutoLock::~CAutoLock(unlock ret: %d)", ret);
    }
}

}  // namespace tovr_lib
