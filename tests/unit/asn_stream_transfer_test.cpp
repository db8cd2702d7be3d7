// CTest label: threaded
#include "asn_stream_transfer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data_buffer_stl_deque.h"
#include "loopback.h"
#include "octet_examples.h"
#include "poll_until.h"
#include "time_util.h"
#include "token_bucket.h"

using tovr_lib::CDataBufferSTLDeque;

namespace {

// One queued packet, with the speed and append value stored alongside it in the queue.
struct Received {
    std::string data;
    uint32_t nSpeed;
    int nAppend;
};

// Pops every queued packet, copies it, and frees the popped memory, leaving the queue empty.
std::vector<Received> Drain(CDataBufferSTLDeque& queue)
{
    std::vector<Received> out;
    for (;;) {
        uint32_t nSize = 0, nSpeed = 0;
        int nAppend = 0;
        char* p = queue.GetFrontAndPop3(nSize, nSpeed, nAppend, 0);
        if (p == nullptr) {
            return out;
        }
        out.push_back(Received{std::string(p, nSize), nSpeed, nAppend});
        CDataBufferSTLDeque::FreePopData(p);
    }
}

// One receiving end over a real loopback connection, with the per-connection
// state a caller keeps.
class ReceiveSide : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::pair<int, int> pair = loopback::ConnectedPair(true);
        m_fd = pair.first;
        m_peer = pair.second;
        // 8192 octets unless a test replaces the buffer.
        UseBuffer(8192);
    }

    void TearDown() override
    {
        // The receive limit is process-wide. Resetting it to 0 keeps one test's 1000 from leaking
        // into the next.
        tovr_lib::SetTovrRecvPacketMaxSize(0);
        m_buf.Free();
        close(m_fd);
        if (m_peer >= 0) {
            close(m_peer);
        }
    }

    // Replace gives an empty buffer of the new size. An ASSERT here ends only this helper, so
    // callers continue.
    void UseBuffer(unsigned int nSize) { ASSERT_TRUE(m_buf.Replace(nSize)); }

    // Receives from the socket until a whole packet is queued; false when
    // none is within the bound or a receive fails.
    bool ReceiveUntilAPacket(std::vector<Received>& got)
    {
        // Receives and drains repeatedly until a packet appears or the deadline passes. A failing
        // receive is recorded and ends the polling; got may then be empty.
        return test_support::PollUntil(
            [&] {
                if (Receive(m_queue) != 0) {
                    ADD_FAILURE() << "receive failed";
                    return true;
                }
                got = Drain(m_queue);
                return !got.empty();
            },
            test_support::kMachineWorkDeadlineMs, 1);
    }

    // Sends the bytes and waits until all of them can be read at once.
    void PeerSends(const std::string& data)
    {
        // Waits with FIONREAD until every byte can be read. A single Receive then sees the whole
        // write, which the counting tests rely on.
        ASSERT_TRUE(loopback::WriteAll(m_peer, data));
        ASSERT_TRUE(test_support::PollUntil(
            [&] {
                int nReady = 0;
                ioctl(m_fd, FIONREAD, &nReady);
                return static_cast<size_t>(nReady) >= data.size();
            },
            test_support::kMachineWorkDeadlineMs, 2))
            << "bytes did not arrive";
    }

    // The 77 passed here comes back as nAppend on every packet this connection queues.
    int Receive(CDataBufferSTLDeque& queue, tovr_lib::CNetflowTokenBucket* pBucket = nullptr)
    {
        return tovr_lib::ReceiveAsnBufData(m_run, m_fd, 77, "127.0.0.1", 9, m_buf, tovr_lib::asn_packet_complete, queue,
                                           pBucket);
    }

    // Octets waiting in the buffer as the start of an incomplete packet.
    unsigned int Buffered() const { return m_buf.Used(); }

    // Clearing this flag makes Receive return TOVR_NET_STOPPED without reading.
    std::atomic<uint32_t> m_run{1};
    int m_fd = -1;
    int m_peer = -1;
    tovr_lib::AsnRecvBuffer m_buf;
    CDataBufferSTLDeque m_queue{false, 0};
};

