// CTest label: threaded
// CDataBufferSTLDeque: copies, priorities, the drop-oldest limit, blocking
// reads, the event protocol and many producers.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blocked_thread.h"
#include "data_buffer.h"
#include "util.h"

using namespace tovr_lib;

namespace {

int PushInt(CDataBufferSTLDeque& queue, int value, int priority)
{
    return queue.Push(&value, sizeof(value), priority);
}

// Pops one int entry; -1 when nothing came.
int PopInt(CDataBufferSTLDeque& queue, uint32_t timeout = 0)
{
    uint32_t size = 0;
    char* data = queue.GetFrontAndPop(size, timeout);
    if (data == nullptr) {
        return -1;
    }
    EXPECT_EQ(size, sizeof(int));
    int value;
    memcpy(&value, data, sizeof(value));
    CDataBufferSTLDeque::FreePopData(data);
    return value;
}

bool EventReadable(CDataBufferSTLDeque& queue)
{
    struct pollfd pfd = {queue.GetReadableFd(), POLLIN, 0};
    return poll(&pfd, 1, 0) == 1;
}

TEST(DataBufferTest, PushCopiesThePacketAndPopReturnsItsTags)
{
    CDataBufferSTLDeque queue(false, 0);
    char packet[] = "0123456789";
    ASSERT_EQ(queue.Push3(packet, 10, 12345, -77, TOVR_DATA_NORMAL_PRI), 0);
    packet[0] = 'X';  // the queue holds its own copy

    uint32_t size = 1, speed = 1;
    int append = 1;
    char* data = queue.GetFrontAndPop3(size, speed, append, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, size), "0123456789");
    EXPECT_EQ(speed, 12345u);
    EXPECT_EQ(append, -77);
    // Users store request pointers in entries: the payload is suitably aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % alignof(std::max_align_t), 0u);
    CDataBufferSTLDeque::FreePopData(data);
    CDataBufferSTLDeque::FreePopData(nullptr);

