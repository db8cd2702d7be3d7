/*
 * Converts hexadecimal text to bytes and back, and writes BER units. HexToString reads digits in
 * pairs and carries the high digit in nHigh from one character to the next. ToHex and
 * ToLowerHexDigits share one encoder and differ only in their digit table and spacing. The BER
 * writers build on each other: Tlv puts BerLength's shortest length in front of the content,
 * TlvLongForm uses a four-octet BerLongLength, and the SEQUENCE builders wrap content through Tlv,
 * or work out the length octets themselves when the total size must be exact.
 */
#include "octet_examples.h"

#include <cassert>
#include <cctype>
#include <stdexcept>

namespace octet_examples {

namespace {

int DigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string ToHexWith(const void* pData, size_t nSize, const char* pszDigits, bool bSpaced)
{
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    std::string out;
    // Three characters per byte is the most the spaced form needs.
    out.reserve(nSize * 3);
    for (size_t i = 0; i < nSize; ++i) {
        if (bSpaced && i != 0) {
            out += ' ';
        }
        out += pszDigits[p[i] >> 4];
        out += pszDigits[p[i] & 0xF];
    }
    return out;
}

}  // namespace

std::string HexToString(const std::string& strHex)
{
    std::string out;
    int nHigh = -1;
    for (char c : strHex) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // Space may only fall between octets: "30 03" passes, while "3 0" throws.
            if (nHigh >= 0) {
                throw std::invalid_argument("hex example splits an octet: " + strHex);
            }
            continue;
        }
        const int v = DigitValue(c);
        if (v < 0) {
            throw std::invalid_argument("not a hex digit in example: " + strHex);
        }
        if (nHigh < 0) {
            nHigh = v;
        } else {
            // For example, '3' followed by '0' gives 0x30.
            out += static_cast<char>(nHigh << 4 | v);
            nHigh = -1;
        }
    }
    if (nHigh >= 0) {
        throw std::invalid_argument("odd number of hex digits in example: " + strHex);
    }
    return out;
}

std::string ToHex(const void* pData, size_t nSize)
{
    return ToHexWith(pData, nSize, "0123456789ABCDEF", true);
}

std::string ToLowerHexDigits(const void* pData, size_t nSize)
{
    return ToHexWith(pData, nSize, "0123456789abcdef", false);
}

std::vector<unsigned char> Of(std::initializer_list<int> values)
{
    std::vector<unsigned char> out;
    out.reserve(values.size());
    for (int v : values) {
        assert(v >= 0 && v <= 0xFF);
        out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

std::string BerLength(size_t nLength)
{
    if (nLength < 0x80) {
        return std::string(1, static_cast<char>(nLength));
    }
    std::string digits;
    // Octets are taken from the low end and each is inserted at the front, which gives big-endian
    // order: 300 (0x012C) becomes 01 2C, with 82 put in front.
    for (size_t v = nLength; v != 0; v >>= 8) {
        digits.insert(digits.begin(), static_cast<char>(v & 0xFF));
    }
    return static_cast<char>(0x80 | digits.size()) + digits;
}

std::string BerLongLength(size_t nLength, size_t nOctets)
{
    assert(nOctets >= 1 && nOctets <= sizeof(size_t));
    // At full width any value fits; the check is also skipped there because shifting by the whole
    // width of size_t is undefined.
    assert(nOctets == sizeof(size_t) || nLength >> (8 * nOctets) == 0);
    std::string out(1, static_cast<char>(0x80 | nOctets));
    // i counts down, so the most significant octet comes first: BerLongLength(5, 4) is 84 00 00 00
    // 05.
    for (size_t i = nOctets; i-- > 0;) {
        out += static_cast<char>((nLength >> (8 * i)) & 0xFF);
    }
    return out;
}

std::string Tlv(const std::string& strIdentifier, const std::string& strContent)
{
    return strIdentifier + BerLength(strContent.size()) + strContent;
}

std::string TlvLongForm(const std::string& strIdentifier, const std::string& strContent)
{
    return strIdentifier + BerLongLength(strContent.size()) + strContent;
}

std::string Sequence(std::initializer_list<std::string> members)
{
    std::string content;
    for (const std::string& member : members) {
        content += member;
    }
    return Tlv("\x30", content);
}

std::string FilledSequence(size_t nContent, char cFill)
{
    return Tlv("\x30", std::string(nContent, cFill));
}

std::string FilledSequenceOfTotalSize(size_t nTotal, char cFill)
{
    assert(nTotal >= 2);
    // A total of 129 leaves 127 content octets, which still fit the short form.
    if (nTotal - 2 < 0x80) {
        return FilledSequence(nTotal - 2, cFill);
    }
    // The fewest length octets that hold what is left for the content; the
    // long form may then be one octet longer than the shortest (still valid).
    size_t nLenOctets = 1;
    // For a total of 130, one length octet leaves 127, giving 30 81 7F and 127 fill octets. For
    // 300, 297 needs two octets, so the content is 296: 30 82 01 28.
    while (nLenOctets < sizeof(size_t) && (nTotal - 2 - nLenOctets) >> (8 * nLenOctets) != 0) {
        ++nLenOctets;
    }
    const size_t nContent = nTotal - 2 - nLenOctets;
    return "\x30" + BerLongLength(nContent, nLenOctets) + std::string(nContent, cFill);
}

}  // namespace octet_examples
