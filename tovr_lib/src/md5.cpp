/*
 * Computes MD5 digests incrementally. update counts the input length in bits, gathers bytes into a
 * 64-byte buffer and passes every full block to transform, which mixes it into the four-word
 * state. finalize pads the message, appends the little-endian bit count, writes the 16-byte digest
 * and marks the object finished, after which update does nothing. hexdigest renders the digest as
 * 32 lowercase hex digits and is empty before finalize. The string constructor and md5() run the
 * whole sequence in one call.
 */
#include "md5.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <ostream>

namespace tovr_lib {

namespace {

// Auxiliary functions of RFC 1321, in forms with fewer operations but the same truth table.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z)
{
    // Takes y's bit where x has a 1 and z's bit where x has a 0.
    return z ^ (x & (y ^ z));
}
// The two terms of G share no bits, so adding them equals or-ing them; the term without x
// can be computed before x is known, which shortens the dependency chain of each step.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z)
{
    return (y & ~z) + (x & z);
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z)
{
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z)
{
    return y ^ (x | ~z);
}

inline uint32_t rotate_left(uint32_t x, int n)
{
    // The shifts passed below range from 4 to 23, so both shift counts stay within 1..31.
    return (x << n) | (x >> (32 - n));
}

inline void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac)
{
    // Each step adds the message word, the step constant and the round function to a, rotates the
    // sum, then adds b. The callers rotate which variable plays a.
    a = rotate_left(a + x + ac + F(b, c, d), s) + b;
}
inline void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac)
{
    a = rotate_left(a + x + ac + G(b, c, d), s) + b;
}
inline void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac)
{
    a = rotate_left(a + x + ac + H(b, c, d), s) + b;
}
inline void II(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac)
{
    a = rotate_left(a + x + ac + I(b, c, d), s) + b;
}

// A single 1 bit followed by zeros; finalize never asks for more than 64 bytes of it.
const uint8_t kPadding[64] = {0x80};

}  // namespace

MD5::MD5()
{
    init();
}

MD5::MD5(const std::string& text)
{
    init();
    // Fed in slices so that a text of 4 GiB or more is not cut by size_type.
    const char* data = text.data();
    size_t remaining = text.size();
    while (remaining > 0) {
        // Slices are at most 1 GiB, so a 3 GiB text is fed as three update calls.
        const size_type slice = remaining > (1u << 30) ? (1u << 30) : static_cast<size_type>(remaining);
        update(data, slice);
        data += slice;
        remaining -= slice;
    }
    finalize();
}

void MD5::init()
{
    finalized = false;
    memset(buffer, 0, sizeof(buffer));
    // count holds the message length in bits, count[0] the low 32 bits and count[1] the high 32.
    count[0] = 0;
    count[1] = 0;
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    memset(digest, 0, sizeof(digest));
}

void MD5::decode(uint32_t output[], const uint8_t input[], size_type length)
{
    // Packs each 4 bytes little-endian into one word; length is taken as a multiple of 4, so
    // kBlockSize bytes give 16 words.
    for (size_type i = 0, j = 0; j < length; ++i, j += 4) {
        output[i] = static_cast<uint32_t>(input[j]) | (static_cast<uint32_t>(input[j + 1]) << 8) |
                    (static_cast<uint32_t>(input[j + 2]) << 16) | (static_cast<uint32_t>(input[j + 3]) << 24);
    }
}

void MD5::encode(uint8_t output[], const uint32_t input[], size_type length)
{
    // Inverse of decode: each word is written low byte first, so 4 state words become 16 bytes.
    for (size_type i = 0, j = 0; j < length; ++i, j += 4) {
        output[j] = static_cast<uint8_t>(input[i] & 0xff);
        output[j + 1] = static_cast<uint8_t>((input[i] >> 8) & 0xff);
        output[j + 2] = static_cast<uint8_t>((input[i] >> 16) & 0xff);
        output[j + 3] = static_cast<uint8_t>((input[i] >> 24) & 0xff);
    }
}

