// Arithmetic on configured numbers that stops at its type's bound instead of
// wrapping.
#include "saturating.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace {

const int64_t kMax = INT64_MAX;
const int64_t kMin = INT64_MIN;

TEST(SaturatingTest, SumsAndProductsStopAtTheBound)
{
    struct Case {
        int64_t a;
        int64_t b;
        int64_t sum;
        int64_t product;
    };
    // Each row is checked with the operands in both orders. Row two must come back exact: 2 *
    // INT_MAX * INT_MAX is 2^63 - 2^33 + 2, just under INT64_MAX, so clamping there would be
    // wrong. The row kMin, -1 clamps its product to kMax because -kMin is one past kMax.
    const Case cases[] = {
        {300, 100, 400, 30000},
        {INT_MAX, 2LL * INT_MAX, 3LL * INT_MAX, 2LL * INT_MAX * INT_MAX},
        {kMax, 1, kMax, kMax},
        {kMax, kMax, kMax, kMax},
        {kMin, -1, kMin, kMax},
        {kMin, 1, kMin + 1, kMin},
        {kMax, -1, kMax - 1, -kMax},
        {-5, 1000, 995, -5000},
        {4294967296LL, 4294967296LL, 8589934592LL, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
        EXPECT_EQ(c.sum, tovr_lib::SaturatingAdd(c.a, c.b));
        EXPECT_EQ(c.sum, tovr_lib::SaturatingAdd(c.b, c.a));
        EXPECT_EQ(c.product, tovr_lib::SaturatingMul(c.a, c.b));
        EXPECT_EQ(c.product, tovr_lib::SaturatingMul(c.b, c.a));
    }
}

TEST(SaturatingTest, CastsAndMillisecondsStopAtTheBound)
{
    // INT_MAX + 100 clamps down to INT_MAX. A value of -1 cast to uint32_t, and kMin cast to
    // uint64_t, clamp to 0 instead of wrapping to huge values.
    EXPECT_EQ(INT_MAX, tovr_lib::SaturatedCast<int>(2147483647LL + 2 * 50));
    EXPECT_EQ(INT_MIN, tovr_lib::SaturatedCast<int>(kMin));
    EXPECT_EQ(-7, tovr_lib::SaturatedCast<int>(-7));
    EXPECT_EQ(0u, tovr_lib::SaturatedCast<uint32_t>(-1));
    EXPECT_EQ(UINT32_MAX, tovr_lib::SaturatedCast<uint32_t>(4294967296LL));
    EXPECT_EQ(uint64_t(kMax), tovr_lib::SaturatedCast<uint64_t>(kMax));
    EXPECT_EQ(0u, tovr_lib::SaturatedCast<uint64_t>(kMin));

    struct Ms {
        int64_t nSecond;
        uint32_t nMs;
    };
    // 4294967 s gives 4294967000 ms, which is still under UINT32_MAX (4294967295). One second more
    // gives 4294968000, which clamps. Negative seconds give 0.
    const Ms cases[] = {
        {0, 0},
        {10, 10000},
        {-5, 0},
        {4294967, 4294967000u},
        {4294968, UINT32_MAX},
        {INT_MAX, UINT32_MAX},
        {kMax, UINT32_MAX},
        {kMin, 0},
    };
    for (const Ms& c : cases) {
        EXPECT_EQ(c.nMs, tovr_lib::SecondsToMilliSeconds(c.nSecond)) << c.nSecond;
    }
}

}  // namespace
