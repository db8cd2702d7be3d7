// Decoding of a packet from a source agent. A block reply
// (RspWorkFileAgentGet) is decoded with its content as a view into the
// packet: a received block costs no allocation and no copy of its content,
// which stays where the engine queued it until the block is handled.
//
// CBlockReplyJob does that decoding, and the MD5 of a block that carries one
// to check, on a digest pool's thread while the write thread handles the
// blocks before it.
//
// Decode: stateless, any thread. A job: see CBlockDigestJob.
#ifndef QUV_FILE_TRANS_CLIENT_BLOCK_REPLY_H
#define QUV_FILE_TRANS_CLIENT_BLOCK_REPLY_H

#include <cstdint>

#include "block_digest_pool.h"
#include "quv_pkt.h"

namespace block_reply {

enum class Decoded {
    BLOCK,   // rsp holds the reply; its content is valid while the packet is
    OTHER,   // a packet of another kind: choiceId says which
    BROKEN,  // not a packet this side can decode
};

// Decodes nLen bytes at pData. rsp's content refers into pData.
Decoded Decode(const char* pData, uint32_t nLen, RspWorkFileAgentGet& rsp, Quv::ChoiceIdEnum& choiceId);

}  // namespace block_reply

// One received packet: decoded, and the block's content hashed when MD5
// checks are on and the source sent an MD5 (Run, on the pool); or only
// decoded (DecodeHere, on the owner, who hashes a block only once it takes
// it). The packet stays the caller's and must outlive the job.
class CBlockReplyJob : public CBlockDigestJob {
public:
    CBlockReplyJob(const char* pData, uint32_t nLen) : m_pData(pData), m_nLen(nLen) {}

    void DecodeHere();

    // After the pool's Finish, or DecodeHere:
    block_reply::Decoded Result() const { return m_result; }
    Quv::ChoiceIdEnum ChoiceId() const { return m_choiceId; }
    const RspWorkFileAgentGet& Reply() const { return m_rsp; }
    // The content's MD5, or null when it was not computed.
    const char* HexDigest() const { return m_bHashed ? m_szHex : nullptr; }

protected:
    void Run() override;

private:
    const char* const m_pData;
    const uint32_t m_nLen;
    block_reply::Decoded m_result = block_reply::Decoded::BROKEN;
    Quv::ChoiceIdEnum m_choiceId = Quv::ChoiceIdEnum();
    RspWorkFileAgentGet m_rsp;
    char m_szHex[33] = {};
    bool m_bHashed = false;
};

#endif