TEST_F(ReceiveSide, SixtySmallPacketsInOneReadAreAllPushed)
{
    std::string stream;
    for (int i = 0; i < 60; ++i) {
        stream += octet_examples::FilledSequence(5, static_cast<char>('A' + i % 26));
    }
    PeerSends(stream);
    // The 60 packets fit well within the 8192-octet buffer, so one read takes them all and the
    // call returns 0.
    EXPECT_EQ(0, Receive(m_queue)) << "free space left: the socket is drained";
    const std::vector<Received> got = Drain(m_queue);
    ASSERT_EQ(60u, got.size());
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(octet_examples::FilledSequence(5, static_cast<char>('A' + i % 26)), got[i].data);
        EXPECT_EQ(77, got[i].nAppend);
        EXPECT_GT(got[i].nSpeed, 0u);
    }
    // Every octet was part of a whole packet, so nothing waits.
    EXPECT_EQ(0u, Buffered());
}

TEST_F(ReceiveSide, ReadThatFillsTheBufferAfterFiftyPacketsYieldsInsteadOfReadingAgain)
{
    std::string stream;
    for (int i = 0; i < 60; ++i) {
        stream += octet_examples::FilledSequence(5);
    }
    // A buffer exactly as large as the 60 packets. The read fills it completely, so the socket may
    // still hold more.
    UseBuffer(static_cast<unsigned int>(stream.size()));
    PeerSends(stream + octet_examples::FilledSequence(3, 'z'));
    // A full read returns TOVR_NET_MORE_WORK instead of reading again, leaving the 'z' packet in
    // the socket.
    EXPECT_EQ(tovr_lib::TOVR_NET_MORE_WORK, Receive(m_queue));
    EXPECT_EQ(60u, Drain(m_queue).size());
    // The call after MORE_WORK reads the remaining 'z' packet and returns 0.
    EXPECT_EQ(0, Receive(m_queue)) << "the next call picks up the rest";
    const std::vector<Received> rest = Drain(m_queue);
    ASSERT_EQ(1u, rest.size());
    EXPECT_EQ(octet_examples::FilledSequence(3, 'z'), rest[0].data);
}

TEST_F(ReceiveSide, PeerClosingAfterTwoPacketsDeliversBothThenReportsTheClose)
{
    PeerSends(octet_examples::FilledSequence(10, 'a') + octet_examples::FilledSequence(300, 'b'));
    close(m_peer);
    m_peer = -1;
    // Both packets are delivered first; the close is only reported on the following call.
    EXPECT_EQ(0, Receive(m_queue));
    const std::vector<Received> got = Drain(m_queue);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(octet_examples::FilledSequence(300, 'b'), got[1].data);
    EXPECT_EQ(tovr_lib::TOVR_NET_PEER_CLOSED, Receive(m_queue));
}

TEST_F(ReceiveSide, PacketSplitAcrossReadsStaysAtTheBufferStartUntilComplete)
{
    const std::string packet = octet_examples::FilledSequence(1000, 'q');
    PeerSends(packet.substr(0, 3));
    EXPECT_EQ(0, Receive(m_queue));
    PeerSends(packet.substr(3, 500));
    EXPECT_EQ(0, Receive(m_queue));
    EXPECT_TRUE(Drain(m_queue).empty());
    // 3 + 500 octets of an incomplete packet, held at the buffer start.
    EXPECT_EQ(503u, Buffered());
    // The packet's remainder, plus the first two octets (30 01) of a one-octet packet that stays
    // incomplete.
    PeerSends(packet.substr(503) + octet_examples::FilledSequence(1, 'r').substr(0, 2));
    EXPECT_EQ(0, Receive(m_queue));
    const std::vector<Received> got = Drain(m_queue);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(packet, got[0].data);
    EXPECT_EQ(0, memcmp(m_buf.pBuf, "\x30\x01", 2)) << "the next packet's start moved to the front";
    EXPECT_EQ(2u, Buffered());
}

