// CThreadOwner: the thread that owns an object's unlocked state, checked
// where that state is used. The owner's loop binds it as it starts and
// releases it as it ends; a method that must run on the owner says so at its
// top:
//
//   void CEngine::DealEvent(uint32_t nEvents)
//   {
//       TOVR_ASSERT_OWNER_THREAD(RunThread());
//       ...
//
// A call from any other thread, or while no loop runs, is a programming
// fault: it is logged at ERROR with the function, the file and line and both
// thread ids, and the process aborts. The check is part of every build:
// NDEBUG does not remove it.
//
// Thread ownership: the owning thread binds and releases; any thread checks.
#ifndef TOVR_LIB_THREAD_OWNER_H
#define TOVR_LIB_THREAD_OWNER_H

#include <atomic>
#include <thread>

namespace tovr_lib {

class CThreadOwner {
public:
    CThreadOwner() = default;
    CThreadOwner(const CThreadOwner&) = delete;
    CThreadOwner& operator=(const CThreadOwner&) = delete;

    // The calling thread owns from now on.
    void Bind();
    // No thread owns any more.
    void Release();
    bool IsOwnerThread() const { return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // Logs and aborts unless the calling thread owns; see TOVR_ASSERT_OWNER_THREAD.
    void AssertOwnerThread(const char* pszFunction, const char* pszFile, int nLine) const
    {
        if (!IsOwnerThread()) {
            OwnerThreadViolated(pszFunction, pszFile, nLine);
        }
    }

private:
    [[noreturn]] void OwnerThreadViolated(const char* pszFunction, const char* pszFile, int nLine) const;

    std::atomic<std::thread::id> m_owner{std::thread::id()};
    std::atomic<int> m_nOwnerTid{0};  // the owner's kernel thread id, as log lines show it
};

}  // namespace tovr_lib

#define TOVR_ASSERT_OWNER_THREAD(owner) (owner).AssertOwnerThread(__PRETTY_FUNCTION__, __FILE__, __LINE__)

#endif
