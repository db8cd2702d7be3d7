// CTest label: threaded
// The blocks a source read thread reads in one step: where a batch stops,
// the MD5 of every block, and that reading again costs no fresh memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_trans_svr_block_batch.h"
#include "md5.h"
#include "sanitizer_build.h"
#include "temp_dir.h"

namespace {

// Shared fixture: each test writes its file into the temporary directory and opens it, and every
// batch in a test draws on the one block pool.
class BlockBatchTest : public quv_test::TempDirTest {
protected:
    // Writes strContent to "src" and opens it read-only. A failed open is recorded without
    // stopping the test, and the fd is kept so TearDown closes it.
    int OpenWith(const std::string& strContent)
    {
        quv_test::WriteWholeFile(PathOf("src"), strContent);
        m_fd = open(PathOf("src").c_str(), O_RDONLY);
        EXPECT_GE(m_fd, 0);
        return m_fd;
    }
    void TearDown() override
    {
        // m_fd stays -1 when OpenWith never ran or its open failed.
        if (m_fd >= 0) {
            close(m_fd);
        }
        quv_test::TempDirTest::TearDown();
    }

    CBlockDigestPool m_pool{2};
    int m_fd = -1;
};

// One row: a file of nFileSize bytes, read from lPos in blocks of nSize with at most nWant blocks
// wanted. vecLen is the expected length of each block returned.
struct BatchCase {
    const char* name;
    size_t nFileSize;
    uint64_t lPos;
    int32_t nSize;
    int nWant;
    std::vector<uint32_t> vecLen;
    bool bEndsFile;
};

void PrintTo(const BatchCase& c, std::ostream* os)
{
    *os << c.name;
}

class BlockBatchCaseTest : public BlockBatchTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BlockBatchCaseTest, ReadsUpToTheEndOfTheFileWithTheMd5OfEveryBlock)
{
    const BatchCase& c = GetParam();
    std::string strContent;
    // The 23 letters repeat at a period that none of the block sizes divide, so a block read from
    // the wrong offset shows up as different text.
    for (size_t i = 0; i < c.nFileSize; ++i) {
        strContent += static_cast<char>('a' + i % 23);
    }
    m_pool.Start();
    CBlockBatch batch(m_pool, true);
    ASSERT_TRUE(batch.Read(OpenWith(strContent), c.lPos, c.nSize, c.nWant));
    ASSERT_EQ(static_cast<int>(c.vecLen.size()), batch.Blocks());
    uint64_t lPos = c.lPos;
    for (int i = 0; i < batch.Blocks(); ++i) {
        ASSERT_EQ(c.vecLen[i], batch.LengthOf(i)) << "block " << i;
        const std::string strBlock(batch.BufferOf(i).get(), batch.LengthOf(i));
        EXPECT_EQ(strContent.substr(lPos, c.vecLen[i]), strBlock);
        EXPECT_EQ(tovr_lib::md5(strBlock), batch.Md5Of(i));
        lPos += c.vecLen[i];
    }
    EXPECT_EQ(c.bEndsFile, batch.EndsFile());
    EXPECT_EQ(0, batch.ReadErrno());
}

// FromTheMiddle: 100 bytes read from 37 in blocks of 20 gives 37..57, 57..77, 77..97 and 97..100,
// that is 20, 20, 20, 3, reaching the end. With a file that ends on a block boundary, or a read
// from the end itself, the end shows up as a closing empty block.
INSTANTIATE_TEST_SUITE_P(Files, BlockBatchCaseTest,
                         ::testing::Values(BatchCase{"ShortLastBlock", 10, 0, 4, 4, {4, 4, 2}, true},
                                           BatchCase{"EndOnABlockBoundary", 8, 0, 4, 4, {4, 4, 0}, true},
                                           BatchCase{"StopsAtTheBlocksWanted", 8, 0, 4, 2, {4, 4}, false},
                                           BatchCase{"FromTheMiddle", 100, 37, 20, 4, {20, 20, 20, 3}, true},
                                           BatchCase{"AtTheEnd", 10, 10, 4, 3, {0}, true}),
                         [](const ::testing::TestParamInfo<BatchCase>& row) { return row.param.name; });

TEST_F(BlockBatchTest, WithoutHashingThereIsNoMd5)
{
    CBlockBatch batch(m_pool, false);
    ASSERT_TRUE(batch.Read(OpenWith("0123456789"), 0, 4, 2));
    ASSERT_EQ(2, batch.Blocks());
    EXPECT_EQ(nullptr, batch.Md5Of(0));
}

TEST_F(BlockBatchTest, AFailedReadEndsTheBatchWithItsErrno)
{
    // Reading the temporary directory's own descriptor fails with EISDIR. Read still returns true;
    // the batch holds no blocks and keeps the errno.
    const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    CBlockBatch batch(m_pool, true);
    ASSERT_TRUE(batch.Read(fd, 0, 4, 2));
    close(fd);
    EXPECT_EQ(0, batch.Blocks());
    EXPECT_EQ(EISDIR, batch.ReadErrno());
}

// A small file asked for in large blocks, again and again: the buffers come
// back from the block pool instead of being mapped and faulted in anew (16
// pages a read otherwise, 1600 in all). ThreadSanitizer's own bookkeeping
// takes a few faults a read.
#if defined(TOVR_THREAD_SANITIZER)
const long kMaxFaultsOf100Reads = 1000;
#else
const long kMaxFaultsOf100Reads = 100;
#endif

TEST_F(BlockBatchTest, ReadingAgainCostsNoFreshPages)
{
    const int fd = OpenWith(std::string(65536, 'x'));
    // RUSAGE_THREAD counts this thread's faults only, so other threads' work stays out of the
    // count.
    const auto minorFaults = [] {
        struct rusage usage;
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    {
        // The first read runs before the count starts, so the pool already holds its buffers when
        // counting begins.
        CBlockBatch first(m_pool, false);
        ASSERT_TRUE(first.Read(fd, 0, 524288, 4));
    }
    const long nBefore = minorFaults();
    for (int i = 0; i < 100; ++i) {
        CBlockBatch batch(m_pool, true);
        ASSERT_TRUE(batch.Read(fd, 0, 524288, 4));
        ASSERT_EQ(65536u, batch.LengthOf(0));
        // The return value is ignored; the call only makes each read take the hashing path as
        // well.
        batch.Md5Of(0);
    }
    EXPECT_LT(minorFaults() - nBefore, kMaxFaultsOf100Reads);
}

}  // namespace