TEST_F(ReceiveSide, BufferDoublesForAPacketLargerThanItself)
{
    const std::string packet = octet_examples::FilledSequence(100000, 'L');
    // The writer runs in its own thread because writing 100000 octets can block until the receiver
    // reads.
    std::thread writer([&] { loopback::WriteAll(m_peer, packet); });
    std::vector<Received> got;
    EXPECT_TRUE(ReceiveUntilAPacket(got));
    writer.join();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(packet, got[0].data);
    // 8192 → 16384 → 32768 → 65536 → 131072. 131072 is the first size that holds the packet plus
    // its header.
    EXPECT_EQ(131072u, m_buf.nLen) << "8192 doubled until the packet fits";
    EXPECT_EQ(0u, Buffered());
}

TEST_F(ReceiveSide, BadStreamKeepsThePacketsBeforeItAndRefusesTheRest)
{
    const std::string a = octet_examples::FilledSequence(4, 'a');
    const std::string b = octet_examples::FilledSequence(4, 'b');
    // b is followed by an octet that cannot start a packet: b goes with the bad stream.
    PeerSends(a + b + std::string("\x04\x01", 2));
    // A bad octet refuses the whole stream, but a was already queued before the refusal.
    EXPECT_EQ(tovr_lib::TOVR_NET_BAD_STREAM, Receive(m_queue));
    const std::vector<Received> got = Drain(m_queue);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(a, got[0].data);
}

TEST_F(ReceiveSide, LimitAppliesToWhatWaitsIncomplete)
{
    // A process-wide limit of 1000 octets.
    tovr_lib::SetTovrRecvPacketMaxSize(1000);
    // A 1500-byte packet that arrives whole in one read is delivered.
    const std::string whole = octet_examples::FilledSequence(1496);
    ASSERT_EQ(1500u, whole.size());
    PeerSends(whole);
    // All 1500 octets form a whole packet in one read, so it is queued despite the limit.
    EXPECT_EQ(0, Receive(m_queue));
    ASSERT_EQ(1u, Drain(m_queue).size());
    // 1500 buffered bytes of a larger packet are refused.
    PeerSends(octet_examples::FilledSequence(5000).substr(0, 1500));
    EXPECT_EQ(tovr_lib::TOVR_NET_BAD_STREAM, Receive(m_queue));
    EXPECT_TRUE(Drain(m_queue).empty());
}

// The engine's own limit is a hard one: a packet over it is refused also
// when it arrives whole in one read, and so are the packets behind it.
TEST_F(ReceiveSide, EngineLimitRefusesAWholePacketOverIt)
{
    tovr_lib::SetTovrRecvPacketMaxSize(0);
    // 64 KiB, so all three packets arrive in one read; the process-wide limit is off.
    UseBuffer(1 << 16);
    tovr_lib::AsnRecvLimits limits;
    limits.nMaxPacketSize = 1000;
    PeerSends(octet_examples::FilledSequence(996) + octet_examples::FilledSequence(1496) +
              octet_examples::FilledSequence(10));
    // The limits argument sets a limit of its own for this one call: 996 + 4 = 1000 octets passes,
    // 1500 does not.
    EXPECT_EQ(tovr_lib::TOVR_NET_BAD_STREAM,
              tovr_lib::ReceiveAsnBufData(m_run, m_fd, 77, "127.0.0.1", 9, m_buf, tovr_lib::asn_packet_complete,
                                          m_queue, nullptr, limits));
    const auto packets = Drain(m_queue);
    // The 10-octet packet behind the refused one is not queued either.
    ASSERT_EQ(1u, packets.size());  // only the one within the limit
    EXPECT_EQ(1000u, packets[0].data.size());
}

