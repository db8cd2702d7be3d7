// The source's check of a registration with flag 0x8000: daemon must reach
// through the path the very file the registration examined. A path that
// names another file by then (swapped between the two looks) is refused,
// however readable that other file is: the work would serve what the
// registration examined, which daemon was never shown to read. The tests
// run as root and use the user daemon.
#include "file_trans_svr_daemon_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fs_identity.h"
#include "temp_dir.h"

namespace {

struct IdentityRow {
    const char* pszName;
    const char* pszChecked;     // the path the check opens as daemon
    const char* pszRegistered;  // the file the registration examined
    int nRet;
};

void PrintTo(const IdentityRow& row, std::ostream* pOut)
{
    *pOut << row.pszName;
}

// "file" and "other" are files anyone may read; "link" points to "file".
const IdentityRow kIdentityRows[] = {
    {"the_registered_file", "file", "file", 0},
    {"a_link_to_the_registered_file", "link", "file", 0},
    {"another_readable_file_at_the_path", "file", "other", 338},
};

class DaemonReadTest : public quv_test::TempDirTest, public ::testing::WithParamInterface<IdentityRow> {};

TEST_P(DaemonReadTest, DaemonMustReachTheFileTheRegistrationExamined)
{
    const IdentityRow& row = GetParam();
    UserIdentity daemon;
    if (geteuid() != 0 || !LookupUser(DAEMON_USER, daemon)) {
        GTEST_SKIP() << "needs root and a user daemon";
    }
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    quv_test::WriteWholeFile(PathOf("file"), "the file");
    quv_test::WriteWholeFile(PathOf("other"), "another file");
    ASSERT_EQ(0, chmod(PathOf("file").c_str(), 0644));
    ASSERT_EQ(0, chmod(PathOf("other").c_str(), 0644));
    ASSERT_EQ(0, symlink(PathOf("file").c_str(), PathOf("link").c_str()));
    struct stat stRegistered;
    ASSERT_EQ(0, stat(PathOf(row.pszRegistered).c_str(), &stRegistered));

    EXPECT_EQ(row.nRet, CheckDaemonMayRead(7, PathOf(row.pszChecked), stRegistered));
}

INSTANTIATE_TEST_SUITE_P(Rows, DaemonReadTest, ::testing::ValuesIn(kIdentityRows),
                         [](const ::testing::TestParamInfo<IdentityRow>& row) { return row.param.pszName; });

}  // namespace
