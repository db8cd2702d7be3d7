// A self-contained fuzz driver for builds without libFuzzer: mutates a small
// seed corpus of valid and hand-made hostile packets and feeds every mutant
// to LLVMFuzzerTestOneInput for a bounded time.
//
//   quv_pkt_fuzz [--seconds N] [--seed S]
//
// Under AddressSanitizer any single allocation above 64 MiB is an error, so a
// length taken from the input without a check cannot pass unnoticed.
#include "quv_pkt.h"
#include "quv_pkt_fill.h"
#include "quv_pkt_test_support.h"

#include "fuzz_target.h"
#include "octet_examples.h"

#include <sanitizer/asan_interface.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

extern "C" const char* __asan_default_options()
{
    return "max_allocation_size_mb=64:allocator_may_return_null=0";
}

namespace {

using Input = std::vector<unsigned char>;

std::vector<Input> SeedCorpus()
{
    std::vector<Input> corpus;
    // One valid packet of every alternative, with small values.
    for (int alternative = 0; alternative < quv_pkt_fill::kQuvAlternatives; ++alternative) {
        quv_test::TestValues values(alternative);
        QuvPacket packet;
        packet.version = 4;
        packet.body = new Quv;
        quv_pkt_fill::FillQuv(*packet.body, values, alternative);
        Input bytes = quv_test::Encode(packet);
        if (bytes.size() <= 4096)
            corpus.push_back(bytes);
    }
    // Indefinite lengths, constructed OCTET STRINGs and lengths beyond the data.
    corpus.push_back(octet_examples::Of({0x30, 0x80, 0x02, 0x01, 0x04, 0x02, 0x01, 0x00, 0xBF, 0x82, 0x2C, 0x80,
                                         0x30, 0x80, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    corpus.push_back(
        octet_examples::Of({0x30, 0x16, 0x02, 0x01, 0x04, 0x02, 0x01, 0x00, 0xBF, 0x78, 0x0E, 0x30, 0x0C, 0x24,
                            0x80, 0x04, 0x02, 0x61, 0x62, 0x24, 0x80, 0x04, 0x01, 0x63, 0x00, 0x00, 0x00, 0x00}));
    corpus.push_back(octet_examples::Of({0x30, 0x0E, 0x02, 0x01, 0x04, 0x02, 0x01, 0x00, 0xBF, 0x78, 0x06, 0x30, 0x04,
                                         0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}));
    return corpus;
}

class Mutator {
public:
    explicit Mutator(uint64_t seed) : m_random(seed) {}

    Input Mutate(const Input& seed, const std::vector<Input>& corpus)
    {
        Input data = seed;
        for (int n = 1 + Pick(4); n > 0; --n)
            MutateOnce(data, corpus);
        return data;
    }

private:
    void MutateOnce(Input& data, const std::vector<Input>& corpus)
    {
        static const unsigned char kInteresting[] = {0x00, 0x01, 0x02, 0x04, 0x24, 0x30, 0x7F, 0x80,
                                                     0x81, 0x84, 0x88, 0x89, 0xA0, 0xBF, 0xFF};
        const std::size_t at = data.empty() ? 0 : Pick(data.size());
        switch (Pick(7)) {
        case 0:
            if (!data.empty())
                data[at] ^= static_cast<unsigned char>(1u << Pick(8));
            break;
        case 1:
            if (!data.empty())
                data[at] = kInteresting[Pick(sizeof kInteresting)];
            break;
        case 2:
            data.insert(data.begin() + static_cast<long>(at), kInteresting[Pick(sizeof kInteresting)]);
            break;
        case 3:
            if (!data.empty())
                data.erase(data.begin() + static_cast<long>(at));
            break;
        case 4:
            data.resize(at);
            break;
        case 5: {  // repeat a slice, as nested or repeated structures do
            if (data.empty())
                break;
            const std::size_t len = 1 + Pick(std::min<std::size_t>(16, data.size() - at));
            Input slice(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + len));
            data.insert(data.begin() + static_cast<long>(at), slice.begin(), slice.end());
            break;
        }
        default: {  // splice in the tail of another seed
            const Input& other = corpus[Pick(corpus.size())];
            if (other.empty())
                break;
            const std::size_t from = Pick(other.size());
            data.resize(at);
            data.insert(data.end(), other.begin() + static_cast<long>(from), other.end());
            break;
        }
        }
    }

    std::size_t Pick(std::size_t n) { return static_cast<std::size_t>(m_random() % n); }
    int Pick(int n) { return static_cast<int>(m_random() % static_cast<uint64_t>(n)); }

    std::mt19937_64 m_random;
};

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 10;
    uint64_t seed = 20261214;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seed") == 0)
            seed = std::strtoull(argv[i + 1], nullptr, 10);
    }

    // Decode errors and framing complaints are expected by the thousand: keep
    // them out of the test log and report only the summary.
    std::cerr.setstate(std::ios::badbit);
    std::fflush(stdout);
    const int summaryFd = dup(STDOUT_FILENO);
    if (summaryFd < 0 || std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("quv_pkt_fuzz: cannot silence stdout");
        return 1;
    }

    const std::vector<Input> corpus = SeedCorpus();
    Mutator mutator(seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    unsigned long runs = 0;
    for (const Input& input : corpus) {
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
    while (std::chrono::steady_clock::now() < deadline) {
        for (int batch = 0; batch < 256; ++batch) {
            const Input input = mutator.Mutate(corpus[runs % corpus.size()], corpus);
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++runs;
        }
    }
    dprintf(summaryFd, "quv_pkt_fuzz: %lu inputs, seed %llu, no failure\n", runs,
            static_cast<unsigned long long>(seed));
    return 0;
}