TEST_F(ReceiveSide, ClearedRunFlagReadsNothing)
{
    PeerSends(octet_examples::FilledSequence(5));
    m_run = 0;
    EXPECT_EQ(tovr_lib::TOVR_NET_STOPPED, Receive(m_queue));
    EXPECT_TRUE(Drain(m_queue).empty());
    EXPECT_EQ(0u, Buffered());
}

TEST_F(ReceiveSide, SpeedOfAHugePacketDoesNotWrap)
{
    // 8 MiB * 1000 does not fit 32 bits. Begin the packet "one second ago"
    // and let it finish now: the true speed is about 8 MiB/s, a wrapped
    // product would give about half of it.
    const size_t nContent = 8u << 20;
    const std::string packet = octet_examples::FilledSequence(nContent, 's');
    UseBuffer(16u << 20);
    // The first 100 octets are placed by hand, as if an earlier read had received them.
    memcpy(m_buf.pBuf, packet.data(), 100);
    m_buf.Received(100);
    const uint64_t t0 = tovr_lib::GetMonotonicMilliSecond();
    // Back-dates the packet's start, so at least 1000 ms pass before it is complete.
    m_buf.lPacketBeginMs = t0 - 1000;

    std::thread writer([&] { loopback::WriteAll(m_peer, packet.substr(100)); });
    std::vector<Received> got;
    EXPECT_TRUE(ReceiveUntilAPacket(got));
    writer.join();
    // An upper bound on the packet's real duration: the time since t0 plus the 1000 ms
    // back-dating.
    const uint64_t nElapsedMax = tovr_lib::GetMonotonicMilliSecond() - t0 + 1000;
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(packet.size(), got[0].data.size());
    // The lowest speed the full duration allows. A 32-bit wrap of 8 MiB × 1000 would fall below
    // it.
    const uint64_t nSlowest = static_cast<uint64_t>(packet.size()) * 1000 / (nElapsedMax + 1);
    EXPECT_GE(got[0].nSpeed, nSlowest);
    // At least 1000 ms passed, so the speed in octets per second cannot exceed the packet size.
    EXPECT_LE(got[0].nSpeed, packet.size());
}

// A clock the test moves by hand, so token refills are deterministic.
uint64_t g_fakeNow = 1000;
// Returns the test-set time, advanced only by `g_fakeNow +=` in the tests.
uint64_t FakeClock()
{
    return g_fakeNow;
}

class SendSide : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::pair<int, int> pair = loopback::ConnectedPair(true);
        m_fd = pair.first;
        m_peer = pair.second;
    }
    void TearDown() override
    {
        CDataBufferSTLDeque::FreePopData(m_pData);
        close(m_fd);
        if (m_peer >= 0) {
            close(m_peer);
        }
    }

    // Pushes the bytes and pops them straight back, leaving them as the pending packet with 0
    // octets sent.
    void TakePacket(const std::string& data)
    {
        ASSERT_EQ(0, m_queue.Push(data.data(), static_cast<uint32_t>(data.size()), tovr_lib::TOVR_DATA_NORMAL_PRI));
        m_pData = m_queue.GetFrontAndPop(m_nLen, 0);
        m_nUsed = 0;
        ASSERT_NE(nullptr, m_pData);
    }

    // Advances m_nUsed after each partial write. Once the packet is fully written it releases
    // m_pData and clears m_pData, m_nLen and m_nUsed.
    int Send(tovr_lib::CNetflowTokenBucket* pBucket = nullptr)
    {
        return tovr_lib::SendAsnBufData(m_run, m_fd, 5, "127.0.0.1", 9, m_pData, m_nLen, m_nUsed, m_queue, pBucket);
    }

    // Sends on as the socket takes more while the peer reads nBytes; what
    // the peer got. nRet: the last send's result.
    std::string SendWhileThePeerReads(size_t nBytes, int& nRet)
    {
        std::string got;
        std::thread reader([&] { got = loopback::ReadExactly(m_peer, nBytes); });
        nRet = tovr_lib::TOVR_NET_WOULD_BLOCK;
        for (int i = 0; i < 100000 && nRet == tovr_lib::TOVR_NET_WOULD_BLOCK; ++i) {
            pollfd p = {m_fd, POLLOUT, 0};
            poll(&p, 1, 100);
            nRet = Send();
        }
        reader.join();
        return got;
    }

    std::atomic<uint32_t> m_run{1};
    int m_fd = -1;
    int m_peer = -1;
    CDataBufferSTLDeque m_queue{false, 0};
    char* m_pData = nullptr;
    uint32_t m_nLen = 0;
    uint32_t m_nUsed = 0;
};