    ASSERT_EQ(queue.Push2(packet, 3, 9, TOVR_DATA_NORMAL_PRI), 0);
    data = queue.GetFrontAndPop2(size, append, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(append, 9);
    queue.FreePopData(data);
}

TEST(DataBufferTest, NullOrEmptyPacketIsRefused)
{
    CDataBufferSTLDeque queue(false, 0);
    char byte = 1;
    EXPECT_EQ(queue.Push(nullptr, 4, TOVR_DATA_NORMAL_PRI), -1);
    EXPECT_EQ(queue.Push(&byte, 0, TOVR_DATA_NORMAL_PRI), -1);
    EXPECT_TRUE(queue.Empty());
    EXPECT_FALSE(EventReadable(queue));
}

TEST(DataBufferTest, HighPriorityLeavesFirstAndAnyNonNormalValueIsHigh)
{
    CDataBufferSTLDeque queue(false, 0);
    PushInt(queue, 1, TOVR_DATA_NORMAL_PRI);
    PushInt(queue, 2, TOVR_DATA_HIGH_PRI);
    PushInt(queue, 3, TOVR_DATA_NORMAL_PRI);
    PushInt(queue, 4, 7);
    EXPECT_EQ(queue.GetDataNum(), 4u);
    for (int expected : {2, 4, 1, 3}) {
        EXPECT_EQ(PopInt(queue), expected);
    }
    EXPECT_TRUE(queue.Empty());
}

TEST(DataBufferTest, LimitDropsOldestNormalEntryOnly)
{
    const uint32_t kLimit = 2000;
    CDataBufferSTLDeque queue(false, kLimit);
    for (int i = 0; i < static_cast<int>(kLimit); ++i) {
        PushInt(queue, i, TOVR_DATA_NORMAL_PRI);
    }
    PushInt(queue, -5, TOVR_DATA_HIGH_PRI);  // high priority neither drops nor counts
    EXPECT_EQ(queue.GetDataNum(), kLimit + 1);

    testing::internal::CaptureStdout();
    LogLevel(3u);
    PushInt(queue, 2000, TOVR_DATA_NORMAL_PRI);
    LogLevel(4u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CDataBufferSTLDeque::Push(now data buf size is over the max size, we remove the first "
                       "data, now data buf size: 2000)"),
              std::string::npos)
        << out;
    EXPECT_EQ(queue.GetDataNum(), kLimit + 1);
    EXPECT_EQ(queue.GetDataSize(), (kLimit + 1) * sizeof(int));

    EXPECT_EQ(PopInt(queue), -5);
    EXPECT_EQ(PopInt(queue), 1);  // 0 was dropped
}

TEST(DataBufferTest, LimitOneKeepsOnlyTheNewestNormalEntry)
{
    CDataBufferSTLDeque queue(false, 1);
    for (int i = 0; i < 5; ++i) {
        PushInt(queue, i, TOVR_DATA_NORMAL_PRI);
        EXPECT_EQ(queue.GetDataNum(), 1u);
    }
    EXPECT_EQ(PopInt(queue), 4);
}

// Pops every entry; each is one byte repeated, reported as that byte.
std::string PopAllTags(CDataBufferSTLDeque& queue)
{
    std::string tags;
    uint32_t size = 0;
    while (char* data = queue.GetFrontAndPop(size, 0)) {
        tags += data[0];
        CDataBufferSTLDeque::FreePopData(data);
    }
    return tags;
}

TEST(DataBufferTest, ByteLimitDropsOldestNormalEntriesUntilTheNewOneFits)
{
    struct Case {
        const char* name;
        std::vector<std::pair<char, uint32_t>> pushes;  // tag and size, normal priority
        std::string left;
    };
    const Case cases[] = {
        {"all fit", {{'a', 30}, {'b', 30}, {'c', 40}}, "abc"},
        {"one dropped", {{'a', 30}, {'b', 30}, {'c', 41}}, "bc"},
        {"two dropped for a big one", {{'a', 30}, {'b', 30}, {'c', 90}}, "c"},
        {"larger than the limit, queued alone", {{'a', 30}, {'b', 150}}, "b"},
    };
    for (const Case& c : cases) {
        CDataBufferSTLDeque queue(false, 0, 100);
        for (const auto& push : c.pushes) {
            const std::string packet(push.second, push.first);
            ASSERT_EQ(0, queue.Push(packet.data(), push.second, TOVR_DATA_NORMAL_PRI)) << c.name;
        }
        EXPECT_EQ(c.left, PopAllTags(queue)) << c.name;
    }
}

TEST(DataBufferTest, PushReplacingSwapsTheUnsentCopyWithTheSameKeyInItsPlace)
{
    CDataBufferSTLDeque queue(false, 0);
    const std::string a(10, 'a'), b(10, 'b'), c(20, 'c'), d(5, 'd'), e(5, 'e');
    queue.PushReplacing(a.data(), 10, 7);
    queue.PushReplacing(b.data(), 10, 8);
    queue.Push(e.data(), 5, TOVR_DATA_NORMAL_PRI);
    queue.PushReplacing(c.data(), 20, 7);  // replaces a, keeping its turn
    queue.PushReplacing(d.data(), 5, 0);   // key 0 replaces nothing
    EXPECT_EQ(4u, queue.GetDataNum());
    EXPECT_EQ(10u + 5u + 20u + 5u, queue.GetDataSize());
    EXPECT_EQ("cbed", PopAllTags(queue));

    // A copy already taken by the consumer is not replaced: the new one queues.
    queue.PushReplacing(a.data(), 10, 9);
    uint32_t size = 0;
    char* taken = queue.GetFrontAndPop(size, 0);
    queue.PushReplacing(b.data(), 10, 9);
    CDataBufferSTLDeque::FreePopData(taken);
    EXPECT_EQ("b", PopAllTags(queue));
}

// Three messages resent (each a newer copy of itself) faster than the
// consumer takes one: every message still leaves in turn, none is starved.
TEST(DataBufferTest, MessagesResentFasterThanTheConsumerTakesThemKeepTheirTurns)
{
    CDataBufferSTLDeque queue(false, 0, 60);
    const std::string tags = "xyz";
    std::string sent;
    for (int round = 0; round < 6; ++round) {
        for (char tag : tags) {
            const std::string copy(20, tag);
            ASSERT_EQ(0, queue.PushReplacing(copy.data(), 20, static_cast<uint64_t>(tag)));
        }
        uint32_t size = 0;
        char* data = queue.GetFrontAndPop(size, 0);
        ASSERT_NE(data, nullptr);
        sent += data[0];
        CDataBufferSTLDeque::FreePopData(data);
    }
    EXPECT_EQ("xyzxyz", sent);
}

TEST(DataBufferTest, AReplacingCopyOverTheByteLimitDropsOlderEntriesAndKeepsItsPlace)
{
    struct Case {
        uint32_t nNewSize;  // of b's new copy, in a queue of a, b, c (30 bytes each, limit 100)
        std::string left;
    };
    const Case cases[] = {
        {30, "abc"},
        {40, "abc"},
        {60, "bc"},  // a, the oldest other entry, makes room
        {120, "b"},  // alone over the limit, still sent
    };
    for (const Case& c : cases) {
        CDataBufferSTLDeque queue(false, 0, 100);
        for (char tag : std::string("abc")) {
            const std::string packet(30, tag);
            ASSERT_EQ(0, queue.PushReplacing(packet.data(), 30, static_cast<uint64_t>(tag)));
        }
        const std::string copy(c.nNewSize, 'b');
        ASSERT_EQ(0, queue.PushReplacing(copy.data(), c.nNewSize, 'b'));
        EXPECT_EQ(c.left, PopAllTags(queue)) << c.nNewSize;
        EXPECT_EQ(0u, queue.GetDataSize()) << c.nNewSize;
    }
}

TEST(DataBufferTest, ByteCountFollowsPushPopAndRemoveAll)
{
    CDataBufferSTLDeque queue(false, 0);
    std::string ten(10, 'a'), twenty(20, 'b');
    queue.Push(ten.data(), 10, TOVR_DATA_NORMAL_PRI);
    queue.Push(twenty.data(), 20, TOVR_DATA_NORMAL_PRI);
    EXPECT_EQ(queue.GetDataSize(), 30u);
    uint32_t size = 0;
    char* data = queue.GetFrontAndPop(size, 0);
    EXPECT_EQ(size, 10u);
    queue.FreePopData(data);
    EXPECT_EQ(queue.GetDataSize(), 20u);
    queue.Push(ten.data(), 10, TOVR_DATA_HIGH_PRI);
    queue.RemoveAll();
    EXPECT_EQ(queue.GetDataSize(), 0u);
    EXPECT_EQ(queue.GetDataNum(), 0u);
}

TEST(DataBufferTest, GetFrontLeavesEntryQueuedAndPopFreesIt)
{
    CDataBufferSTLDeque queue(false, 0);
    PushInt(queue, 1, TOVR_DATA_NORMAL_PRI);
    PushInt(queue, 2, TOVR_DATA_HIGH_PRI);
    uint32_t size = 0, speed = 9;
    int append = 9;
    char* data = queue.GetFront3(size, speed, append, 0);
    ASSERT_NE(data, nullptr);
    int value;
    memcpy(&value, data, sizeof(value));
    EXPECT_EQ(value, 2);
    EXPECT_EQ(speed, 0u);
    EXPECT_EQ(append, 0);
    EXPECT_EQ(queue.GetDataNum(), 2u);
    queue.Pop();
    EXPECT_EQ(queue.GetDataNum(), 1u);
    EXPECT_TRUE(EventReadable(queue));  // one entry left: Pop keeps the event
    queue.Pop();
    EXPECT_FALSE(EventReadable(queue));  // emptied: Pop clears it
    queue.Pop();                         // empty: nothing happens
    EXPECT_EQ(queue.GetDataSize(), 0u);
}

TEST(DataBufferTest, EmptyQueueReturnsNullWithZeroOutputs)
{
    const struct {
        bool block;
        uint32_t timeout;
    } cases[] = {{false, 0}, {false, 10000}, {true, 0}, {true, 30}};
    for (const auto& c : cases) {
        CDataBufferSTLDeque queue(c.block, 0);
        uint32_t size = 5, speed = 5;
        int append = 5;
        uint64_t start = GetMonotonicMilliSecond();
        EXPECT_EQ(queue.GetFrontAndPop3(size, speed, append, c.timeout), nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(speed, 0u);
        EXPECT_EQ(append, 0);
        // A non-blocking queue never waits; the bound only catches a hang.
        EXPECT_LT(GetMonotonicMilliSecond() - start, c.block ? 5000u : 1000u);
    }
}

TEST(DataBufferTest, WaitingGetReturnsAPacketPushedDuringTheWait)
{
    CDataBufferSTLDeque queue(true, 0);
    std::atomic<pid_t> consumerTid{0};
    int popped = 0;
    std::thread consumer([&] {
        consumerTid = blocked_thread::CurrentTid();
        popped = PopInt(queue, 10000);
    });
    // Pushed only once the consumer sleeps in its wait: the push must wake it.
    const bool blocked = blocked_thread::WaitUntilBlocked(consumerTid);
    PushInt(queue, 42, TOVR_DATA_NORMAL_PRI);
    consumer.join();
    EXPECT_TRUE(blocked) << "the get did not wait";
    EXPECT_EQ(popped, 42);
}

TEST(DataBufferTest, EventMirrorsEntriesWaitingAndConsumerMayOverrideIt)
{
    CDataBufferSTLDeque queue(false, 0);
    EXPECT_FALSE(EventReadable(queue));
    PushInt(queue, 1, TOVR_DATA_NORMAL_PRI);
    PushInt(queue, 2, TOVR_DATA_HIGH_PRI);
    EXPECT_TRUE(EventReadable(queue));
    EXPECT_EQ(PopInt(queue), 2);
    EXPECT_TRUE(EventReadable(queue));  // an entry remains
    EXPECT_EQ(PopInt(queue), 1);
    EXPECT_FALSE(EventReadable(queue));  // emptied by the pop

    // A consumer that waits for writability clears the event with entries
    // queued; further pushes do not signal until the queue was empty again.
    PushInt(queue, 3, TOVR_DATA_NORMAL_PRI);
    queue.ClearEvent();
    PushInt(queue, 4, TOVR_DATA_NORMAL_PRI);
    EXPECT_FALSE(EventReadable(queue));
    queue.SetEvent();
    EXPECT_TRUE(EventReadable(queue));
    queue.RemoveAll();
    EXPECT_FALSE(EventReadable(queue));
    PushInt(queue, 5, TOVR_DATA_NORMAL_PRI);
    EXPECT_TRUE(EventReadable(queue));
}

TEST(DataBufferTest, SetEventWakesAWaitingGetWithoutAnEntryOnce)
{
    CDataBufferSTLDeque queue(true, 0);
    std::atomic<pid_t> consumerTid{0};
    int popped = 0;
    uint64_t waited = 0;
    std::thread consumer([&] {
        consumerTid = blocked_thread::CurrentTid();
        const uint64_t begin = GetMonotonicMilliSecond();
        popped = PopInt(queue, 10000);
        waited = GetMonotonicMilliSecond() - begin;
    });
    const bool blocked = blocked_thread::WaitUntilBlocked(consumerTid);
    queue.SetEvent();
    consumer.join();
    EXPECT_TRUE(blocked) << "the get did not wait";
    EXPECT_EQ(popped, -1);  // woken, nothing queued
    EXPECT_LT(waited, 5000u) << "the wait ran to its time-out: the event did not wake it";
    // The wake-up was consumed: the next get waits its whole time again.
    EXPECT_FALSE(EventReadable(queue));
    const uint64_t start = GetMonotonicMilliSecond();
    EXPECT_EQ(PopInt(queue, 100), -1);
    EXPECT_GE(GetMonotonicMilliSecond() - start, 95u);
}

TEST(DataBufferTest, BatchPopTakesEntriesInOrderUpToTheMaximum)
{
    CDataBufferSTLDeque queue(true, 0);
    CDataBufferSTLDeque::PoppedEntry entries[3];
    EXPECT_EQ(queue.GetFrontAndPopBatch(entries, 3, 0), 0u);
    for (int i = 0; i < 4; ++i) {
        int value = 10 + i;
        queue.Push3(&value, sizeof(value), 100 + i, -i, i == 2 ? TOVR_DATA_HIGH_PRI : TOVR_DATA_NORMAL_PRI);
    }
    ASSERT_EQ(queue.GetFrontAndPopBatch(entries, 3, 0), 3u);
    const int expected[] = {12, 10, 11};
    for (int i = 0; i < 3; ++i) {
        int value;
        memcpy(&value, entries[i].pData, sizeof(value));
        EXPECT_EQ(value, expected[i]);
        EXPECT_EQ(entries[i].nSize, sizeof(int));
        EXPECT_EQ(static_cast<int>(entries[i].nSpeed), 100 + expected[i] - 10);
        EXPECT_EQ(entries[i].nAppend, -(expected[i] - 10));
        CDataBufferSTLDeque::FreePopData(entries[i].pData);
    }
    EXPECT_TRUE(EventReadable(queue));
    ASSERT_EQ(queue.GetFrontAndPopBatch(entries, 3, 0), 1u);
    CDataBufferSTLDeque::FreePopData(entries[0].pData);
    EXPECT_FALSE(EventReadable(queue));
    EXPECT_EQ(queue.GetDataSize(), 0u);

    // A waiting batch pop returns what a producer pushes during the wait.
    std::atomic<pid_t> consumerTid{0};
    size_t popped = 0;
    std::thread consumer([&] {
        consumerTid = blocked_thread::CurrentTid();
        popped = queue.GetFrontAndPopBatch(entries, 3, 10000);
    });
    const bool blocked = blocked_thread::WaitUntilBlocked(consumerTid);
    PushInt(queue, 42, TOVR_DATA_NORMAL_PRI);
    consumer.join();
    EXPECT_TRUE(blocked) << "the batch pop did not wait";
    ASSERT_EQ(popped, 1u);
    EXPECT_EQ(entries[0].nSize, sizeof(int));
    CDataBufferSTLDeque::FreePopData(entries[0].pData);
}

TEST(DataBufferTest, ManyProducersLoseNothingAndKeepEachProducersOrder)
{
    const int kProducers = 4;
    const int kPerProducer = 5000;
    CDataBufferSTLDeque queue(true, 0);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                int value = p * kPerProducer + i;
                ASSERT_EQ(queue.Push2(&value, sizeof(value), p, TOVR_DATA_NORMAL_PRI), 0);
            }
        });
    }
    std::vector<int> next(kProducers, 0);
    for (int received = 0; received < kProducers * kPerProducer; ++received) {
        uint32_t size = 0;
        int producer = -1;
        char* data = queue.GetFrontAndPop2(size, producer, 5000);
        ASSERT_NE(data, nullptr) << "lost after " << received;
        ASSERT_GE(producer, 0);
        ASSERT_LT(producer, kProducers);
        int value;
        memcpy(&value, data, sizeof(value));
        queue.FreePopData(data);
        ASSERT_EQ(value, producer * kPerProducer + next[producer]);
        ++next[producer];
    }
    for (auto& thread : producers) {
        thread.join();
    }
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.GetDataSize(), 0u);
}

