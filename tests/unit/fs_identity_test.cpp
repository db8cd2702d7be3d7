// A thread takes on another user's filesystem identity and back; one that
// cannot take its own back ends the process through the fatal path instead
// of going on as that user. The tests run as root and use the user daemon.
#include "fs_identity.h"

#include <fcntl.h>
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
    char text[64];
    const int nLen = snprintf(text, sizeof(text), "fatal hook ended with %d\n", nStatus);
    (void)!write(STDERR_FILENO, text, static_cast<size_t>(nLen));
    _exit(nStatus);
}

// A thread that gave up root meanwhile may not set its filesystem uid back
// to 0: the kernel refuses, and the thread must not go on as daemon. (No
// fixture: the process that dies would leave its folder behind.)
TEST(FsIdentityDeathTest, AThreadThatCannotTakeItsIdentityBackEndsTheProcess)
{
    UserIdentity daemon;
    if (geteuid() != 0 || !LookupUser("daemon", daemon)) {
        GTEST_SKIP() << "needs root and a user daemon";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t nUid = daemon.nUid;
    EXPECT_EXIT(
        {
            tovr_lib::SetFatalExitHook(TellingHook);
            CFsIdentity identity;
            if (!identity.SwitchTo(daemon) || syscall(SYS_setresuid, nUid, nUid, nUid) != 0) {
                _exit(99);
            }
            identity.Restore();
            fputs("went on as daemon\n", stderr);
            _exit(0);
        },
        testing::ExitedWithCode(1), "fatal hook ended with 1");
}

}  // namespace
