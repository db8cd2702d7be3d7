// The wire format checked against an independent encoder: the classes that
// Debian's snacc -C compiler makes from the same module (namespace oracle).
// Both are filled with the same values and must produce the same octets, and
// each decodes what the other wrote.
#include "quv_pkt.h"
#include "quv_pkt_fill.h"
#include "quv_pkt_oracle.h"
#include "quv_pkt_test_support.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

// The oracle's runtime frees OCTET STRINGs with the wrong form of delete (our
// classes do not); that known miss must not stop this comparison under ASan.
extern "C" const char* __asan_default_options()
{
    return "alloc_dealloc_mismatch=0";
}

namespace {

using quv_test::Decode;
using quv_test::Encode;

constexpr int kSeedsPerAlternative = 8;

template <class Packet, class Choice>
void FillPacket(Packet& packet, int alternative, uint64_t seed)
{
    quv_test::TestValues values(seed);
    packet.version = values.Int();
    packet.append = values.Int();
    packet.body = new Choice;
    quv_pkt_fill::FillQuv(*packet.body, values, alternative);
}

TEST(QuvPktDifferential, BothEncodersWriteTheSameOctetsForEveryAlternative)
{
    for (int alternative = 0; alternative < quv_pkt_fill::kQuvAlternatives; ++alternative) {
        for (int seed = 0; seed < kSeedsPerAlternative; ++seed) {
            SCOPED_TRACE("alternative " + std::to_string(alternative) + ", seed " + std::to_string(seed));
            const uint64_t valueSeed = 7919u * static_cast<uint64_t>(alternative) + static_cast<uint64_t>(seed);
            QuvPacket ours;
            FillPacket<QuvPacket, Quv>(ours, alternative, valueSeed);
            oracle::QuvPacket theirs;
            FillPacket<oracle::QuvPacket, oracle::Quv>(theirs, alternative, valueSeed);

            const std::vector<unsigned char> ourBytes = Encode(ours);
            ASSERT_FALSE(ourBytes.empty());
            ASSERT_EQ(ourBytes, Encode(theirs));

            // Each side reads what the other wrote back to the same octets.
            QuvPacket oursDecoded;
            ASSERT_TRUE(Decode(oursDecoded, ourBytes));
            EXPECT_EQ(Encode(oursDecoded), ourBytes);
            oracle::QuvPacket theirsDecoded;
            ASSERT_TRUE(Decode(theirsDecoded, ourBytes));
            EXPECT_EQ(Encode(theirsDecoded), ourBytes);
        }
    }
}

// The encrypted requests' inner types travel as PDUs of their own.
TEST(QuvPktDifferential, InnerPduOfAnEncryptedRequestMatches)
{
    for (int seed = 0; seed < kSeedsPerAlternative; ++seed) {
        quv_test::TestValues a(seed), b(seed);
        ReqWorkCmdCreateEncData ours;
        quv_pkt_fill::FillReqWorkCmdCreateEncData(ours, a);
        oracle::ReqWorkCmdCreateEncData theirs;
        quv_pkt_fill::FillReqWorkCmdCreateEncData(theirs, b);
        EXPECT_EQ(Encode(ours), Encode(theirs));
    }
}

}  // namespace
