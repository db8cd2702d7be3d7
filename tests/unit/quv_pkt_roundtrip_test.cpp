// Every alternative of Quv, filled with varied values, survives encoding,
// decoding, assignment and printing unchanged.
#include "quv_pkt.h"
#include "quv_pkt_fill.h"
#include "quv_pkt_test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using quv_test::Decode;
using quv_test::Encode;
using quv_test::PrintOf;

constexpr int kSeedsPerAlternative = 6;

std::unique_ptr<QuvPacket> FilledPacket(int alternative, uint64_t seed)
{
    quv_test::TestValues values(seed);
    auto packet = std::make_unique<QuvPacket>();
    packet->version = 4;
    packet->append = values.Int();
    packet->body = new Quv;
    quv_pkt_fill::FillQuv(*packet->body, values, alternative);
    return packet;
}

// One test per alternative: each is a few seconds of work even under a
// sanitizer on a crowded machine, where all of them in one test outlast the
// bound on a test's run.
class QuvPktRoundTripOf : public ::testing::TestWithParam<int> {};

TEST_P(QuvPktRoundTripOf, AlternativeSurvivesEncodeDecodeAssignAndPrint)
{
    const int alternative = GetParam();
    for (int seed = 0; seed < kSeedsPerAlternative; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::unique_ptr<QuvPacket> original = FilledPacket(alternative, alternative * 1000 + seed);
        const std::vector<unsigned char> bytes = Encode(*original);
        ASSERT_FALSE(bytes.empty());

        auto decoded = std::make_unique<QuvPacket>();
        ASSERT_TRUE(Decode(*decoded, bytes));
        ASSERT_NE(decoded->body, nullptr);
        EXPECT_EQ(decoded->body->choiceId, alternative);
        EXPECT_EQ(Encode(*decoded), bytes);

        QuvPacket copy;
        copy = *decoded;
        decoded.reset();  // the copy owns everything it holds
        EXPECT_EQ(Encode(copy), bytes);
        EXPECT_EQ(PrintOf(copy), PrintOf(*original));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryAlternative, QuvPktRoundTripOf, ::testing::Range(0, quv_pkt_fill::kQuvAlternatives));

// Every member of every class goes through one round trip above; this one
// checks that a decoded value prints and re-encodes the same after it has been
// assigned over a packet that already held another alternative.
TEST(QuvPktRoundTrip, AssignmentReplacesAPreviousAlternative)
{
    std::unique_ptr<QuvPacket> first = FilledPacket(Quv::rspWorkCmdQueryCid, 1);
    std::unique_ptr<QuvPacket> second = FilledPacket(Quv::reqJobAuthorityListCid, 2);
    *first = *second;
    EXPECT_EQ(first->body->choiceId, Quv::reqJobAuthorityListCid);
    EXPECT_EQ(Encode(*first), Encode(*second));
    EXPECT_EQ(PrintOf(*first), PrintOf(*second));
}

}  // namespace
