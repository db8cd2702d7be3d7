// A thread takes on another user's filesystem identity and back; one that
// cannot take its own back ends the process through the fatal path instead
// of going on as that user. The tests run as root and use the user daemon.
#include "fs_identity.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "fatal_exit.h"
#include "temp_dir.h"

namespace {

class FsIdentityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || !LookupUser("daemon", m_daemon)) {
            GTEST_SKIP() << "needs root and a user daemon";
        }
        ASSERT_EQ(0, chmod(m_dir.Path().c_str(), 0777));
    }

    // The owner of a file the calling thread creates now.
    uid_t OwnerOfNewFile(const std::string& strName)
    {
        const std::string strPath = m_dir.Path() + "/" + strName;
        const int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << strPath;
        struct stat st;
        EXPECT_EQ(0, fstat(fd, &st));
        close(fd);
        return st.st_uid;
    }

    UserIdentity m_daemon;
    quv_test::TempDir m_dir{"fs_identity"};
};

TEST_F(FsIdentityTest, FilesAreTheUsersWhileSwitchedAndRootsAfterwards)
{
    {
        CFsIdentity identity;
        ASSERT_TRUE(identity.SwitchTo(m_daemon));
        EXPECT_EQ(m_daemon.nUid, OwnerOfNewFile("as_daemon"));
    }  // the end of its scope gives the identity back
    EXPECT_EQ(0u, OwnerOfNewFile("after"));
    CFsIdentity identity;
    ASSERT_TRUE(identity.SwitchTo(m_daemon));
    identity.Restore();
    EXPECT_EQ(0u, OwnerOfNewFile("after_restore"));
}

[[noreturn]] void TellingHook(int nStatus)
{
    fflush(stdout);  // the log's line, on standard error as the test has it
    char text[64];
    const int nLen = snprintf(text, sizeof(text), "fatal hook ended with %d\n", nStatus);
    (void)!write(STDERR_FILENO, text, static_cast<size_t>(nLen));
    _exit(nStatus);
}

// The calling thread's effective capabilities become its permitted ones less
// nCap (capset acts on the calling thread only).
bool EffectiveCapabilitiesAllBut(int nCap)
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (__user_cap_data_struct& word : data) {
        word.effective = word.permitted;
    }
    data[CAP_TO_INDEX(nCap)].effective &= ~CAP_TO_MASK(nCap);
    return syscall(SYS_capset, &header, data) == 0;
}

// The real, effective and saved uids of the calling thread become daemon's
// (the filesystem uid follows); with bKeepCaps its capabilities stay
// permitted, though none is effective then.
bool ThreadBecomesDaemon(uid_t nUid, bool bKeepCaps)
{
    return prctl(PR_SET_KEEPCAPS, bKeepCaps ? 1 : 0) == 0 && syscall(SYS_setresuid, nUid, nUid, nUid) == 0;
}

// After switching to daemon, the thread loses what takes one part of its
// identity back (or several); Restore must end the process whichever part
// failed, and say which. Setting the filesystem gid back needs no
// privilege while the real gid is still root's, so it fails only with the
// groups, which need CAP_SETGID.
struct LostStepRow {
    const char* pszName;
    bool (*lose)(uid_t nDaemonUid);
    const char* pszTold;  // the flags of the fatal line
};

void PrintTo(const LostStepRow& row, std::ostream* pOut)
{
    *pOut << row.pszName;
}

const LostStepRow kLostStepRows[] = {
    {"uid_only", [](uid_t nUid) { return ThreadBecomesDaemon(nUid, true) && EffectiveCapabilitiesAllBut(CAP_SETUID); },
     "uid back: 0, gid back: 1, groups back: 1"},
    {"groups_only", [](uid_t) { return EffectiveCapabilitiesAllBut(CAP_SETGID); },
     "uid back: 1, gid back: 1, groups back: 0"},
    {"every_privilege", [](uid_t nUid) { return ThreadBecomesDaemon(nUid, false); },
     "uid back: 0, gid back: 1, groups back: 0"},
};

// No fixture: the process that dies would leave its folder behind.
class FsIdentityDeathTest : public ::testing::TestWithParam<LostStepRow> {};

TEST_P(FsIdentityDeathTest, AThreadThatCannotTakeItsIdentityBackEndsTheProcess)
{
    const LostStepRow& row = GetParam();
    UserIdentity daemon;
    if (geteuid() != 0 || !LookupUser("daemon", daemon)) {
        GTEST_SKIP() << "needs root and a user daemon";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uid_t nUid = daemon.nUid;
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            tovr_lib::SetFatalExitHook(TellingHook);
            CFsIdentity identity;
            if (!identity.SwitchTo(daemon) || !row.lose(nUid)) {
                _exit(99);
            }
            identity.Restore();
            fputs("went on as daemon\n", stderr);
            _exit(0);
        },
        testing::ExitedWithCode(1),
        std::string("can not take back its own filesystem identity, ") + row.pszTold + "\\).*fatal hook ended with 1");
}

INSTANTIATE_TEST_SUITE_P(Rows, FsIdentityDeathTest, ::testing::ValuesIn(kLostStepRows),
                         [](const ::testing::TestParamInfo<LostStepRow>& row) { return row.param.pszName; });

}  // namespace
