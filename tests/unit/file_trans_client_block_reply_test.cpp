// Decoding of what a source agent sends the destination: a block reply is
// decoded with its content left where it lies in the packet, and anything
// else is told apart without being taken for a block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_trans_client_block_reply.h"
#include "file_trans_client_config.h"
#include "md5.h"
#include "packet_encoder.h"

namespace {

// Returns an empty string when Encode gives null, so a failed encode turns into an empty packet,
// which Decode reports as BROKEN (see the Empty case), rather than a crash.
std::string PacketOf(RspWorkFileAgentGet& rsp)
{
    CPacketEncoder encoder("test", 64, 1 << 20);
    uint32_t nLen = 0;
    const char* pData = encoder.Encode(nLen, rsp, 7);
    return pData != nullptr ? std::string(pData, nLen) : std::string();
}

std::string BlockPacket(const std::string& strContent, const std::string& strMd5)
{
    RspWorkFileAgentGet rsp;
    rsp.dstWorkId = 601;
    rsp.srcWorkId = 501;
    rsp.srcFileAccessBit = 0640;
    rsp.content.ReSet(strContent.data(), strContent.size());
    rsp.md5.ReSet(strMd5.data(), strMd5.size());
    rsp.beginPosHigh = 1;
    // 0x80000000 is negative as an int, so this checks that all 32 bits of the low half survive
    // the signed field and come back unchanged.
    rsp.beginPosLow = static_cast<int>(0x80000000u);
    rsp.totalSizeHigh = 2;
    rsp.totalSizeLow = 10;
    return PacketOf(rsp);
}

// Decode must leave rsp.content pointing into strPacket's own bytes: the two address checks
// confine the whole 70000-byte content to the packet's range.
TEST(BlockReplyTest, BlockIsDecodedWithItsContentInsideThePacket)
{
    const std::string strContent(70000, 'q');
    const std::string strPacket = BlockPacket(strContent, "0123456789abcdef0123456789abcdef");
    RspWorkFileAgentGet rsp;
    Quv::ChoiceIdEnum choiceId;
    ASSERT_EQ(block_reply::Decoded::BLOCK, block_reply::Decode(strPacket.data(), strPacket.size(), rsp, choiceId));
    const char* pContent = rsp.content;
    EXPECT_GE(pContent, strPacket.data());
    EXPECT_LE(pContent + strContent.size(), strPacket.data() + strPacket.size());
    EXPECT_EQ(std::string(pContent, rsp.content.Len()), strContent);
    EXPECT_EQ(std::string(rsp.md5, rsp.md5.Len()), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(601, static_cast<int>(rsp.dstWorkId));
    EXPECT_EQ(0640, static_cast<int>(rsp.srcFileAccessBit));
    EXPECT_EQ(0x80000000u, static_cast<uint32_t>(static_cast<int>(rsp.beginPosLow)));
    EXPECT_EQ(10, static_cast<int>(rsp.totalSizeLow));
}

// One row of the parameterised test: a label, the raw bytes handed to Decode, and the result
// Decode must give. The label also names the test through the generator lambda and through PrintTo
// in failure messages.
struct NotABlockCase {
    const char* name;
    std::string bytes;
    block_reply::Decoded expected;
};

void PrintTo(const NotABlockCase& c, std::ostream* os)
{
    *os << c.name;
}

// A request rather than a reply, so Decode gives OTHER and must set choiceId to the request's
// choice id.
std::string OtherMessage()
{
    ReqWorkFileAgentGet req;
    req.getSize = 4;
    CPacketEncoder encoder("test", 64, 1024);
    uint32_t nLen = 0;
    const char* pData = encoder.Encode(nLen, req, 0);
    return std::string(pData, nLen);
}

// The envelope announces one byte more than the block reply inside holds
// (the extra byte is part of the packet, after the reply).
std::string ReplyShorterThanItsEnvelope()
{
    std::string strPacket = BlockPacket("abc", "");
    // Byte 1 holds the envelope's length only in its short form, below 0x7F. Raising it by one
    // makes the envelope claim one byte past the reply, and the appended '\0' supplies that byte.
    // For example, 0x30 becomes 0x31, so the packet is complete while the reply inside ends early.
    EXPECT_LT(static_cast<unsigned char>(strPacket[1]), 0x7Fu) << "short-form length expected";
    strPacket[1] = static_cast<char>(strPacket[1] + 1);
    return strPacket + '\0';
}

class BlockReplyNotABlockTest : public ::testing::TestWithParam<NotABlockCase> {};

TEST_P(BlockReplyNotABlockTest, IsToldApartFromABlock)
{
    const NotABlockCase& c = GetParam();
    RspWorkFileAgentGet rsp;
    Quv::ChoiceIdEnum choiceId;
    EXPECT_EQ(c.expected, block_reply::Decode(c.bytes.data(), c.bytes.size(), rsp, choiceId));
    // choiceId is checked only for OTHER; for BROKEN nothing is required of it.
    if (c.expected == block_reply::Decoded::OTHER) {
        EXPECT_EQ(Quv::reqWorkFileAgentGetCid, choiceId);
    }
}

// Truncated keeps only the first 20 bytes of a valid block and Empty has zero bytes; both must
// come back BROKEN rather than as a partial block.
INSTANTIATE_TEST_SUITE_P(Packets, BlockReplyNotABlockTest,
                         ::testing::Values(NotABlockCase{"OtherMessage", OtherMessage(), block_reply::Decoded::OTHER},
                                           NotABlockCase{"Truncated", BlockPacket("abcdef", "").substr(0, 20),
                                                         block_reply::Decoded::BROKEN},
                                           NotABlockCase{"ReplyShorterThanItsEnvelope", ReplyShorterThanItsEnvelope(),
                                                         block_reply::Decoded::BROKEN},
                                           NotABlockCase{"NotASequence", std::string("\x31\x03\x02\x01\x04", 5),
                                                         block_reply::Decoded::BROKEN},
                                           NotABlockCase{"Empty", std::string(), block_reply::Decoded::BROKEN}),
                         [](const ::testing::TestParamInfo<NotABlockCase>& row) { return row.param.name; });

// The job hashes only what the write thread will check: a block that
// carries an MD5 while checks are on.
TEST(BlockReplyTest, JobHashesABlockOnlyWhenItsMd5WillBeChecked)
{
    const std::string strContent = "the content of one block";
    CBlockDigestPool pool(0);  // Finish runs the jobs here
    struct Case {
        std::string strMd5;
        bool bCheck;
        bool bHashed;
    } cases[] = {{"0123456789abcdef0123456789abcdef", true, true},
                 {"", true, false},
                 {"0123456789abcdef0123456789abcdef", false, false}};
    // The global flag is set before each job is built. The third case shows that an MD5 with
    // checks off is not hashed.
    for (const Case& c : cases) {
        g_bEnableMd5Check = c.bCheck;
        const std::string strPacket = BlockPacket(strContent, c.strMd5);
        // The job keeps a pointer into strPacket, which lives until the end of the loop body and
        // so outlasts Finish.
        CBlockReplyJob job(strPacket.data(), static_cast<uint32_t>(strPacket.size()));
        pool.Submit(job);
        pool.Finish(job);
        ASSERT_EQ(block_reply::Decoded::BLOCK, job.Result());
        if (c.bHashed) {
            ASSERT_NE(nullptr, job.HexDigest());
            // The digest must equal the MD5 of the content alone, not of the whole packet.
            EXPECT_EQ(tovr_lib::md5(strContent), job.HexDigest());
        } else {
            EXPECT_EQ(nullptr, job.HexDigest());
        }
    }
    // Puts the global flag back to true so that tests run after this one see checks on.
    g_bEnableMd5Check = true;
}

}  // namespace
