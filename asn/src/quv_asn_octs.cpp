/*
 * Stores an OCTET STRING either as an owned copy followed by a zero octet or as a view of octets
 * elsewhere, with m_bView telling Clear whether to free them. BDec reads the tag and length and
 * hands them to BDecContent. For a primitive value it checks the length against the octets left,
 * then copies or views it. For a constructed value it walks GatherSegments, which recurses into
 * nested segments and appends each with AppendSegment into storage that doubles as needed. Copies
 * are charged to the decode budget.
 */
#include "quv_asn_octs.h"

#include <cstring>
#include <string>

namespace {

// Real encoders nest constructed segments one or two levels deep; a limit
// keeps hostile input from running the decoder out of stack.
constexpr int kMaxSegmentDepth = 32;

// Reads `len` octets known to be there and returns where they start.
const char* TakeOctets(AsnBuf& b, std::size_t len)
{
    // Every caller has checked len against BytesLeft, so the count GetSeg leaves in got is not
    // looked at.
    std::size_t got = len;
    return b.GetSeg(&got);
}

}  // namespace

QuvOcts::~QuvOcts()
{
    Clear();
}

QuvOcts& QuvOcts::operator=(const char* text)
{
    Assign(text, text != nullptr ? std::strlen(text) : 0);
    return *this;
}

void QuvOcts::Clear()
{
    if (!m_bView)
        delete[] octs;
    octs = nullptr;
    octetLen = 0;
    m_bView = false;
}

void QuvOcts::Assign(const char* data, std::size_t len)
{
    // The copy is made before Clear, so data may lie in this value's own octets, as in Set(octs,
    // octetLen), and a failed new keeps the old value.
    char* copy = new char[len + 1];
    if (len > 0)
        std::memcpy(copy, data, len);
    copy[len] = '\0';
    Clear();
    octs = copy;
    octetLen = len;
}

void QuvOcts::SetView(const char* data, std::size_t len)
{
    Clear();
    octs = const_cast<char*>(data);
    octetLen = len;
    m_bView = true;
}

AsnType* QuvOcts::Clone() const
{
    return new QuvOcts;
}

AsnLen QuvOcts::BEnc(AsnBuf& b)
{
    AsnLen len = BEncContent(b);
    // Written backwards: content, then its length, then tag 0x04. For 200 octets EncodeDefLen
    // writes 0xC8 then 0x81 and returns 2, so BEnc returns 203.
    len += quv_asn::EncodeDefLen(b, len);
    b.PutByteRvs(0x04);
    return len + 1;
}

void QuvOcts::BDec(AsnBuf& b, AsnLen& bytesDecoded, ENV_TYPE env)
{
    AsnTag tag = quv_asn::DecodeTag(b, bytesDecoded, env);
    if (tag != quv_asn::kOctetStringTag && tag != quv_asn::kConsOctetStringTag)
        quv_asn::AbortDecode(env, -3, "AsnOcts::BDec: ERROR tag on OCTET STRING is wrong.");
    AsnLen len = quv_asn::DecodeLen(b, bytesDecoded, env);
    BDecContent(b, tag, len, bytesDecoded, env);
}

void QuvOcts::BDecContent(AsnBuf& b, AsnTag tagId, AsnLen elmtLen, AsnLen& bytesDecoded, ENV_TYPE env)
{
    Clear();
    if (tagId != quv_asn::kConsOctetStringTag) {
        if (elmtLen > quv_asn::BytesLeft(b))
            quv_asn::AbortDecode(env, -4, "BDecOctetString: ERROR - decoded past end of data");
        if (m_bDecodeAsView) {
            SetView(TakeOctets(b, elmtLen), elmtLen);
            bytesDecoded += elmtLen;
            return;
        }
        // The +1 pays for the zero octet Assign adds.
        quv_asn::ChargeDecode(env, quv_asn::AllocationCost(elmtLen + 1));
        Assign(TakeOctets(b, elmtLen), elmtLen);
        bytesDecoded += elmtLen;
        return;
    }
    std::size_t capacity = 0;
    GatherSegments(b, elmtLen, bytesDecoded, env, capacity, 1);
    // The gathered size is known only at the end, so the final capacity is charged afterwards. A
    // value with no segments leaves octs null, and the Assign below gives it a lone zero octet.
    quv_asn::ChargeDecode(env, quv_asn::AllocationCost(capacity));
    if (octs == nullptr)
        Assign("", 0);
}

