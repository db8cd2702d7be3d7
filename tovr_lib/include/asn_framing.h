#ifndef TOVR_LIB_ASN_FRAMING_H
#define TOVR_LIB_ASN_FRAMING_H

#include <cassert>
#include <cstdint>
#include <cstring>

namespace tovr_lib {

// A framing test: 0 need more bytes, -1 bad stream, otherwise the length of
// the complete packet at the start of `data`.
typedef int (*TovrNetPacketCompleteFun)(const void* data, unsigned int data_len);

// Largest wire unit (identifier, length octets and content): 128 MiB.
const unsigned int TOVR_MAX_ASN_PACKET_SIZE = 134217728u;

// Framing of back-to-back BER SEQUENCEs (0x30, definite length).
int asn_packet_complete(const void* data, unsigned int data_len);

// Prints "pkt_len > MAX_LEN" and returns -1 (kept out of line: cold path).
int RejectOversizeAsnPacket();

// The framing rules of asn_packet_complete, inline so that cutting a read
// full of small packets costs a few instructions per packet.
inline int AsnPacketCompleteInline(const unsigned char* p, unsigned int data_len)
{
    const unsigned char kSequenceTag = 0x30;
    if (data_len == 0) {
        return 0;
    }
    if (p[0] != kSequenceTag) {
        return -1;
    }
    if (data_len < 4) {
        return 0;
    }
    uint64_t nHeaderLen;
    uint64_t nContentLen;
    if (p[1] < 0x80) {
        nHeaderLen = 2;
        nContentLen = p[1];
    } else {
        const unsigned int nLengthOctets = p[1] & 0x7F;
        if (nLengthOctets == 0) {
            // Indefinite form: no length to delimit by, and no encoder of
            // the system writes it.
            return -1;
        }
        if (nLengthOctets > 4) {
            return RejectOversizeAsnPacket();
        }
        nHeaderLen = 2 + nLengthOctets;
        if (data_len < nHeaderLen) {
            return 0;
        }
        nContentLen = 0;
        for (unsigned int i = 0; i < nLengthOctets; ++i) {
            nContentLen = (nContentLen << 8) | p[2 + i];
        }
    }
    // 64-bit sum: a 4-octet length near 2^32 must not wrap into a small size.
    const uint64_t nPacketLen = nHeaderLen + nContentLen;
    if (nPacketLen > TOVR_MAX_ASN_PACKET_SIZE) {
        return RejectOversizeAsnPacket();
    }
    if (data_len < nPacketLen) {
        return 0;
    }
    if (data_len > nPacketLen && p[nPacketLen] != kSequenceTag) {
        return -1;
    }
    return static_cast<int>(nPacketLen);
}

// The whole length (header and content) that the BER header at p announces,
// or 0 while the header is not complete yet (or is no definite-length
// SEQUENCE header; the framing test reports those).
inline uint64_t AsnAnnouncedPacketLength(const unsigned char* p, unsigned int data_len)
{
    if (data_len < 2 || p[0] != 0x30) {
        return 0;
    }
    if (p[1] < 0x80) {
        return 2u + p[1];
    }
    const unsigned int nLengthOctets = p[1] & 0x7F;
    if (nLengthOctets == 0 || nLengthOctets > 4 || data_len < 2 + nLengthOctets) {
        return 0;
    }
    uint64_t nContentLen = 0;
    for (unsigned int i = 0; i < nLengthOctets; ++i) {
        nContentLen = (nContentLen << 8) | p[2 + i];
    }
    return 2u + nLengthOctets + nContentLen;
}

// Outcome of cutting the packets at the start of a receive buffer.
struct AsnCutResult {
    unsigned int nPackets;  // complete packets handed out
    unsigned int nRemain;   // bytes left at the buffer's start afterwards
    int nLastAnswer;        // framing answer for the remainder: 0 or -1
};

// Hands every complete packet at the start of pBuf[0, nDataLen) to
// onPacket(const char*, unsigned int), then moves what is left to the start
// of the buffer with a single memmove:
//
//   before: |pkt|pkt|pkt|partial..|
//   after:  |partial..|
//
// One move per read rather than one per packet keeps a read full of small
// packets linear in its size. Without a framing test all data is one packet.
// On a bad stream (-1) the packets before the bad one have been handed out.
template <class OnPacket>
AsnCutResult CutAsnPackets(char* pBuf, unsigned int nDataLen, TovrNetPacketCompleteFun pFun, OnPacket&& onPacket)
{
    const unsigned char* const pBytes = reinterpret_cast<const unsigned char*>(pBuf);
    AsnCutResult result = {0, 0, 0};
    unsigned int nOffset = 0;
    while (nOffset < nDataLen) {
        const unsigned int nLeft = nDataLen - nOffset;
        int nAnswer;
        if (pFun == asn_packet_complete) {
            nAnswer = AsnPacketCompleteInline(pBytes + nOffset, nLeft);
        } else {
            nAnswer = pFun ? pFun(pBuf + nOffset, nLeft) : static_cast<int>(nLeft);
        }
        if (nAnswer <= 0) {
            result.nLastAnswer = nAnswer;
            break;
        }
        assert(static_cast<unsigned int>(nAnswer) <= nLeft);
        const unsigned int nLen = static_cast<unsigned int>(nAnswer);
        const unsigned char nLengthOctet = pBytes[nOffset + 1];
        onPacket(static_cast<const char*>(pBuf + nOffset), nLen);
        ++result.nPackets;
        nOffset += nLen;

        // Runs of packets with the same short-form header are common (a read
        // full of one kind of small packet). Each such packet is nLen long,
        // so the next position needs no load of a length octet: the loop is
        // not bound by load latency. The checks are those of the framing
        // test: a whole packet followed by 0x30 (so at least 4 octets left).
        if (pFun == asn_packet_complete && nLengthOctet < 0x80 && nLen >= 3) {
            while (static_cast<uint64_t>(nOffset) + nLen < nDataLen && pBytes[nOffset] == 0x30 &&
                   pBytes[nOffset + 1] == nLengthOctet && pBytes[nOffset + nLen] == 0x30) {
                onPacket(static_cast<const char*>(pBuf + nOffset), nLen);
                ++result.nPackets;
                nOffset += nLen;
            }
        }
    }
    result.nRemain = nDataLen - nOffset;
    if (nOffset > 0 && result.nRemain > 0) {
        memmove(pBuf, pBuf + nOffset, result.nRemain);
    }
    return result;
}

}  // namespace tovr_lib

#endif  // TOVR_LIB_ASN_FRAMING_H
