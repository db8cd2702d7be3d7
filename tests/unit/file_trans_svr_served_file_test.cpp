// Opening a file the source serves: a regular file opens for reading; one
// under another process's lease is refused at once until the lease is given
// up; a final link is refused; a FIFO comes back as a descriptor that reads
// nothing and never waits.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "file_trans_svr_served_file.h"
#include "lease_holder.h"
#include "temp_dir.h"

namespace {

class ServedFileTest : public quv_test::TempDirTest {};

std::string ReadAll(int fd)
{
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(ServedFileTest, ARegularFileOpensForReading)
{
    quv_test::WriteWholeFile(PathOf("f"), "content");
    const int fd = OpenServedFile(PathOf("f"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ("content", ReadAll(fd));
    close(fd);
}

TEST_F(ServedFileTest, AFinalLinkIsRefused)
{
    quv_test::WriteWholeFile(PathOf("f"), "content");
    ASSERT_EQ(0, symlink(PathOf("f").c_str(), PathOf("link").c_str()));
    errno = 0;
    EXPECT_EQ(-1, OpenServedFile(PathOf("link")));
    EXPECT_EQ(ELOOP, errno);
}

// No writer ever comes: an open for reading would wait for one.
TEST_F(ServedFileTest, AFifoComesBackAsADescriptorThatReadsNothing)
{
    ASSERT_EQ(0, mkfifo(PathOf("fifo").c_str(), 0644));
    const int fd = OpenServedFile(PathOf("fifo"));
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    char c = 0;
    EXPECT_EQ(-1, read(fd, &c, 1));
    EXPECT_EQ(EBADF, errno);
    close(fd);
}

// Under another process's write lease the open does not wait: it fails at
// once (EWOULDBLOCK), and the kernel asks the holder to give the lease up.
// A holder that does so when asked then has its file opened; while one that
// never does holds it, the open keeps failing at once (until the kernel's
// break time, which no test waits for).
TEST_F(ServedFileTest, AFileUnderAWriteLeaseIsRefusedAtOnceUntilTheHolderGivesItUp)
{
    const struct {
        const char* pszName;
        LeaseRelease release;
    } cases[] = {{"gives it up when asked", LeaseRelease::WHEN_ASKED}, {"never gives it up", LeaseRelease::NEVER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string strPath = PathOf(c.pszName);
        quv_test::WriteWholeFile(strPath, "leased content");
        CLeaseHolder holder(strPath, c.release);
        ASSERT_TRUE(holder.Held());
        errno = 0;
        EXPECT_EQ(-1, OpenServedFile(strPath)) << "the open waited for the holder";
        EXPECT_EQ(EWOULDBLOCK, errno);
        if (c.release == LeaseRelease::NEVER) {
            EXPECT_TRUE(holder.WaitBreakAsked(10000)) << "the holder was not asked to give its lease up";
            errno = 0;
            EXPECT_EQ(-1, OpenServedFile(strPath));
            EXPECT_EQ(EWOULDBLOCK, errno);
            continue;
        }
        EXPECT_EQ(0, holder.WaitEnd()) << "the holder saw no break of its lease";
        const int fd = OpenServedFile(strPath);
        ASSERT_GE(fd, 0) << "errno " << errno;
        EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK) << "the descriptor was left non-blocking";
        EXPECT_EQ("leased content", ReadAll(fd));
        close(fd);
    }
}

}  // namespace