TEST(DataBufferTest, BlockWrittenInPlaceIsQueuedWithoutACopyAndMayReplace)
{
    CDataBufferSTLDeque queue(false, 0);
    EXPECT_EQ(CDataBufferSTLDeque::AllocBlock(0), nullptr);
    const uint64_t kKey = 77;
    for (char fill : {'a', 'b'}) {
        char* pBlock = CDataBufferSTLDeque::AllocBlock(100);
        ASSERT_NE(pBlock, nullptr);
        memset(pBlock, fill, 40);
        ASSERT_EQ(queue.PushBlock(pBlock, pBlock, 40, kKey), 0);
    }
    EXPECT_EQ(queue.GetDataNum(), 1u);  // the second replaced the first
    EXPECT_EQ(queue.GetDataSize(), 40u);
    EXPECT_TRUE(EventReadable(queue));
    uint32_t size = 0;
    char* data = queue.GetFrontAndPop(size, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, size), std::string(40, 'b'));
    CDataBufferSTLDeque::FreePopData(data);
    EXPECT_EQ(queue.PushBlock(CDataBufferSTLDeque::AllocBlock(8), nullptr, 0, 0), -1);  // released, not queued
    EXPECT_TRUE(queue.Empty());
}

TEST(DataBufferTest, BlockPayloadAnywhereInItsRoomIsHandedOutInPlace)
{
    // An encoder that writes backwards leaves the payload at the room's end,
    // after a lead of any length (1 to 3 bytes included); the get hands out
    // that very address and the release finds the block from it (ASan checks).
    CDataBufferSTLDeque queue(false, 0);
    const uint32_t kRoom = 100;
    const uint32_t kSize = 40;
    for (uint32_t lead : {0u, 1u, 2u, 3u, 4u, 7u, kRoom - kSize}) {
        char* pRoom = CDataBufferSTLDeque::AllocBlock(kRoom);
        ASSERT_NE(pRoom, nullptr);
        char* pPayload = pRoom + lead;
        memset(pPayload, 'a' + static_cast<char>(lead % 26), kSize);
        ASSERT_EQ(queue.PushBlock(pRoom, pPayload, kSize, 0), 0);
        uint32_t size = 0;
        char* data = queue.GetFrontAndPop(size, 0);
        EXPECT_EQ(data, pPayload) << "lead " << lead;
        EXPECT_EQ(std::string(data, size), std::string(kSize, 'a' + static_cast<char>(lead % 26)));
        CDataBufferSTLDeque::FreePopData(data);
    }
    // Left queued, the block is released with the queue.
    char* pRoom = CDataBufferSTLDeque::AllocBlock(kRoom);
    ASSERT_EQ(queue.PushBlock(pRoom, pRoom + 9, kSize, 0), 0);
}

