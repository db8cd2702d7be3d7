/*
 * Codes a whole INTEGER as a one-octet tag 0x02 and a length around QuvInt's inline content coder.
 */
#include "quv_asn_int.h"

AsnType* QuvInt::Clone() const
{
    return new QuvInt;
}

AsnLen QuvInt::BEnc(AsnBuf& b)
{
    AsnLen len = BEncContent(b);
    // The content is 1 to 4 octets, so the one-octet short-form length always fits.
    b.PutByteRvs(static_cast<unsigned char>(len));
    b.PutByteRvs(0x02);
    return len + 2;
}

void QuvInt::BDec(AsnBuf& b, AsnLen& bytesDecoded, ENV_TYPE env)
{
    if (quv_asn::DecodeTag(b, bytesDecoded, env) != quv_asn::kIntegerTag)
        quv_asn::AbortDecode(env, -2, "AsnInt::BDec: ERROR tag on INTEGER is wrong.");
    AsnLen len = quv_asn::DecodeLen(b, bytesDecoded, env);
    BDecContent(b, quv_asn::kIntegerTag, len, bytesDecoded, env);
}

void QuvInt::Print(std::ostream& os) const
{
    os << value;
}
