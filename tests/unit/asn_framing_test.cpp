/*
 * These tests check two things. First, asn_packet_complete, which looks at the start of a byte
 * stream and answers with the length of the first whole SEQUENCE packet, 0 to wait for more, or -1
 * to refuse the stream. Second, CutAsnPackets, which repeatedly asks such a framing test, hands
 * each whole packet to a callback, and leaves the partial rest at the start of the buffer. A
 * parameterized table fixes the answer for each byte shape, including every length form, the size
 * limit and 32-bit wrap. A seeded random test checks that the fast path for asn_packet_complete
 * cuts exactly like a framing function it cannot recognise.
 */
#include "asn_framing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using tovr_lib::asn_packet_complete;

namespace {

// Raw octets of a stream under test.
typedef std::vector<unsigned char> Bytes;

// A SEQUENCE header with the given length octets followed by nContent zero octets.
Bytes Packet(const Bytes& header, size_t nContent)
{
    // Starts from the header octets; the zero content follows.
    Bytes b(header);
    b.insert(b.end(), nContent, 0x00);
    return b;
}

// a is taken by value, so the caller's vector is left as it was.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One row of the framing table. Its name also decides the expected printout: only names containing
// "oversize" must print.
struct FramingCase {
    const char* name;
    Bytes data;
    // The packet length in octets, 0 for "not yet complete", or -1 for "never valid".
    int expected;
};

class FramingTable : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTable, AnswersLikeTheTable)
{
    const FramingCase& c = GetParam();
    // Captured because a refused oversize length is reported on stdout.
    testing::internal::CaptureStdout();
    // The length is narrowed to unsigned int, the type the framing test takes.
    const int got = asn_packet_complete(c.data.data(), static_cast<unsigned int>(c.data.size()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.expected, got) << c.name;
    // Only a length over the limit prints; other refusals are silent.
    const bool bOversize = std::string(c.name).find("oversize") != std::string::npos;
    // The output is compared whole, so an extra message from any other refusal also fails.
    EXPECT_EQ(bOversize ? "pkt_len > MAX_LEN\n" : "", out) << c.name;
}

// Header 30 05 plus five content octets: a 7-octet packet, which is the answer expected for it.
const Bytes kFiveContent = Packet({0x30, 0x05}, 5);

// Worked lengths: 30 81 80 gives 128 content octets + 3 header octets = 131. 30 82 01 00 gives 256
// + 4 = 260. 30 84 00 00 00 03 gives 3 + 6 = 9. Where one packet is followed by another, the
// answer is the first packet's length; "two empty packets" therefore expects 2.
INSTANTIATE_TEST_SUITE_P(
    Streams, FramingTable,
    ::testing::Values(FramingCase{"empty", {}, 0},
                      FramingCase{"first octet not a sequence", {0x31, 0x00, 0x00, 0x00}, -1},
                      FramingCase{"bad first octet alone", {0x02}, -1},
                      FramingCase{"whole 2-octet packet still waits for 4 octets", {0x30, 0x00}, 0},
                      FramingCase{"two empty packets", {0x30, 0x00, 0x30, 0x00}, 2},
                      FramingCase{"short form complete", kFiveContent, 7},
                      FramingCase{"short form incomplete", Packet({0x30, 0x05}, 4), 0},
                      FramingCase{"packet followed by start of next", Concat(kFiveContent, {0x30}), 7},
                      FramingCase{"packet followed by a bad octet", Concat(kFiveContent, {0x31}), -1},
                      FramingCase{"one length octet", Packet({0x30, 0x81, 0x80}, 128), 131},
                      FramingCase{"one length octet incomplete", Packet({0x30, 0x81, 0x80}, 127), 0},
                      FramingCase{"two length octets", Packet({0x30, 0x82, 0x01, 0x00}, 256), 260},
                      FramingCase{"four length octets, two present", {0x30, 0x84, 0x00, 0x00}, 0},
                      FramingCase{"four length octets, three present", {0x30, 0x84, 0x00, 0x00, 0x00}, 0},
                      FramingCase{"four length octets complete", Packet({0x30, 0x84, 0x00, 0x00, 0x00, 0x03}, 3), 9},
                      FramingCase{"indefinite length refused", {0x30, 0x80, 0x02, 0x01, 0x00, 0x00, 0x00}, -1},
                      FramingCase{"oversize: five length octets", {0x30, 0x85, 0x00, 0x00}, -1},
                      // 6 header octets + 134217722 = 134217728: exactly the limit.
                      FramingCase{"limit exactly, still incomplete", {0x30, 0x84, 0x07, 0xFF, 0xFF, 0xFA}, 0},
                      FramingCase{"oversize: one octet over the limit", {0x30, 0x84, 0x07, 0xFF, 0xFF, 0xFB}, -1},
                      // 2^32 - 1 + 6 must not wrap into a small length.
                      FramingCase{"oversize: length that would wrap 32 bits", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, -1},
                      FramingCase{"oversize: length just under wrap", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFB}, -1}),
    [](const ::testing::TestParamInfo<FramingCase>& row) {
        // Test names may hold only letters, digits and '_', so every other character becomes '_'.
        // The row names stay distinct after this.
        std::string name;
        for (const char* p = row.param.name; *p; ++p) {
            name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

// Splits a stream into the packets handed out and the remainder.
struct CutOutcome {
    // Whole packets, copied in the order the callback received them.
    std::vector<std::string> packets;
    tovr_lib::AsnCutResult result;
    // The first nRemain octets of the buffer after the cut, where the cutter left the unfinished
    // rest.
    std::string rest;
};

// The stream is taken by value because the cutter writes into it, moving the rest to the front.
// The caller's string is left as it was.
CutOutcome Cut(std::string stream, tovr_lib::TovrNetPacketCompleteFun fun)
{
    CutOutcome out;
    // The callback copies each packet at once, because the buffer behind p is reused for the rest.
    out.result = tovr_lib::CutAsnPackets(&stream[0], static_cast<unsigned int>(stream.size()), fun,
                                         [&](const char* p, unsigned int n) { out.packets.emplace_back(p, n); });
    out.rest = stream.substr(0, out.result.nRemain);
    return out;
}

// 3 + 4 whole octets are handed out. The 3 octets of a packet announcing 5 content octets stay
// behind, and the last answer is 0 ("wait").
TEST(CutAsnPackets, HandsOutEveryWholePacketAndKeepsThePartialOneAtTheStart)
{
    const std::string a("\x30\x01\x41", 3);
    const std::string b("\x30\x02\x42\x42", 4);
    const std::string partial("\x30\x05\x43", 3);
    const CutOutcome out = Cut(a + b + partial, tovr_lib::asn_packet_complete);
    ASSERT_EQ(2u, out.result.nPackets);
    EXPECT_EQ(a, out.packets[0]);
    EXPECT_EQ(b, out.packets[1]);
    EXPECT_EQ(0, out.result.nLastAnswer);
    EXPECT_EQ(partial, out.rest);
}

// The framing test refuses b because the octet after it cannot start a packet. Only a is handed
// out, and nRemain is b's 3 octets + 2 = 5.
TEST(CutAsnPackets, StopsAtBadStreamAfterHandingOutTheGoodPrefix)
{
    const std::string a("\x30\x01\x41", 3);
    const std::string b("\x30\x01\x42", 3);
    // b is followed by a non-sequence octet, so b itself belongs to the bad stream.
    const CutOutcome out = Cut(a + b + std::string("\x07\x00", 2), tovr_lib::asn_packet_complete);
    ASSERT_EQ(1u, out.result.nPackets);
    EXPECT_EQ(a, out.packets[0]);
    EXPECT_EQ(-1, out.result.nLastAnswer);
    EXPECT_EQ(5u, out.result.nRemain);
}

// With no framing test, everything received is one packet and nothing remains.
TEST(CutAsnPackets, WithoutFramingTestAllDataIsOnePacket)
{
    const CutOutcome out = Cut("anything at all", nullptr);
    ASSERT_EQ(1u, out.result.nPackets);
    EXPECT_EQ("anything at all", out.packets[0]);
    EXPECT_EQ(0u, out.result.nRemain);
}

// The framing test behind a different pointer: the cutter then asks it about
// every packet, one by one, with no shortcut for runs of equal packets.
int FramingOneByOne(const void* data, unsigned int len)
{
    return asn_packet_complete(data, len);
}

TEST(CutAsnPackets, RunsOfEqualPacketsAreCutExactlyLikeOneByOne)
{
    // A fixed seed makes each round reproducible; the round number is printed on failure.
    std::mt19937 rng(12345);
    // A number from 0 to n − 1.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Packets of 2, 3, 64 and 131 octets. 0x3e = 62 content + 2 header = 64, and 0x80 = 128
    // content + 3 header = 131.
    const std::vector<std::string> shapes = {
        std::string("\x30\x00", 2),  // shortest packet: needs 4 octets to be seen
        std::string("\x30\x01\x01", 3),
        std::string(64, 'x').replace(0, 2, "\x30\x3e"),
        std::string(131, 'y').replace(0, 3, "\x30\x81\x80"),
    };
    for (int round = 0; round < 2000; ++round) {
        std::string stream;
        // One to four runs, each of one to six copies of one shape. Neighbouring runs may use the
        // same shape.
        const int nRuns = 1 + pick(4);
        for (int r = 0; r < nRuns; ++r) {
            const std::string& shape = shapes[pick(static_cast<int>(shapes.size()))];
            for (int n = 1 + pick(6); n > 0; --n) {
                stream += shape;
            }
        }
        // The stream ends in one of four ways: a refused octet after the last run, up to two
        // octets cut off, a 0x31 (which cannot start a packet) inserted at a random place, or left
        // whole.
        switch (pick(4)) {
        case 0:
            stream += '\x07';
            break;  // bad octet after a run
        case 1:
            // pick(3) may be 0. Every stream has at least 2 octets, so removing up to 2 never
            // underflows.
            stream.resize(stream.size() - pick(3));
            break;  // cut short
        case 2:
            // An insert position from 0 up to, but not including, the last octet.
            stream.insert(pick(static_cast<int>(stream.size())), 1, '\x31');
            break;
        default:
            break;
        }
        const CutOutcome fast = Cut(stream, tovr_lib::asn_packet_complete);
        const CutOutcome slow = Cut(stream, FramingOneByOne);
        // The one-by-one cut is the reference. The packets, the last answer and the kept rest must
        // all be equal.
        ASSERT_EQ(slow.packets, fast.packets) << "round " << round;
        ASSERT_EQ(slow.result.nLastAnswer, fast.result.nLastAnswer) << "round " << round;
        ASSERT_EQ(slow.rest, fast.rest) << "round " << round;
    }
}

}  // namespace
