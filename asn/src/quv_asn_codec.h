// Codec primitives shared by the generated message classes.
//
// The snacc runtime supplies the buffer, tag and length decoding and the
// abort-by-longjmp convention; this file adds what the runtime gets wrong or
// keeps process-wide: a length encoder with the right switch points, checks of
// declared lengths against the bytes really left, the PDU entry points, and a
// print indentation of each thread's own.
#ifndef QUV_ASN_CODEC_H_
#define QUV_ASN_CODEC_H_

#include <asn-incl.h>

#include <cstddef>
#include <ostream>

// The few helpers that run for every member of every message are always
// inlined into the generated coders.
#define QUV_ASN_HOT inline __attribute__((always_inline))

namespace quv_asn {

// Identifiers as the runtime's BDecTag returns them (first octet in the top byte).
constexpr AsnTag kIntegerTag = 0x02000000u;
constexpr AsnTag kOctetStringTag = 0x04000000u;
constexpr AsnTag kConsOctetStringTag = 0x24000000u;
constexpr AsnTag kSequenceTag = 0x30000000u;
constexpr AsnTag kEocTag = 0;

// Definite length in the fewest octets: short form below 128, else 0x80+k
// followed by k octets (0x84 from 16,777,216 up). Returns the octets written.
QUV_ASN_HOT AsnLen EncodeDefLen(AsnBuf& b, AsnLen len)
{
    if (len < 128) {
        b.PutByteRvs(static_cast<unsigned char>(len));
        return 1;
    }
    AsnLen octets = 0;
    for (AsnLen rest = len; rest != 0; rest >>= 8) {
        b.PutByteRvs(static_cast<unsigned char>(rest & 0xFF));
        ++octets;
    }
    b.PutByteRvs(static_cast<unsigned char>(0x80 | octets));
    return octets + 1;
}

namespace detail {
// AsnBuf keeps its positions protected and offers no way to ask how much is
// left or to fail an encode from outside; a pointer to member formed through a
// derived class reaches them without touching the runtime.
struct BufferAccess : AsnBuf {
    static constexpr char* AsnBuf::*kReadLoc = &BufferAccess::readLoc;
    static constexpr char* AsnBuf::*kDataEnd = &BufferAccess::dataEnd;
    static constexpr bool AsnBuf::*kWriteError = &BufferAccess::writeError;
};
}  // namespace detail

// Octets between the read position and the end of the data.
QUV_ASN_HOT std::size_t BytesLeft(AsnBuf& b)
{
    const char* readLoc = b.*detail::BufferAccess::kReadLoc;
    const char* dataEnd = b.*detail::BufferAccess::kDataEnd;
    return readLoc < dataEnd ? static_cast<std::size_t>(dataEnd - readLoc) : 0;
}

// Where the next octet is read; valid for BytesLeft(b) octets.
QUV_ASN_HOT const unsigned char* ReadPosition(AsnBuf& b)
{
    return reinterpret_cast<const unsigned char*>(b.*detail::BufferAccess::kReadLoc);
}

QUV_ASN_HOT void SkipRead(AsnBuf& b, std::size_t octets)
{
    b.*detail::BufferAccess::kReadLoc += octets;
}

// Identifier and length decoding: the one-octet forms that make up nearly
// every packet are read here; everything else (multi-octet tags, long-form
// lengths, the end of the data) goes to the runtime's BDecTag and BDecLen,
// which also write the error texts.
QUV_ASN_HOT AsnTag DecodeTag(AsnBuf& b, AsnLen& bytesDecoded, ENV_TYPE env)
{
    if (BytesLeft(b) > 0) {
        const unsigned char first = *ReadPosition(b);
        if ((first & 0x1F) != 0x1F) {
            SkipRead(b, 1);
            ++bytesDecoded;
            return static_cast<AsnTag>(first) << 24;
        }
    }
    return BDecTag(b, bytesDecoded, env);
}

QUV_ASN_HOT AsnLen DecodeLen(AsnBuf& b, AsnLen& bytesDecoded, ENV_TYPE env)
{
    if (BytesLeft(b) > 0) {
        const unsigned char first = *ReadPosition(b);
        if (first < 0x80) {
            SkipRead(b, 1);
            ++bytesDecoded;
            return first;
        }
    }
    return BDecLen(b, bytesDecoded, env);
}

// Makes the encode in progress fail (BEncPdu returns 0) without writing.
void MarkEncodeFailed(AsnBuf& b);

// Writes `text` (when not null) and a line end to the error stream, then ends
// the decode in progress by jumping back to the BDecPdu that started it.
[[noreturn]] void AbortDecode(ENV_TYPE env, int code, const char* text);

// Second octet of an end-of-contents inside a list or constructed string:
// anything but 0, or no octet at all, is only worth a warning.
void DecodeSecondEocOctet(AsnBuf& b, AsnLen& bytesDecoded);

// Decoding memory. Every allocation a decode makes (pointer members, CHOICE
// alternatives, list elements with their links, string contents) is charged
// against a budget proportional to the PDU's size, so that no shape of input
// (a list of millions of two-octet elements, say) makes a decode cost more
// than a small multiple of its size: past the budget the decode fails.
constexpr std::size_t kDecodeBytesPerOctet = 4;
constexpr std::size_t kDecodeBytesFloor = 1u << 20;
// What the heap spends on one block besides its bytes.
constexpr std::size_t kAllocationOverhead = 16;
constexpr std::size_t AllocationCost(std::size_t bytes)
{
    return bytes + kAllocationOverhead;
}
// Charges the decode in progress on this thread; past its budget the decode
// ends like any failed check. No charge applies outside a decode.
void ChargeDecode(ENV_TYPE env, std::size_t bytes);

// The PDU entry points of every class: the virtual BEnc/BDec plus the
// success rules (1 ok, 0 failed); nothing thrown inside a decode escapes.
int EncodePdu(AsnType& value, AsnBuf& b, AsnLen& bytesEncoded);
int DecodePdu(AsnType& value, AsnBuf& b, AsnLen& bytesDecoded);

// Print indentation. Each thread has its own level, so prints running on
// several threads at once never shift each other's lines.
constexpr unsigned short kIndentStep = 4;
void IndentMore();
void IndentLess();
void WriteIndent(std::ostream& os);

}  // namespace quv_asn

#endif  // QUV_ASN_CODEC_H_
