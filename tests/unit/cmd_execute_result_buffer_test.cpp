// A command's output buffer: a large one goes back to the system as soon as
// it is released or shrunk, counted in resident pages, also after earlier
// large buffers came and went (after which the C library's heap would keep
// them); a small one keeps its bytes through a shrink; a final one is never
// written again, since queued reports may point into it.
#include "cmd_execute_result_buffer.h"
#include "cmd_execute_work.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

const uint32_t kLargeBytes = 16u << 20;
// Room for what the test's own bookkeeping and the allocator touch meanwhile.
const long kSlackKb = 1024;

long ResidentKb()
{
    std::ifstream in("/proc/self/statm");
    long nSize = 0;
    long nResident = 0;
    in >> nSize >> nResident;
    return nResident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::shared_ptr<CResultBuffer> FilledBuffer(uint32_t nBytes)
{
    std::shared_ptr<CResultBuffer> pBuffer = CResultBuffer::Allocate(nBytes);
    if (pBuffer) {
        memset(pBuffer->Data(), 'o', nBytes);
    }
    return pBuffer;
}

TEST(ResultBuffer, ReleasedLargeBufferLeavesNoResidentMemory)
{
    const long nBaseKb = ResidentKb();
    for (int nRound = 0; nRound < 3; ++nRound) {
        std::shared_ptr<CResultBuffer> pBuffer = FilledBuffer(kLargeBytes);
        ASSERT_TRUE(pBuffer);
        EXPECT_GE(ResidentKb(), nBaseKb + static_cast<long>(kLargeBytes / 1024) - kSlackKb) << nRound;
        pBuffer.reset();
        EXPECT_LE(ResidentKb(), nBaseKb + kSlackKb) << "round " << nRound;
    }
}

TEST(ResultBuffer, ShrinkGivesBackThePagesPastTheKeptBytes)
{
    const long nBaseKb = ResidentKb();
    std::shared_ptr<CResultBuffer> pBuffer = FilledBuffer(kLargeBytes);
    ASSERT_TRUE(pBuffer);
    memcpy(pBuffer->Data(), "kept", 4);
    char* pBefore = pBuffer->Data();
    pBuffer->ShrinkTo(5000);
    EXPECT_EQ(5000u, pBuffer->Capacity());
    EXPECT_EQ(pBefore, pBuffer->Data());
    EXPECT_EQ(0, memcmp(pBuffer->Data(), "kept", 4));
    EXPECT_EQ('o', pBuffer->Data()[4999]);
    EXPECT_LE(ResidentKb(), nBaseKb + kSlackKb);
}

TEST(ResultBuffer, SmallBufferKeepsItsBytesThroughAShrink)
{
    std::shared_ptr<CResultBuffer> pBuffer = FilledBuffer(4096);
    ASSERT_TRUE(pBuffer);
    memcpy(pBuffer->Data(), "small", 5);
    pBuffer->ShrinkTo(5);
    EXPECT_EQ(5u, pBuffer->Capacity());
    EXPECT_EQ(0, memcmp(pBuffer->Data(), "small", 5));
}

TEST(ResultBuffer, TextReplacingAFinalOutputLeavesTheSharedBufferAlone)
{
    CommonWork task;
    task.nBufErrSize = 100;
    task.pStdErr = CResultBuffer::Allocate(task.nBufErrSize);
    ASSERT_TRUE(task.pStdErr);
    memcpy(task.pStdErr->Data(), "partial", 7);
    task.nUsedErrSize = 7;
    task.FinalizeOutput();
    const std::shared_ptr<CResultBuffer> pQueued = task.pStdErr;  // as a queued report holds it

    task.ReplaceStdErrWith(cmd_work::TEXT_WAIT_ERROR);
    EXPECT_EQ(0, memcmp(pQueued->Data(), "partial", 7));
    ASSERT_NE(pQueued, task.pStdErr);
    EXPECT_EQ(std::string("wait th"), std::string(task.pStdErr->Data(), task.nUsedErrSize))
        << "the first capacity bytes of the text";
}

}  // namespace
