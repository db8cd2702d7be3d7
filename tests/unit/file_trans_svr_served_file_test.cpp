// Opening a file the source serves: a regular file opens for reading, also
// once another process's lease on it is broken; a final link is refused; a
// FIFO comes back as a descriptor that reads nothing and never waits.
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

// The open waits while the holder gives its lease up, as a reader's must,
// instead of failing at once.
TEST_F(ServedFileTest, AFileUnderAWriteLeaseOpensOnceTheLeaseIsBroken)
{
    quv_test::WriteWholeFile(PathOf("leased"), "leased content");
    CLeaseHolder holder(PathOf("leased"));
    ASSERT_TRUE(holder.Held());
    const int fd = OpenServedFile(PathOf("leased"));
    const int nErr = errno;
    EXPECT_EQ(0, holder.WaitEnd()) << "the holder saw no break of its lease";
    ASSERT_GE(fd, 0) << "errno " << nErr;
    EXPECT_EQ("leased content", ReadAll(fd));
    close(fd);
}

}  // namespace
