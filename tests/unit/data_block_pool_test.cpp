// Queue blocks of MiB-sized packets are reused instead of being faulted in
// afresh for every packet.

#include "data_block_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "data_buffer_stl_deque.h"

using namespace tovr_lib;

namespace {

struct ReuseCase {
    const char* name;
    size_t nFirst;
    size_t nSecond;
    bool bSameBlock;
};

class DataBlockReuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(DataBlockReuse, ReleasedBlockServesTheNextOfItsClass)
{
    const ReuseCase& c = GetParam();
    void* pFirst = DataBlockAlloc(c.nFirst);
    ASSERT_NE(nullptr, pFirst);
    memset(pFirst, 0x5a, c.nFirst);  // the whole size is usable
    DataBlockFree(pFirst);
    void* pSecond = DataBlockAlloc(c.nSecond);
    ASSERT_NE(nullptr, pSecond);
    memset(pSecond, 0xa5, c.nSecond);
    EXPECT_EQ(c.bSameBlock, pFirst == pSecond);
    DataBlockFree(pSecond);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DataBlockReuse,
                         ::testing::Values(ReuseCase{"same_4_MiB_packet", (4u << 20) + 32, (4u << 20) + 32, true},
                                           ReuseCase{"within_a_quarter_step", (1u << 20) + 16, (5u << 18), true},
                                           ReuseCase{"next_quarter_step", (1u << 20) + 16, (5u << 18) + 1, false}),
                         [](const ::testing::TestParamInfo<ReuseCase>& row) { return std::string(row.param.name); });

TEST(DataBlockPool, QueueEntriesOfLargePacketsReuseTheirBlocks)
{
    CDataBufferSTLDeque queue(false, 0);
    std::string packet(1u << 20, 'x');
    ASSERT_EQ(0, queue.Push(packet.data(), static_cast<uint32_t>(packet.size()), TOVR_DATA_NORMAL_PRI));
    uint32_t nSize = 0;
    char* pFirst = queue.GetFrontAndPop(nSize, 0);
    ASSERT_NE(nullptr, pFirst);
    CDataBufferSTLDeque::FreePopData(pFirst);
    packet.assign(packet.size(), 'y');
    ASSERT_EQ(0, queue.Push(packet.data(), static_cast<uint32_t>(packet.size()), TOVR_DATA_NORMAL_PRI));
    char* pSecond = queue.GetFrontAndPop(nSize, 0);
    EXPECT_EQ(pFirst, pSecond);
    ASSERT_EQ(packet.size(), nSize);
    EXPECT_EQ(0, memcmp(pSecond, packet.data(), nSize));
    CDataBufferSTLDeque::FreePopData(pSecond);
}

TEST(DataBlockPool, NullIsIgnored)
{
    DataBlockFree(nullptr);
}

}  // namespace
