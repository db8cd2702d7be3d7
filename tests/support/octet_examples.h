// Octet examples for the tests and benchmarks: hexadecimal text to bytes and
// back, and a small writer of BER units (identifier, definite length,
// content) for building packets, hostile ones included, readably.
//
// Bytes are kept in a std::string; FromHex and ToHex also serve the
// std::vector<unsigned char> of the codec tests.
#ifndef QUV_TESTS_SUPPORT_OCTET_EXAMPLES_H
#define QUV_TESTS_SUPPORT_OCTET_EXAMPLES_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace octet_examples {

// "30 03 02 01 05" (or "3003020105") to its bytes; white space between
// octets is ignored. Throws std::invalid_argument on any other character or
// an odd number of digits: a mistyped example must not pass silently.
std::string HexToString(const std::string& strHex);

template <class Bytes = std::string>
Bytes FromHex(const std::string& strHex)
{
    const std::string bytes = HexToString(strHex);
    return Bytes(bytes.begin(), bytes.end());
}

// "30 03 02 01 05": upper-case octets, one space between them, as the
// examples are written.
std::string ToHex(const void* pData, size_t nSize);

template <class Bytes>
std::string ToHex(const Bytes& bytes)
{
    return ToHex(bytes.data(), bytes.size());
}

// "300302": lower-case digits without spaces, as digests are printed.
std::string ToLowerHexDigits(const void* pData, size_t nSize);

template <class Bytes>
std::string ToLowerHexDigits(const Bytes& bytes)
{
    return ToLowerHexDigits(bytes.data(), bytes.size());
}

// The bytes of a list of octet values: Of({0x30, 0x00}).
std::vector<unsigned char> Of(std::initializer_list<int> values);

// A definite length in its shortest form: one octet below 128, else 0x8N
// and N octets.
std::string BerLength(size_t nLength);

// A definite length in the long form with nOctets length octets (decoders
// accept it for any value that fits).
std::string BerLongLength(size_t nLength, size_t nOctets = 4);

// Identifier, shortest length, content.
std::string Tlv(const std::string& strIdentifier, const std::string& strContent);

// Identifier, four-octet long-form length, content.
std::string TlvLongForm(const std::string& strIdentifier, const std::string& strContent);

// A SEQUENCE (0x30) of the given members, in order.
std::string Sequence(std::initializer_list<std::string> members);

// A SEQUENCE of nContent octets of cFill.
std::string FilledSequence(size_t nContent, char cFill = 'a');

// A SEQUENCE of cFill octets whose whole encoding is nTotal octets long
// (at least 2); the length takes the long form from 130 octets on.
std::string FilledSequenceOfTotalSize(size_t nTotal, char cFill = 'a');

}  // namespace octet_examples

#endif  // QUV_TESTS_SUPPORT_OCTET_EXAMPLES_H