void QuvOcts::GatherSegments(AsnBuf& b, AsnLen elmtLen, AsnLen& bytesDecoded, ENV_TYPE env, std::size_t& capacity,
                             int depth)
{
    if (depth > kMaxSegmentDepth)
        quv_asn::AbortDecode(env, -5, "BDecConsOctetString: ERROR - segments nested too deeply");
    AsnLen used = 0;
    // used counts each segment's tag and length octets too, so a definite length ends after
    // exactly its declared octets; an indefinite one ends at an EOC.
    while (elmtLen == INDEFINITE_LEN || used < elmtLen) {
        AsnTag tag = quv_asn::DecodeTag(b, used, env);
        // An EOC inside a definite length is no end: its length is read, and it then fails as a
        // tag that is not an OCTET STRING.
        if (tag == quv_asn::kEocTag && elmtLen == INDEFINITE_LEN) {
            quv_asn::DecodeSecondEocOctet(b, used);
            break;
        }
        AsnLen segLen = quv_asn::DecodeLen(b, used, env);
        if (tag == quv_asn::kOctetStringTag) {
            if (segLen > quv_asn::BytesLeft(b))
                quv_asn::AbortDecode(env, -6, "BDecConsOctetString: ERROR - attempt to decode past end of data");
            AppendSegment(TakeOctets(b, segLen), segLen, capacity);
            used += segLen;
        } else if (tag == quv_asn::kConsOctetStringTag) {
            GatherSegments(b, segLen, used, env, capacity, depth + 1);
        } else {
            quv_asn::AbortDecode(
                env, -7, "BDecConsOctetString: ERROR - decoded non-OCTET STRING tag inside a constructed OCTET STRING");
        }
    }
    bytesDecoded += used;
}

void QuvOcts::AppendSegment(const char* data, std::size_t len, std::size_t& capacity)
{
    // The storage grows geometrically, so many small segments cost linear time.
    const std::size_t needed = octetLen + len + 1;
    if (needed > capacity || octs == nullptr) {
        // Doubles the capacity, or takes exactly what is needed. A first 5-octet segment gets 6
        // bytes; a later 3-octet one needs 9, so the storage grows to 12.
        std::size_t grown = capacity * 2 > needed ? capacity * 2 : needed;
        char* bigger = new char[grown];
        if (octetLen > 0)
            std::memcpy(bigger, octs, octetLen);
        // Clear at the start of BDecContent ended any view, so octs here is owned or null.
        delete[] octs;
        octs = bigger;
        capacity = grown;
    }
    if (len > 0)
        std::memcpy(octs + octetLen, data, len);
    octetLen += len;
    octs[octetLen] = '\0';
}

void QuvOcts::Print(std::ostream& os) const
{
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(octetLen * 3 + 16);
    text += '\'';
    for (std::size_t i = 0; i < octetLen; ++i) {
        const unsigned char c = static_cast<unsigned char>(octs[i]);
        text += kHex[c >> 4];
        text += kHex[c & 0x0F];
    }
    text += "'H  -- \"";
    for (std::size_t i = 0; i < octetLen; ++i) {
        const unsigned char c = static_cast<unsigned char>(octs[i]);
        // ASCII classes, whatever locale the process runs in.
        if (c == ' ' || (c >= '\t' && c <= '\r'))
            text += ' ';
        else if (c > ' ' && c < 0x7F)
            text += static_cast<char>(c);
        else
            text += '.';
    }
    text += "\" --";
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
}