// A gather packet of "<tag>" copied and nShared bytes of an owned buffer.
std::unique_ptr<tovr_lib::CGatherPacket> SharingPacket(char tag, const std::shared_ptr<std::string>& pOwned)
{
    std::unique_ptr<tovr_lib::CGatherPacket> pPacket(new tovr_lib::CGatherPacket);
    pPacket->AppendCopy(&tag, 1);
    pPacket->AppendShared(pOwned->data(), static_cast<uint32_t>(pOwned->size()));
    pPacket->AddOwner(pOwned);
    return pPacket;
}

// A gather entry counts its bytes on the wire, is handed out as its packet
// and keeps the shared bytes alive exactly as long as it exists, however it
// leaves the queue: written, replaced, dropped for the limit, or removed.
TEST(DataBufferTest, GatherEntryKeepsItsSharedBytesUntilItIsGone)
{
    CDataBufferSTLDeque queue(false, 3);
    std::shared_ptr<std::string> pWritten(new std::string(100000, 'w'));
    std::shared_ptr<std::string> pReplaced(new std::string(10, 'r'));
    std::shared_ptr<std::string> pDropped(new std::string(10, 'd'));
    std::shared_ptr<std::string> pRemoved(new std::string(10, 'x'));
    std::weak_ptr<std::string> written(pWritten), replaced(pReplaced), dropped(pDropped), removed(pRemoved);

    ASSERT_EQ(0, queue.PushGather(SharingPacket('D', pDropped), 0));
    ASSERT_EQ(0, queue.PushGather(SharingPacket('R', pReplaced), 42));
    ASSERT_EQ(0, queue.PushGather(SharingPacket('W', pWritten), 42));  // replaces R
    const std::string plain(5, 'p');
    ASSERT_EQ(0, queue.Push(plain.data(), 5, TOVR_DATA_NORMAL_PRI));
    ASSERT_EQ(0, queue.PushGather(SharingPacket('X', pRemoved), 0));  // the limit of 3 drops D
    pWritten.reset();
    pReplaced.reset();
    pDropped.reset();
    pRemoved.reset();
    EXPECT_TRUE(replaced.expired());
    EXPECT_TRUE(dropped.expired());
    EXPECT_EQ(3u, queue.GetDataNum());
    EXPECT_EQ(100001u + 5u + 11u, queue.GetDataSize());

    uint32_t nSize = 0;
    char* pEntry = queue.GetFrontAndPop(nSize, 0);
    ASSERT_NE(nullptr, pEntry);
    const tovr_lib::CGatherPacket* pPacket = CDataBufferSTLDeque::GatherOf(pEntry);
    ASSERT_NE(nullptr, pPacket);
    EXPECT_EQ(100001u, nSize);
    EXPECT_EQ("W" + std::string(100000, 'w'), pPacket->Flatten());
    EXPECT_FALSE(written.expired());
    CDataBufferSTLDeque::FreePopData(pEntry);
    EXPECT_TRUE(written.expired());

    char* pPlain = queue.GetFrontAndPop(nSize, 0);
    ASSERT_NE(nullptr, pPlain);
    EXPECT_EQ(nullptr, CDataBufferSTLDeque::GatherOf(pPlain));
    CDataBufferSTLDeque::FreePopData(pPlain);
    EXPECT_FALSE(removed.expired());
    queue.RemoveAll();
    EXPECT_TRUE(removed.expired());
    EXPECT_EQ(-1, queue.PushGather(std::unique_ptr<tovr_lib::CGatherPacket>(new tovr_lib::CGatherPacket), 0));
}

TEST(DataBufferTest, DestructionFreesQueuedEntries)
{
    // Checked by the leak sanitizer in the ASan build.
    CDataBufferSTLDeque queue(false, 0);
    for (int i = 0; i < 10; ++i) {
        PushInt(queue, i, i % 2);
    }
}

}  // namespace
