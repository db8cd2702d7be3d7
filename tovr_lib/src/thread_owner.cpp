#include "thread_owner.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "log.h"

namespace tovr_lib {

namespace {
int KernelThreadId()
{
    return static_cast<int>(syscall(SYS_gettid));
}
}  // namespace

void CThreadOwner::Bind()
{
    m_nOwnerTid.store(KernelThreadId(), std::memory_order_relaxed);
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void CThreadOwner::Release()
{
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_nOwnerTid.store(0, std::memory_order_relaxed);
}

void CThreadOwner::OwnerThreadViolated(const char* pszFunction, const char* pszFile, int nLine) const
{
    // An owner thread id of 0: no loop runs.
    Log(LOG_LEVEL_ERROR,
        "CThreadOwner::AssertOwnerThread(called off its owner thread, we abort, function: %s, file: %s, line: %d, "
        "owner thread id: %d, caller thread id: %d)",
        pszFunction, pszFile, nLine, m_nOwnerTid.load(std::memory_order_relaxed), KernelThreadId());
    // abort flushes no stream: a line logged to standard output would be lost.
    fflush(stdout);
    abort();
}

}  // namespace tovr_lib
