// Shared by the quv_pkt tests, the fuzz driver and the codec benchmark:
// a reproducible source of test values for the generated fillers
// (quv_pkt_fill.h) and byte-level encode/decode helpers. Octet examples
// themselves are octet_examples.h's.
#ifndef QUV_PKT_TEST_SUPPORT_H_
#define QUV_PKT_TEST_SUPPORT_H_

#include "asn_parse.h"

#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quv_test {

// Values that stress the coding: the INTEGER boundaries where the number of
// content octets changes, OCTET STRINGs across the length-form boundaries
// (including a long one), and short lists, empty ones included.
class TestValues {
public:
    explicit TestValues(uint64_t seed) : m_random(seed) {}

    int Int()
    {
        static const int64_t kEdges[] = {
            0,      1,       -1,      127,      128,      -128,       -129,           255, 256, 32767, 32768, -32768,
            -32769, 8388607, 8388608, -8388608, -8388609, 2147483647, -2147483647 - 1};
        if (Pick(2) == 0)
            return static_cast<int>(kEdges[Pick(sizeof kEdges / sizeof kEdges[0])]);
        return static_cast<int>(static_cast<uint32_t>(m_random()));
    }

    std::string Octets()
    {
        static const std::size_t kLengths[] = {0, 1, 127, 128, 255, 256};
        std::size_t len;
        switch (Pick(8)) {
        case 0:
            len = kLengths[Pick(sizeof kLengths / sizeof kLengths[0])];
            break;
        case 1:
            len = Pick(16) == 0 ? 65536 + Pick(100) : 300 + Pick(300);
            break;
        default:
            len = Pick(24);
            break;
        }
        std::string s(len, '\0');
        for (char& c : s)
            c = static_cast<char>(m_random());
        return s;
    }

    int Count() { return Pick(4); }
    int Pick(int n) { return static_cast<int>(m_random() % static_cast<uint64_t>(n)); }
    std::size_t Pick(std::size_t n) { return static_cast<std::size_t>(m_random() % n); }

private:
    std::mt19937_64 m_random;
};

// Encodes a PDU through the framing templates; empty when encoding failed.
template <class T>
std::vector<unsigned char> Encode(T& pdu, std::size_t capacity = 1 << 20)
{
    for (;;) {
        // Not zero-filled: the encoder writes every octet it hands out.
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
        unsigned char* out = nullptr;
        std::size_t len = 0;
        if (tovr_lib::SerializeToBuffer(out, len, buffer.get(), capacity, pdu) == 0)
            return std::vector<unsigned char>(out, out + len);
        if (len <= capacity)
            return {};
        capacity = len;
    }
}

// Decodes a PDU; true when it succeeded and used exactly the bytes given.
template <class T>
bool Decode(T& pdu, const std::vector<unsigned char>& bytes)
{
    std::size_t used = 0;
    return tovr_lib::ParseFromBuffer(pdu, used, bytes.data(), bytes.size()) == 0 && used == bytes.size();
}

template <class T>
std::string PrintOf(const T& value)
{
    std::ostringstream text;
    value.Print(text);
    return text.str();
}

}  // namespace quv_test

#endif  // QUV_PKT_TEST_SUPPORT_H_
