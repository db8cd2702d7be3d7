// The whole-file digest of a source file: the whole file's MD5, or given up
// before the next read once it is asked to stop.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "file_trans_svr_md5_cache.h"
#include "md5.h"
#include "temp_dir.h"

namespace {

class FileMd5Test : public quv_test::TempDirTest {
protected:
    // Three 1 MiB pieces and a bit.
    void SetUp() override
    {
        quv_test::TempDirTest::SetUp();
        content_.assign(3 * 1048576 + 5, '\0');
        for (size_t i = 0; i < content_.size(); ++i) {
            content_[i] = static_cast<char>(i * 7 + i / 65536);
        }
        quv_test::WriteWholeFile(PathOf("f"), content_);
        fd_ = open(PathOf("f").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        close(fd_);
        quv_test::TempDirTest::TearDown();
    }

    std::string content_;
    int fd_ = -1;
};

TEST_F(FileMd5Test, DigestsTheWholeFile)
{
    std::string strMd5;
    ASSERT_EQ(0, ComputeFileMd5(fd_, strMd5, [] { return true; }));
    EXPECT_EQ(tovr_lib::md5(content_), strMd5);
}

// Asked before every read: no read after it said no.
TEST_F(FileMd5Test, IsGivenUpBeforeTheReadAfterItIsAskedToStop)
{
    for (int nAllowed : {0, 1, 3}) {
        SCOPED_TRACE(nAllowed);
        int nAsked = 0;
        std::string strMd5;
        EXPECT_EQ(ECANCELED, ComputeFileMd5(fd_, strMd5, [&] { return nAsked++ < nAllowed; }));
        EXPECT_EQ(nAllowed + 1, nAsked);
        EXPECT_EQ("", strMd5);
    }
}

}  // namespace
