// CTest label: threaded
// Decoding and printing on several threads at once: each decode gathers its
// constructed OCTET STRINGs in its own storage and each thread prints with
// its own indentation, so every thread sees exactly the single-thread result.
// Run under ThreadSanitizer as well.
#include "quv_pkt.h"
#include "quv_pkt_fill.h"
#include "quv_pkt_test_support.h"

#include "octet_examples.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using octet_examples::Of;
using quv_test::Decode;
using quv_test::Encode;
using quv_test::PrintOf;

constexpr int kThreads = 4;
constexpr int kRoundsPerThread = 300;

std::vector<unsigned char> Tlv(std::vector<unsigned char> identifier, const std::vector<unsigned char>& content)
{
    std::vector<unsigned char> lengthOctets(16);
    AsnBuf b;
    b.Init(reinterpret_cast<char*>(lengthOctets.data()), lengthOctets.size());
    b.ResetInWriteRvsMode();
    quv_asn::EncodeDefLen(b, content.size());
    identifier.insert(identifier.end(), b.DataPtr(), b.DataPtr() + b.DataLen());
    identifier.insert(identifier.end(), content.begin(), content.end());
    return identifier;
}

std::vector<unsigned char> Join(std::initializer_list<std::vector<unsigned char>> parts)
{
    std::vector<unsigned char> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A command result whose outputs arrive as constructed OCTET STRINGs: one of
// indefinite length with nested segments, one of definite length.
std::vector<unsigned char> QueryReplyWithSegmentedOutput(int salt)
{
    std::vector<unsigned char> out = {0x24, 0x80};
    for (int i = 0; i < 12; ++i)
        out = Join(
            {out, Tlv({0x04}, std::vector<unsigned char>(40 + i, static_cast<unsigned char>('a' + (salt + i) % 26)))});
    out =
        Join({out, Tlv({0x24}, Join({Tlv({0x04}, Of({'x', 'y'})), Tlv({0x04}, Of({'\n', 0x01}))})), Of({0x00, 0x00})});
    const std::vector<unsigned char> err =
        Tlv({0x24}, Join({Tlv({0x04}, Of({'e', 'r', 'r'})), Tlv({0x04}, Of({})), Tlv({0x04}, Of({'!'}))}));
    const std::vector<unsigned char> reply =
        Tlv({0x30}, Join({Tlv({0x02}, Of({0})), Tlv({0x02}, Of({salt & 0x7F})), Tlv({0x02}, Of({2})),
                          Tlv({0x02}, Of({3})), Tlv({0x02}, Of({4})), Tlv({0x02}, Of({5})), out, err,
                          Tlv({0x02}, Of({6})), Tlv({0x02}, Of({7})), Tlv({0x02}, Of({8}))}));
    return Tlv({0x30}, Join({Tlv({0x02}, Of({4})), Tlv({0x02}, Of({salt & 0x7F})), Tlv({0xBF, 0x69}, reply)}));
}

// Deeply nested lists, where a shifted indentation would show at once.
std::vector<unsigned char> NestedListsPacket(uint64_t seed)
{
    quv_test::TestValues values(seed);
    QuvPacket packet;
    packet.body = new Quv;
    quv_pkt_fill::FillQuv(*packet.body, values, Quv::reqJobAuthorityListCid);
    return Encode(packet);
}

TEST(QuvPktConcurrency, ParallelDecodesAndPrintsMatchTheSingleThreadResult)
{
    std::vector<std::vector<unsigned char>> packets;
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) {
        packets.push_back(i % 2 == 0 ? QueryReplyWithSegmentedOutput(i) : NestedListsPacket(i));
        QuvPacket decoded;
        ASSERT_TRUE(Decode(decoded, packets.back())) << "packet " << i;
        expected.push_back(PrintOf(decoded));
    }
    ASSERT_NE(expected[0].find("xy .\""), std::string::npos);  // the nested segments were gathered

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRoundsPerThread; ++round) {
                const std::size_t i = static_cast<std::size_t>(round + t) % packets.size();
                QuvPacket decoded;
                if (!Decode(decoded, packets[i]) || PrintOf(decoded) != expected[i])
                    ++mismatches;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
