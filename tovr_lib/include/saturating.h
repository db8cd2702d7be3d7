#ifndef TOVR_LIB_SATURATING_H
#define TOVR_LIB_SATURATING_H

// Arithmetic on configured numbers that stops at the bound of its type
// instead of wrapping: a configured 2147483647 seconds added to another
// interval stays "practically never", and seconds that do not fit 32 bits of
// milliseconds give the most that does.
//
// Stateless.

#include <cstdint>
#include <limits>

namespace tovr_lib {

// n brought into the range of T.
template <class T>
constexpr T SaturatedCast(int64_t n)
{
    if (n < static_cast<int64_t>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    const bool bNarrower = static_cast<uint64_t>(std::numeric_limits<T>::max()) <
                           static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (bNarrower && n > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(n);
}

constexpr int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

constexpr int64_t SaturatingMul(int64_t a, int64_t b)
{
    int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return product;
}

// Seconds as milliseconds in 32 unsigned bits: a negative number gives 0.
constexpr uint32_t SecondsToMilliSeconds(int64_t nSecond)
{
    return SaturatedCast<uint32_t>(SaturatingMul(nSecond, 1000));
}

}  // namespace tovr_lib

#endif  // TOVR_LIB_SATURATING_H
