// Lock contracts that clang's -Wthread-safety checks at compile time: which
// lock guards a member, which lock a function needs held or must not hold.
// Other compilers see nothing.
//
//   class CQueue {
//       void PushLocked(Item item) REQUIRES(m_lock);
//       void Push(Item item) EXCLUDES(m_lock);
//       tovr_lib::CLock m_lock;
//       std::deque<Item> m_items GUARDED_BY(m_lock);
//   };
#ifndef TOVR_LIB_THREAD_ANNOTATIONS_H
#define TOVR_LIB_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define TOVR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOVR_THREAD_ANNOTATION(x)
#endif

// A class that is a lock; x names the kind in diagnostics ("mutex").
#define CAPABILITY(x) TOVR_THREAD_ANNOTATION(capability(x))
// A class whose object holds a lock for its own lifetime.
#define SCOPED_CAPABILITY TOVR_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(x) TOVR_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is read or written only with the lock held.
#define PT_GUARDED_BY(x) TOVR_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the lock(s).
#define REQUIRES(...) TOVR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the lock and returns holding it.
#define ACQUIRE(...) TOVR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases a lock the caller held.
#define RELEASE(...) TOVR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) TOVR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller does not hold the lock: the function takes it itself, and the
// lock is not recursive.
#define EXCLUDES(...) TOVR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) TOVR_THREAD_ANNOTATION(lock_returned(x))
// The function is left out of the analysis; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS TOVR_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
