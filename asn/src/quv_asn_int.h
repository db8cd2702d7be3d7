// INTEGER member of the message classes: the runtime's AsnInt, starting at 0
// (the runtime leaves it undefined) and refusing an INTEGER without content
// octets (the runtime reads one octet past it).
#ifndef QUV_ASN_INT_H_
#define QUV_ASN_INT_H_

#include "quv_asn_codec.h"

class QuvInt : public AsnInt {
public:
    using AsnInt::value;

    QuvInt() : AsnInt(0) {}
    QuvInt(AsnIntType v) : AsnInt(v) {}
    QuvInt(const QuvInt&) = default;
    QuvInt& operator=(const QuvInt&) = default;
    QuvInt& operator=(AsnIntType v)
    {
        value = v;
        return *this;
    }

    AsnType* Clone() const override;

    // Two's complement in the fewest octets that hold the value with its sign.
    QUV_ASN_HOT AsnLen BEncContent(AsnBuf& b)
    {
        const AsnLen len = value >= -128 && value <= 127           ? 1
                           : value >= -32768 && value <= 32767     ? 2
                           : value >= -8388608 && value <= 8388607 ? 3
                                                                   : 4;
        AsnUIntType bits = static_cast<AsnUIntType>(value);
        for (AsnLen i = 0; i < len; ++i, bits >>= 8)
            b.PutByteRvs(static_cast<unsigned char>(bits & 0xFF));
        return len;
    }

    // 1 to 4 content octets that are there are read here; the runtime reports
    // the rest (too long, past the end), and no content octets at all fail
    // without a text of their own.
    QUV_ASN_HOT void BDecContent(AsnBuf& b, AsnTag tagId, AsnLen elmtLen, AsnLen& bytesDecoded, ENV_TYPE env)
    {
        if (elmtLen >= 1 && elmtLen <= 4 && quv_asn::BytesLeft(b) >= elmtLen) {
            const unsigned char* octets = quv_asn::ReadPosition(b);
            AsnUIntType bits = octets[0] & 0x80 ? ~AsnUIntType(0) : 0;
            for (AsnLen i = 0; i < elmtLen; ++i)
                bits = (bits << 8) | octets[i];
            value = static_cast<AsnIntType>(bits);
            quv_asn::SkipRead(b, elmtLen);
            bytesDecoded += elmtLen;
            return;
        }
        if (elmtLen == 0)
            quv_asn::AbortDecode(env, -1, nullptr);
        AsnInt::BDecContent(b, tagId, elmtLen, bytesDecoded, env);
    }

    AsnLen BEnc(AsnBuf& b) override;
    void BDec(AsnBuf& b, AsnLen& bytesDecoded, ENV_TYPE env) override;
    int BEncPdu(AsnBuf& b, AsnLen& bytesEncoded) { return quv_asn::EncodePdu(*this, b, bytesEncoded); }
    int BDecPdu(AsnBuf& b, AsnLen& bytesDecoded) { return quv_asn::DecodePdu(*this, b, bytesDecoded); }
    void Print(std::ostream& os) const override;
};

#endif  // QUV_ASN_INT_H_