void MD5::transform(const uint8_t block[kBlockSize])
{
    // Works on copies and adds them back at the end, so state changes once per block.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t x[16];
    decode(x, block, kBlockSize);

    // Round 1
    FF(a, b, c, d, x[0], 7, 0xd76aa478);
    // Successive steps write a, d, c, b in turn, with the other three passed in rotated order.
    FF(d, a, b, c, x[1], 12, 0xe8c7b756);
    FF(c, d, a, b, x[2], 17, 0x242070db);
    FF(b, c, d, a, x[3], 22, 0xc1bdceee);
    FF(a, b, c, d, x[4], 7, 0xf57c0faf);
    FF(d, a, b, c, x[5], 12, 0x4787c62a);
    FF(c, d, a, b, x[6], 17, 0xa8304613);
    FF(b, c, d, a, x[7], 22, 0xfd469501);
    FF(a, b, c, d, x[8], 7, 0x698098d8);
    FF(d, a, b, c, x[9], 12, 0x8b44f7af);
    FF(c, d, a, b, x[10], 17, 0xffff5bb1);
    FF(b, c, d, a, x[11], 22, 0x895cd7be);
    FF(a, b, c, d, x[12], 7, 0x6b901122);
    FF(d, a, b, c, x[13], 12, 0xfd987193);
    FF(c, d, a, b, x[14], 17, 0xa679438e);
    FF(b, c, d, a, x[15], 22, 0x49b40821);

    // Round 2
    GG(a, b, c, d, x[1], 5, 0xf61e2562);
    GG(d, a, b, c, x[6], 9, 0xc040b340);
    GG(c, d, a, b, x[11], 14, 0x265e5a51);
    GG(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    GG(a, b, c, d, x[5], 5, 0xd62f105d);
    GG(d, a, b, c, x[10], 9, 0x02441453);
    GG(c, d, a, b, x[15], 14, 0xd8a1e681);
    GG(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    GG(a, b, c, d, x[9], 5, 0x21e1cde6);
    GG(d, a, b, c, x[14], 9, 0xc33707d6);
    GG(c, d, a, b, x[3], 14, 0xf4d50d87);
    GG(b, c, d, a, x[8], 20, 0x455a14ed);
    GG(a, b, c, d, x[13], 5, 0xa9e3e905);
    GG(d, a, b, c, x[2], 9, 0xfcefa3f8);
    GG(c, d, a, b, x[7], 14, 0x676f02d9);
    GG(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // Round 3
    HH(a, b, c, d, x[5], 4, 0xfffa3942);
    HH(d, a, b, c, x[8], 11, 0x8771f681);
    HH(c, d, a, b, x[11], 16, 0x6d9d6122);
    HH(b, c, d, a, x[14], 23, 0xfde5380c);
    HH(a, b, c, d, x[1], 4, 0xa4beea44);
    HH(d, a, b, c, x[4], 11, 0x4bdecfa9);
    HH(c, d, a, b, x[7], 16, 0xf6bb4b60);
    HH(b, c, d, a, x[10], 23, 0xbebfbc70);
    HH(a, b, c, d, x[13], 4, 0x289b7ec6);
    HH(d, a, b, c, x[0], 11, 0xeaa127fa);
    HH(c, d, a, b, x[3], 16, 0xd4ef3085);
    HH(b, c, d, a, x[6], 23, 0x04881d05);
    HH(a, b, c, d, x[9], 4, 0xd9d4d039);
    HH(d, a, b, c, x[12], 11, 0xe6db99e5);
    HH(c, d, a, b, x[15], 16, 0x1fa27cf8);
    HH(b, c, d, a, x[2], 23, 0xc4ac5665);

    // Round 4
    II(a, b, c, d, x[0], 6, 0xf4292244);
    II(d, a, b, c, x[7], 10, 0x432aff97);
    II(c, d, a, b, x[14], 15, 0xab9423a7);
    II(b, c, d, a, x[5], 21, 0xfc93a039);
    II(a, b, c, d, x[12], 6, 0x655b59c3);
    II(d, a, b, c, x[3], 10, 0x8f0ccc92);
    II(c, d, a, b, x[10], 15, 0xffeff47d);
    II(b, c, d, a, x[1], 21, 0x85845dd1);
    II(a, b, c, d, x[8], 6, 0x6fa87e4f);
    II(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    II(c, d, a, b, x[6], 15, 0xa3014314);
    II(b, c, d, a, x[13], 21, 0x4e0811a1);
    II(a, b, c, d, x[4], 6, 0xf7537e82);
    II(d, a, b, c, x[11], 10, 0xbd3af235);
    II(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    II(b, c, d, a, x[9], 21, 0xeb86d391);

    // Adding the prior state back makes each block's result depend on everything hashed before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5::update(const unsigned char* input, size_type length)
{
    if (finalized || length == 0)
        return;  // a finished digest never changes

    // The bit count divided by 8, modulo 64; after 70 bytes count[0] is 560 and index is 6.
    size_type index = (count[0] >> 3) & (kBlockSize - 1);  // bytes already buffered
    // Adds length*8 to the 64-bit bit count. The low word may wrap, which the carry test catches,
    // and length >> 29 supplies the bits of length*8 above 32. A length of 2^29 adds 0 to count[0]
    // and 1 to count[1].
    const uint32_t added_bits = length << 3;
    count[0] += added_bits;
    if (count[0] < added_bits)
        ++count[1];
    count[1] += length >> 29;

    const size_type first_part = kBlockSize - index;
    size_type i = 0;
    // Runs only when the input fills the buffer. With index 60 and length 100, 4 bytes complete
    // the buffer, one block is read from input[4..67], and the last 32 bytes are buffered.
    if (length >= first_part) {
        memcpy(&buffer[index], input, first_part);
        transform(buffer);
        // Whole blocks straight from the caller's memory, no copy.
        for (i = first_part; i + kBlockSize <= length; i += kBlockSize)
            transform(&input[i]);
        index = 0;
    }
    // When the input does not fill the buffer, i stays 0 and all of it is appended at index.
    memcpy(&buffer[index], &input[i], length - i);
}

void MD5::update(const char* input, size_type length)
{
    update(reinterpret_cast<const unsigned char*>(input), length);
}

MD5& MD5::finalize()
{
    if (finalized)
        return *this;

    uint8_t bits[8];
    encode(bits, count, 8);  // taken before padding changes the count

    const size_type index = (count[0] >> 3) & (kBlockSize - 1);
    // Pads so that exactly 8 bytes remain in a block. Index 10 takes 46 padding bytes; index 60
    // takes 60 bytes to reach 56 in the next block.
    const size_type pad_length = (index < 56) ? (56 - index) : (120 - index);
    update(kPadding, pad_length);
    assert(((count[0] >> 3) & (kBlockSize - 1)) == 56);  // room left for exactly the length field
    // The 8-byte count completes the block, so transform runs and the buffer ends empty.
    update(bits, 8);

    encode(digest, state, 16);
    // Cleared once the digest is taken; finalized keeps later updates from touching them.
    memset(buffer, 0, sizeof(buffer));
    memset(count, 0, sizeof(count));
    finalized = true;
    return *this;
}

std::string MD5::hexdigest() const
{
    if (!finalized)
        return std::string();
    // 33 bytes: each snprintf writes two digits and a NUL, the last NUL landing at index 32, which
    // the returned string leaves out.
    char text[33];
    for (int i = 0; i < 16; ++i)
        snprintf(text + i * 2, 3, "%02x", digest[i]);
    return std::string(text, 32);
}

std::ostream& operator<<(std::ostream& out, const MD5& md5)
{
    return out << md5.hexdigest();
}

std::string md5(const std::string& str)
{
    // Empty input still yields a digest, since finalize pads a zero-length message too.
    return MD5(str).hexdigest();
}

}  // namespace tovr_lib
