#include "packet_peek.h"

#include <csetjmp>

bool PeekQuvPacket(const char* pData, uint32_t nLen, int& nAppend, Quv::ChoiceIdEnum& choiceId)
{
    AsnBuf b;
    b.InstallData(const_cast<char*>(pData), nLen);
    AsnLen nUsed = 0;
    QuvInt version;
    QuvInt append;
    jmp_buf env;
    if (setjmp(env) != 0) {
        return false;  // the bytes end or break inside the envelope
    }
    if (quv_asn::DecodeTag(b, nUsed, env) != quv_asn::kSequenceTag) {
        return false;
    }
    quv_asn::DecodeLen(b, nUsed, env);
    version.BDec(b, nUsed, env);
    append.BDec(b, nUsed, env);
    const AsnTag tag = quv_asn::DecodeTag(b, nUsed, env);
    if (b.ReadError() || !Quv::ChoiceIdOfTag(tag, choiceId)) {
        return false;
    }
    nAppend = append;
    return true;
}
