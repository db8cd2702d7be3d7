#ifndef TOVR_LIB_MD5_H
#define TOVR_LIB_MD5_H

// MD5 message digest (RFC 1321) over data fed in pieces.
//
// Usage: MD5 ctx; ctx.update(p, n); ...; ctx.finalize(); ctx.hexdigest();
// The digest depends only on the concatenated bytes, not on how they were split.
// One object belongs to one thread at a time; it holds no shared state.

#include <cstdint>
#include <iosfwd>
#include <string>

namespace tovr_lib {

class MD5 {
public:
    // One update takes less than 4 GiB; the total length is unlimited.
    typedef uint32_t size_type;

    MD5();
    // Digests the bytes of `text` and finalizes at once.
    explicit MD5(const std::string& text);

    void update(const unsigned char* input, size_type length);
    void update(const char* input, size_type length);
    // Pads, appends the bit count and stores the digest; a second call does nothing.
    MD5& finalize();
    // 32 lower-case hex digits; empty until finalize has run.
    std::string hexdigest() const;

    friend std::ostream& operator<<(std::ostream& out, const MD5& md5);

private:
    enum { kBlockSize = 64 };

    void init();
    void transform(const uint8_t block[kBlockSize]);
    static void decode(uint32_t output[], const uint8_t input[], size_type length);
    static void encode(uint8_t output[], const uint32_t input[], size_type length);

    bool finalized;
    uint8_t buffer[kBlockSize];  // input not yet transformed, less than one block
    uint32_t count[2];           // number of input bits mod 2^64, low word first
    uint32_t state[4];           // chaining value A, B, C, D
    uint8_t digest[16];          // valid once finalized
};

// hexdigest of MD5(str).
std::string md5(const std::string& str);

}  // namespace tovr_lib

#endif  // TOVR_LIB_MD5_H