TEST_F(SendSide, NothingPendingIsSuccess)
{
    // No packet is pending (m_pData is null), so there is nothing to do.
    EXPECT_EQ(0, Send());
}

TEST_F(SendSide, GrantSmallerThanThePacketWritesInSlicesAndResumes)
{
    tovr_lib::CNetflowTokenBucket bucket;
    bucket.SetClock(FakeClock);
    bucket.SetGenMilliSecond(50);
    // 80000 per second over 50 ms periods gives 80000 × 50 / 1000 = 4000 tokens per refill.
    bucket.SetSpeed(80000);  // 4000 tokens per refill
    std::string packet = octet_examples::FilledSequence(9996);
    for (size_t i = 0; i < packet.size(); ++i) {
        // Varies every byte with its position, so a slice written twice or out of order changes
        // what the peer reads.
        packet[i] = static_cast<char>(packet[i] + i * 7);
    }
    TakePacket(packet);

    // 9996 content octets + 4 header octets = 10000. The slices are 4000, 4000 and the last 2000.
    EXPECT_EQ(tovr_lib::TOVR_NET_NO_TOKEN, Send(&bucket));
    EXPECT_EQ(4000u, m_nUsed);
    // The fake clock has not moved, so no tokens are added and nothing more is written.
    EXPECT_EQ(tovr_lib::TOVR_NET_NO_TOKEN, Send(&bucket)) << "no refill within the period";
    EXPECT_EQ(4000u, m_nUsed);
    g_fakeNow += 50;
    EXPECT_EQ(tovr_lib::TOVR_NET_NO_TOKEN, Send(&bucket));
    EXPECT_EQ(8000u, m_nUsed);
    g_fakeNow += 50;
    EXPECT_EQ(0, Send(&bucket));
    EXPECT_EQ(nullptr, m_pData) << "released once written";
    EXPECT_EQ(0u, m_nUsed);
    EXPECT_EQ(0u, m_nLen);
    EXPECT_EQ(packet, loopback::ReadExactly(m_peer, packet.size()));
}

TEST_F(SendSide, FullSocketKeepsThePacketPendingWhereItStopped)
{
    // More than loopback socket buffers hold while the peer does not read.
    std::string packet = octet_examples::FilledSequence(32u << 20);
    for (size_t i = 0; i < packet.size(); i += 4093) {
        // Marks every 4093rd octet, so a repeated or skipped slice shows in the comparison.
        packet[i] = static_cast<char>(i);
    }
    TakePacket(packet);
    // The peer does not read, so the write stops once the socket buffers are full, partway through
    // the packet.
    EXPECT_EQ(tovr_lib::TOVR_NET_WOULD_BLOCK, Send());
    EXPECT_GT(m_nUsed, 0u);
    EXPECT_LT(m_nUsed, m_nLen);

    int nRet = 0;
    const std::string got = SendWhileThePeerReads(packet.size(), nRet);
    EXPECT_EQ(0, nRet);
    EXPECT_TRUE(got == packet) << "the peer got every byte once, in order";
}

