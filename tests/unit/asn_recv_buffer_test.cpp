// A connection's receive buffer: what arrived stays at the front through
// doubling, the free space follows it, and a fresh or cleared buffer is empty.
#include <cstring>

#include <gtest/gtest.h>

#include "asn_recv_buffer.h"

namespace {

using tovr_lib::AsnRecvBuffer;

TEST(AsnRecvBufferTest, DoublingKeepsWhatArrivedAndFreesTheNewHalf)
{
    AsnRecvBuffer buf;
    ASSERT_TRUE(buf.Replace(4));
    memcpy(buf.FreeSpace(), "\x30\x05", 2);
    buf.Received(2);
    memcpy(buf.FreeSpace(), "ab", 2);
    buf.Received(2);
    EXPECT_EQ(0u, buf.nUnused);

    ASSERT_TRUE(buf.Double());
    EXPECT_EQ(8u, buf.nLen);
    EXPECT_EQ(4u, buf.Used());
    EXPECT_EQ(4u, buf.nUnused);
    EXPECT_EQ(0, memcmp(buf.pBuf,
                        "\x30\x05"
                        "ab",
                        4));
    EXPECT_EQ(buf.pBuf + 4, buf.FreeSpace());
    buf.Free();
    EXPECT_EQ(nullptr, buf.pBuf);
    EXPECT_EQ(0u, buf.nLen);
}

TEST(AsnRecvBufferTest, KeptRestClearAndReplaceAccountTheFreeSpace)
{
    AsnRecvBuffer buf;
    ASSERT_TRUE(buf.Replace(16));
    EXPECT_TRUE(buf.Empty());
    buf.Received(10);
    buf.KeepFirst(3);  // whole packets cut, the start of the next moved to the front
    EXPECT_EQ(3u, buf.Used());
    EXPECT_EQ(13u, buf.nUnused);
    buf.Clear();
    EXPECT_TRUE(buf.Empty());

    buf.Received(5);
    ASSERT_TRUE(buf.Replace(8));
    EXPECT_EQ(8u, buf.nLen);
    EXPECT_TRUE(buf.Empty()) << "a replaced buffer starts empty";
    buf.Free();
}

}  // namespace
