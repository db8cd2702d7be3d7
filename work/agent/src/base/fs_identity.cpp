// A thread's filesystem identity switched to another user's and back.
#include "fs_identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fatal_exit.h"
#include "log.h"

namespace {
// The system call of 32-bit group ids, made directly: it changes the calling
// thread only.
long SetThreadGroups(const std::vector<gid_t>& vecGroups)
{
#ifdef SYS_setgroups32
    return syscall(SYS_setgroups32, vecGroups.size(), vecGroups.data());
#else
    return syscall(SYS_setgroups, vecGroups.size(), vecGroups.data());
#endif
}

bool ThreadGroups(std::vector<gid_t>& vecGroups)
{
    const int nCount = getgroups(0, nullptr);
    if (nCount < 0) {
        return false;
    }
    vecGroups.resize(static_cast<size_t>(nCount));
    return getgroups(nCount, vecGroups.data()) == nCount;
}
}  // namespace

bool LookupUser(const char* pszUser, UserIdentity& user)
{
    struct passwd pw;
    struct passwd* pResult = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(pszUser, &pw, buf.data(), buf.size(), &pResult) != 0 || pResult == nullptr) {
        return false;
    }
    user.nUid = pw.pw_uid;
    user.nGid = pw.pw_gid;
    int nCount = 32;
    user.vecGroups.resize(static_cast<size_t>(nCount));
    if (getgrouplist(pszUser, pw.pw_gid, user.vecGroups.data(), &nCount) < 0) {
        user.vecGroups.resize(static_cast<size_t>(nCount));  // nCount now holds how many there are
        if (getgrouplist(pszUser, pw.pw_gid, user.vecGroups.data(), &nCount) < 0) {
            return false;
        }
    }
    user.vecGroups.resize(static_cast<size_t>(nCount));
    return true;
}

bool CFsIdentity::SwitchTo(const UserIdentity& user)
{
    Restore();
    if (!ThreadGroups(m_vecOwnGroups) || SetThreadGroups(user.vecGroups) != 0) {
        return false;
    }
    m_bSwitched = true;
    // Each call reports the previous value; asking again tells the current one.
    m_nOwnGid = static_cast<uint32_t>(setfsgid(user.nGid));
    m_nOwnUid = static_cast<uint32_t>(setfsuid(user.nUid));
    if (static_cast<uint32_t>(setfsuid(user.nUid)) == user.nUid &&
        static_cast<uint32_t>(setfsgid(user.nGid)) == user.nGid) {
        return true;
    }
    Restore();
    return false;
}

void CFsIdentity::Restore()
{
    if (!m_bSwitched) {
        return;
    }
    // The uid first: back at 0 it has the capabilities again. Each call
    // reports the previous value; asking again tells whether it took.
    setfsuid(m_nOwnUid);
    const bool bUidBack = static_cast<uint32_t>(setfsuid(m_nOwnUid)) == m_nOwnUid;
    setfsgid(m_nOwnGid);
    const bool bGidBack = static_cast<uint32_t>(setfsgid(m_nOwnGid)) == m_nOwnGid;
    const bool bGroupsBack = SetThreadGroups(m_vecOwnGroups) == 0;
    if (!bUidBack || !bGidBack || !bGroupsBack) {
        // The thread would go on with another user's identity for every
        // later work: it must not go on at all.
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CFsIdentity::Restore(a thread can not take back its own filesystem identity, uid back: %d, gid "
                      "back: %d, groups back: %d)",
                      bUidBack ? 1 : 0, bGidBack ? 1 : 0, bGroupsBack ? 1 : 0);
        tovr_lib::FatalExit(1);
    }
    m_bSwitched = false;
}