// A gather entry goes out as the bytes of its pieces in order, in slices as
// grants and a full socket allow, and its shared bytes are released with it.
TEST_F(SendSide, GatherPacketIsWrittenPieceByPieceAcrossPartialWrites)
{
    std::shared_ptr<std::string> pOut(new std::string(octet_examples::FilledSequence(32u << 20)));
    std::shared_ptr<std::string> pErr(new std::string(3000, 'e'));
    std::weak_ptr<std::string> out(pOut);
    std::unique_ptr<tovr_lib::CGatherPacket> pPacket(new tovr_lib::CGatherPacket);
    // The pieces: "head", 32 MiB shared, "|", 3000 shared, "tail". The shared ones are sent from
    // their owners' memory.
    pPacket->AppendCopy("head", 4);
    pPacket->AppendShared(pOut->data(), static_cast<uint32_t>(pOut->size()));
    pPacket->AppendCopy("|", 1);
    pPacket->AppendShared(pErr->data(), static_cast<uint32_t>(pErr->size()));
    pPacket->AppendCopy("tail", 4);
    pPacket->AddOwner(pOut);
    pPacket->AddOwner(pErr);
    const std::string expected = "head" + *pOut + "|" + *pErr + "tail";
    // After these resets only the packet holds the two strings. The weak_ptr's expiry then shows
    // the packet released them.
    pOut.reset();
    pErr.reset();
    ASSERT_EQ(0, m_queue.PushGather(std::move(pPacket), 0));
    m_pData = m_queue.GetFrontAndPop(m_nLen, 0);
    ASSERT_EQ(expected.size(), m_nLen);

    tovr_lib::CNetflowTokenBucket bucket;
    bucket.SetClock(FakeClock);
    bucket.SetGenMilliSecond(50);
    // 40 per second over 50 ms gives 40 × 50 / 1000 = 2 tokens.
    bucket.SetSpeed(40);  // 2 tokens per refill: the write stops inside "head"
    EXPECT_EQ(tovr_lib::TOVR_NET_NO_TOKEN, Send(&bucket));
    EXPECT_EQ(2u, m_nUsed);
    // The rest is more than the socket holds while the peer does not read.
    EXPECT_EQ(tovr_lib::TOVR_NET_WOULD_BLOCK, Send());
    EXPECT_LT(m_nUsed, m_nLen);
    int nRet = 0;
    const std::string got = SendWhileThePeerReads(expected.size(), nRet);
    EXPECT_EQ(0, nRet);
    EXPECT_EQ(nullptr, m_pData);
    EXPECT_TRUE(out.expired()) << "released once written";
    EXPECT_TRUE(got == expected) << "the peer got every byte once, in order";
}

TEST_F(SendSide, WriteErrorAndStopKeepThePacketPending)
{
    TakePacket(octet_examples::FilledSequence(100));
    m_run = 0;
    // A cleared run flag writes nothing and leaves the packet pending at offset 0.
    EXPECT_EQ(tovr_lib::TOVR_NET_STOPPED, Send());
    EXPECT_NE(nullptr, m_pData);
    EXPECT_EQ(0u, m_nUsed);

    m_run = 1;
    // Unread data makes the peer's close a reset.
    loopback::WriteAll(m_peer, "x");
    ASSERT_TRUE(loopback::WaitForEvents(m_fd, POLLIN)) << "the byte did not arrive";
    linger lin = {1, 0};
    setsockopt(m_peer, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
    close(m_peer);
    m_peer = -1;
    ASSERT_TRUE(loopback::WaitForEvents(m_fd, POLLERR | POLLHUP)) << "the reset did not arrive";
    const int nRet = Send();
    // A write on the reset connection returns a positive errno value, and the packet stays
    // pending.
    EXPECT_GT(nRet, 0) << "an errno";
    EXPECT_NE(nullptr, m_pData);
}

}  // namespace
