// The filesystem identity of another user, taken on by the calling thread
// for a few file operations: work with flag 0x8000 makes its checks
// and its files as "daemon" while the agent runs as root.
//
// setfsuid, setfsgid and the setgroups system call made directly act on the
// calling thread only (the C library's setgroups would change every thread),
// so the other threads keep root's identity meanwhile. The kernel then
// checks every path component, open, create and rename as it would for
// that user, its supplementary groups included (root's would otherwise still
// count); a filesystem uid other than 0 also drops the capabilities that
// override those checks, until it is 0 again.
//
// Thread ownership: none; a CFsIdentity belongs to the thread that made it.
#ifndef QUV_FS_IDENTITY_H
#define QUV_FS_IDENTITY_H

#include <sys/types.h>

#include <cstdint>
#include <vector>

// The user whose identity work with flag 0x8000 takes on.
const char* const DAEMON_USER = "daemon";

struct UserIdentity {
    uint32_t nUid = 0;
    uint32_t nGid = 0;
    std::vector<gid_t> vecGroups;  // its supplementary groups, its own group among them
};

// Looks up a user's identity; false when there is no such user.
bool LookupUser(const char* pszUser, UserIdentity& user);

class CFsIdentity {
public:
    CFsIdentity() = default;
    ~CFsIdentity() { Restore(); }
    CFsIdentity(const CFsIdentity&) = delete;
    CFsIdentity& operator=(const CFsIdentity&) = delete;

    // The calling thread takes on the user's identity; false when the kernel
    // refused any of it (the thread then keeps, or gets back, its own).
    bool SwitchTo(const UserIdentity& user);
    // Back to the thread's own identity. A thread that cannot take it back
    // ends the agent through the fatal path: it must do no more work.
    void Restore();

private:
    bool m_bSwitched = false;
    uint32_t m_nOwnUid = 0;
    uint32_t m_nOwnGid = 0;
    std::vector<gid_t> m_vecOwnGroups;
};

#endif
