// A command's output buffer: a large one goes back to the system as soon as
// it is released or shrunk, counted in the resident pages of its own range,
// also after earlier large buffers came and went (after which the C
// library's heap would keep them); a small one keeps its bytes through a
// shrink; a final one is never written again, since queued reports may point
// into it.
#include "cmd_execute_result_buffer.h"
#include "cmd_execute_work.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

const uint32_t kLargeBytes = 16u << 20;

size_t PageBytes()
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Resident pages of the range itself, not of the process: the process's
// resident size also moves with what the allocator and a sanitizer's shadow
// touch, and on some kernels even reading an untouched page allocates one.
// A page no longer mapped is not resident.
size_t ResidentPages(const char* pData, size_t nBytes)
{
    const uintptr_t nPage = PageBytes();
    const uintptr_t nEnd = reinterpret_cast<uintptr_t>(pData) + nBytes;
    size_t nResident = 0;
    for (uintptr_t nAt = reinterpret_cast<uintptr_t>(pData) / nPage * nPage; nAt < nEnd; nAt += nPage) {
        unsigned char nState = 0;
        if (mincore(reinterpret_cast<void*>(nAt), nPage, &nState) == 0) {
            nResident += nState & 1;
        } else {
            EXPECT_EQ(ENOMEM, errno) << "mincore at " << reinterpret_cast<void*>(nAt);
        }
    }
    return nResident;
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
    for (int nRound = 0; nRound < 3; ++nRound) {
        std::shared_ptr<CResultBuffer> pBuffer = FilledBuffer(kLargeBytes);
        ASSERT_TRUE(pBuffer);
        const char* pData = pBuffer->Data();
        ASSERT_GE(ResidentPages(pData, kLargeBytes), kLargeBytes / PageBytes()) << "round " << nRound;
        pBuffer.reset();
        EXPECT_EQ(0u, ResidentPages(pData, kLargeBytes)) << "round " << nRound;
    }
}

TEST(ResultBuffer, ShrinkGivesBackThePagesPastTheKeptBytes)
{
    const uint32_t nKeep = 5000;
    std::shared_ptr<CResultBuffer> pBuffer = FilledBuffer(kLargeBytes);
    ASSERT_TRUE(pBuffer);
    memcpy(pBuffer->Data(), "kept", 4);
    char* pBefore = pBuffer->Data();
    ASSERT_GE(ResidentPages(pBefore, kLargeBytes), kLargeBytes / PageBytes());
    pBuffer->ShrinkTo(nKeep);
    EXPECT_EQ(nKeep, pBuffer->Capacity());
    EXPECT_EQ(pBefore, pBuffer->Data());
    EXPECT_EQ(0, memcmp(pBuffer->Data(), "kept", 4));
    EXPECT_EQ('o', pBuffer->Data()[nKeep - 1]);
    EXPECT_EQ((nKeep + PageBytes() - 1) / PageBytes(), ResidentPages(pBefore, kLargeBytes));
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
