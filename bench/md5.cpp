// Throughput of tovr_lib::MD5 against OpenSSL's MD5 over the same buffers in one run.
// Usage: bench_md5 [megabytes per round, default 256]

#include <openssl/md5.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "md5.h"
#include "octet_examples.h"

// MD5() of libcrypto is deprecated in OpenSSL 3 but still the plainest reference.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

const size_t kChunkBytes = 1 << 20;  // the source side reads files in 1 MiB pieces

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Streams `rounds` passes over the buffer and returns MB/s; the digest goes to `hex`.
double RunTovr(const std::vector<unsigned char>& data, int rounds, std::string& hex)
{
    const auto start = std::chrono::steady_clock::now();
    tovr_lib::MD5 context;
    for (int r = 0; r < rounds; ++r)
        for (size_t offset = 0; offset < data.size(); offset += kChunkBytes)
            context.update(&data[offset], static_cast<tovr_lib::MD5::size_type>(kChunkBytes));
    hex = context.finalize().hexdigest();
    return static_cast<double>(data.size()) * rounds / 1e6 / SecondsSince(start);
}

double RunOpenSsl(const std::vector<unsigned char>& data, int rounds, std::string& hex)
{
    const auto start = std::chrono::steady_clock::now();
    MD5_CTX context;
    MD5_Init(&context);
    for (int r = 0; r < rounds; ++r)
        for (size_t offset = 0; offset < data.size(); offset += kChunkBytes)
            MD5_Update(&context, &data[offset], kChunkBytes);
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5_Final(digest, &context);
    hex = octet_examples::ToLowerHexDigits(digest, MD5_DIGEST_LENGTH);
    return static_cast<double>(data.size()) * rounds / 1e6 / SecondsSince(start);
}

}  // namespace

int main(int argc, char** argv)
{
    const long megabytes = argc > 1 ? atol(argv[1]) : 256;
    if (megabytes <= 0) {
        fprintf(stderr, "usage: %s [megabytes per round]\n", argv[0]);
        return 2;
    }
    std::vector<unsigned char> data(static_cast<size_t>(megabytes) * kChunkBytes);
    unsigned int seed = 12345;
    for (unsigned char& byte : data) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<unsigned char>(seed >> 16);
    }

    // Interleaved rounds so both see the same cache and frequency conditions; best of five.
    double best_tovr = 0, best_openssl = 0;
    std::string hex_tovr, hex_openssl;
    for (int round = 0; round < 5; ++round) {
        best_tovr = std::max(best_tovr, RunTovr(data, 1, hex_tovr));
        best_openssl = std::max(best_openssl, RunOpenSsl(data, 1, hex_openssl));
    }
    if (hex_tovr != hex_openssl) {
        fprintf(stderr, "digest mismatch: tovr_lib %s, OpenSSL %s\n", hex_tovr.c_str(), hex_openssl.c_str());
        return 1;
    }
    printf("buffer: %ld MiB, digest %s\n", megabytes, hex_tovr.c_str());
    printf("tovr_lib::MD5  %8.1f MB/s\n", best_tovr);
    printf("OpenSSL MD5    %8.1f MB/s\n", best_openssl);
    printf("ratio          %8.3f (target >= 0.8)\n", best_tovr / best_openssl);
    return 0;
}
