// CPacketEncoder: a packet that does not fit grows the buffer (to at least
// the owner's minimum) and decodes back whole; Reset gives the memory back.
#include <string>

#include <gtest/gtest.h>

#include "asn_parse.h"
#include "packet_encoder.h"

namespace {

TEST(PacketEncoderTest, GrowsForALargePacketAndDecodesBack)
{
    CPacketEncoder encoder("CTest", 10, 4096);
    RspWorkFileAgentGet rsp;
    const std::string content(3000, 'c');
    rsp.content.ReSet(content.data(), content.size());
    rsp.srcWorkId = 42;

    uint32_t nLen = 0;
    const char* pData = encoder.Encode(nLen, rsp, 77);
    ASSERT_NE(nullptr, pData);
    EXPECT_EQ(4096u, encoder.BufferSize());

    QuvPacket packet;
    size_t nUsed = 0;
    ASSERT_EQ(0, tovr_lib::ParseFromBuffer(packet, nUsed, pData, nLen));
    EXPECT_EQ(nLen, nUsed);
    EXPECT_EQ(4, static_cast<int>(packet.version));
    EXPECT_EQ(77, static_cast<int>(packet.append));
    ASSERT_EQ(Quv::rspWorkFileAgentGetCid, packet.body->choiceId);
    EXPECT_EQ(42, static_cast<int>(packet.body->rspWorkFileAgentGet->srcWorkId));
    EXPECT_EQ(content, OctsToString(packet.body->rspWorkFileAgentGet->content));

    encoder.Reset();
    EXPECT_EQ(10u, encoder.BufferSize());
}

}  // namespace
