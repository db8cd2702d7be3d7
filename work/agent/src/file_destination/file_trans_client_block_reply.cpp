// Decoding of a block reply with its content as a view into the packet.
#include "file_trans_client_block_reply.h"

#include "asn_parse.h"
#include "file_trans_client_config.h"
#include "packet_peek.h"

namespace block_reply {

namespace {

// The envelope QuvPacket around a RspWorkFileAgentGet, decoded straight into
// the caller's reply instead of a Quv body of its own, with the same checks
// of tags and lengths as the full decode.
class CBlockReplyPacket : public AsnType {
public:
    // Keeps only a reference: the reply passed in must outlive this object, and decoding fills it
    // in place.
    explicit CBlockReplyPacket(RspWorkFileAgentGet& rsp) : m_rsp(rsp) {}

    int BDecPdu(AsnBuf& b, AsnLen& bytesDecoded) { return quv_asn::DecodePdu(*this, b, bytesDecoded); }

    void BDec(AsnBuf& b, AsnLen& bytesDecoded, ENV_TYPE env) override
    {
        // The outer tag and length go into bytesDecoded. Everything after them is counted in nUsed
        // so it can be checked against nPacketLen.
        if (quv_asn::DecodeTag(b, bytesDecoded, env) != quv_asn::kSequenceTag) {
            quv_asn::AbortDecode(env, -1, "CBlockReplyPacket: ERROR - wrong tag");
        }
        const AsnLen nPacketLen = quv_asn::DecodeLen(b, bytesDecoded, env);
        AsnLen nUsed = 0;
        QuvInt version;
        QuvInt append;
        version.BDec(b, nUsed, env);
        append.BDec(b, nUsed, env);
        Quv::ChoiceIdEnum choiceId;
        // A tag that maps to no choice, or to any choice other than a block reply, aborts with -2.
        if (!Quv::ChoiceIdOfTag(quv_asn::DecodeTag(b, nUsed, env), choiceId) ||
            choiceId != Quv::rspWorkFileAgentGetCid) {
            quv_asn::AbortDecode(env, -2, "CBlockReplyPacket: ERROR - not a block reply");
        }
        const AsnLen nBodyLen = quv_asn::DecodeLen(b, nUsed, env);
        AsnLen nBodyUsed = 0;
        m_rsp.BDec(b, nBodyUsed, env);
        nUsed += nBodyUsed;
        bytesDecoded += nUsed;
        // Both lengths must match exactly. A body that decodes shorter or longer than its own
        // length, or a packet with extra fields, aborts with -3.
        if (nBodyUsed != nBodyLen || nUsed != nPacketLen) {
            quv_asn::AbortDecode(env, -3, "CBlockReplyPacket: ERROR - Length discrepancy on sequence.");
        }
    }

private:
    RspWorkFileAgentGet& m_rsp;
};

}  // namespace

Decoded Decode(const char* pData, uint32_t nLen, RspWorkFileAgentGet& rsp, Quv::ChoiceIdEnum& choiceId)
{
    int nAppend = 0;
    // The peek reads only the envelope, so a packet of another kind returns OTHER with its
    // choiceId and no full decode.
    if (!PeekQuvPacket(pData, nLen, nAppend, choiceId)) {
        return Decoded::BROKEN;
    }
    if (choiceId != Quv::rspWorkFileAgentGetCid) {
        return Decoded::OTHER;
    }
    // Set before decoding so content points into pData rather than copying it. pData must stay
    // valid while rsp's content is used.
    rsp.content.DecodeAsView(true);
    CBlockReplyPacket packet(rsp);
    size_t nUsed = 0;
    return tovr_lib::ParseFromBuffer(packet, nUsed, pData, nLen) == 0 ? Decoded::BLOCK : Decoded::BROKEN;
}

}  // namespace block_reply

void CBlockReplyJob::DecodeHere()
{
    m_result = block_reply::Decode(m_pData, m_nLen, m_rsp, m_choiceId);
    // Cleared so that HexDigest returns null after a decode on the owner.
    m_bHashed = false;
}

void CBlockReplyJob::Run()
{
    DecodeHere();
    // Hashing is skipped for anything but a block, when MD5 checks are off, or when the reply's
    // md5 is empty.
    if (m_result != block_reply::Decoded::BLOCK || !g_bEnableMd5Check || m_rsp.md5.Len() == 0) {
        return;
    }
    Md5HexOf(m_rsp.content, static_cast<uint32_t>(m_rsp.content.Len()), m_szHex);
    m_bHashed = true;
}
