// Where the snacc runtime alone gets the coding rules wrong, and the
// project's runtime support must get them right: INTEGER start value and
// empty INTEGERs, OCTET STRING lengths beyond the data, constructed OCTET
// STRINGs, the length encoder's switch points and the freeing of octets.
#include "quv_pkt.h"
#include "quv_pkt_test_support.h"

#include "octet_examples.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

namespace {

using octet_examples::Of;
using quv_test::Decode;
using quv_test::Encode;

struct DecodeOutcome {
    bool ok;
    std::string errors;  // what the decoder wrote to the error stream
};

template <class T>
DecodeOutcome DecodeCapturingErrors(T& value, const std::vector<unsigned char>& bytes)
{
    testing::internal::CaptureStderr();
    const bool ok = Decode(value, bytes);
    return {ok, testing::internal::GetCapturedStderr()};
}

TEST(QuvPktRuntime, NewMessageEncodesZeroEvenOverDirtyMemory)
{
    // The runtime's INTEGER constructor leaves the value as the memory held it.
    alignas(RspWorkCmdCreate) unsigned char storage[sizeof(RspWorkCmdCreate)];
    std::memset(storage, 0xAB, sizeof storage);
    RspWorkCmdCreate* reply = new (storage) RspWorkCmdCreate;
    EXPECT_EQ(Encode(*reply), Of({0x30, 0x0F, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00,
                                  0x02, 0x01, 0x00}));
    reply->~RspWorkCmdCreate();
}

struct BadInput {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* error;  // expected text on the error stream, "" for none
};

void PrintTo(const BadInput& input, std::ostream* os)
{
    *os << input.name;
}

class QuvPktHostileMember : public testing::TestWithParam<BadInput> {};

// Each input is one ReqWorkCmdCreateEnc body (encData OCTET STRING first, then
// INTEGERs) inside a packet, so every check runs where real packets meet it.
TEST_P(QuvPktHostileMember, FailsTheDecodeWithItsTextAndNothingElse)
{
    const BadInput& input = GetParam();
    QuvPacket packet;
    const DecodeOutcome outcome = DecodeCapturingErrors(packet, input.bytes);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.errors, std::string(input.error) + (*input.error ? "\n" : ""));
}

// A packet (version 4, append 0) whose body is a ReqWorkCmdCreateEnc
// ([120]) of these members.
std::vector<unsigned char> EncRequestPacket(const std::vector<unsigned char>& members)
{
    using octet_examples::FromHex;
    using octet_examples::Tlv;
    const std::string strBody = Tlv(FromHex("BF 78"), Tlv(FromHex("30"), std::string(members.begin(), members.end())));
    const std::string strPacket = octet_examples::Sequence({FromHex("02 01 04"), FromHex("02 01 00"), strBody});
    return std::vector<unsigned char>(strPacket.begin(), strPacket.end());
}

const std::vector<unsigned char> kFiveIntegers = {0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01,
                                                  0x03, 0x02, 0x01, 0x04, 0x02, 0x01, 0x05};

std::vector<unsigned char> Concat(std::vector<unsigned char> a, const std::vector<unsigned char>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    RuntimeMisses, QuvPktHostileMember,
    testing::Values(
        // Lengths beyond the data fail before the octets are allocated: an
        // attempt to allocate them would report running out of memory instead.
        BadInput{"OctetsLongerThanTheData", EncRequestPacket(Of({0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xFF})),
                 "BDecOctetString: ERROR - decoded past end of data"},
        BadInput{"OctetsOfEightOctetLength",
                 EncRequestPacket(Of({0x04, 0x88, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})),
                 "BDecOctetString: ERROR - decoded past end of data"},
        BadInput{"PrimitiveOctetsOfIndefiniteLength", EncRequestPacket(Of({0x04, 0x80, 0x61, 0x00, 0x00})),
                 "BDecOctetString: ERROR - decoded past end of data"},
        // An INTEGER without content octets must not take the next octet.
        BadInput{"IntegerWithoutContent",
                 EncRequestPacket(Concat(Of({0x04, 0x00, 0x02, 0x00}),
                                         Of({0x02, 0x01, 0x02, 0x02, 0x01, 0x03, 0x02, 0x01, 0x04, 0x02, 0x01, 0x05}))),
                 ""},
        BadInput{"IntegerOfFiveOctets",
                 EncRequestPacket(Concat(Of({0x04, 0x00, 0x02, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00}),
                                         Of({0x02, 0x01, 0x02, 0x02, 0x01, 0x03, 0x02, 0x01, 0x04, 0x02, 0x01, 0x05}))),
                 "AsnInt::BDecContent: ERROR - integer is too big to decode."}),
    [](const testing::TestParamInfo<BadInput>& row) { return row.param.name; });

TEST(QuvPktRuntime, WellFormedRequestOfTheHostileTableDecodes)
{
    // The frame the hostile inputs are built in is itself sound.
    QuvPacket packet;
    ASSERT_TRUE(Decode(packet, EncRequestPacket(Concat(Of({0x04, 0x02, 0x61, 0x62}), kFiveIntegers))));
    ASSERT_EQ(packet.body->choiceId, Quv::reqWorkCmdCreateEncCid);
    const ReqWorkCmdCreateEnc& request = *packet.body->reqWorkCmdCreateEnc;
    EXPECT_EQ(std::string(request.encData.octs, request.encData.octetLen), "ab");
    EXPECT_EQ(request.workId, 5);
}

TEST(QuvPktRuntime, LengthEncoderSwitchesFormsAtTheRightValues)
{
    const struct {
        AsnLen len;
        std::vector<unsigned char> octets;
    } cases[] = {
        {127, Of({0x7F})},
        {128, Of({0x81, 0x80})},
        {65535, Of({0x82, 0xFF, 0xFF})},
        {65536, Of({0x83, 0x01, 0x00, 0x00})},
        // The runtime's own encoder goes to four octets from 16,777,126 on.
        {16777126, Of({0x83, 0xFF, 0xFF, 0xA6})},
        {16777215, Of({0x83, 0xFF, 0xFF, 0xFF})},
        {16777216, Of({0x84, 0x01, 0x00, 0x00, 0x00})},
        {4294967295u, Of({0x84, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        char buffer[16];
        AsnBuf b;
        b.Init(buffer, sizeof buffer);
        b.ResetInWriteRvsMode();
        EXPECT_EQ(quv_asn::EncodeDefLen(b, c.len), c.octets.size());
        EXPECT_EQ(std::vector<unsigned char>(b.DataPtr(), b.DataPtr() + b.DataLen()), c.octets);
    }
}

TEST(QuvPktRuntime, LongOctetStringMemberUsesTheFixedLengthEncoder)
{
    QuvOcts value;
    value.Set(std::string(16777215, 'x').data(), 16777215);
    const std::vector<unsigned char> bytes = Encode(value, 16777215 + 8);
    ASSERT_EQ(bytes.size(), 16777215u + 5);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 5), Of({0x04, 0x83, 0xFF, 0xFF, 0xFF}));
    QuvOcts decoded;
    ASSERT_TRUE(Decode(decoded, bytes));
    EXPECT_EQ(decoded.octetLen, 16777215u);
}

struct ConstructedCase {
    const char* name;
    std::vector<unsigned char> bytes;
    bool ok;
    std::string value;
    const char* error;
};

void PrintTo(const ConstructedCase& c, std::ostream* os)
{
    *os << c.name;
}

class QuvPktConstructedOctets : public testing::TestWithParam<ConstructedCase> {};

TEST_P(QuvPktConstructedOctets, GathersSegmentsOrFailsWithTheRuntimeText)
{
    const ConstructedCase& c = GetParam();
    QuvOcts value;
    const DecodeOutcome outcome = DecodeCapturingErrors(value, c.bytes);
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.errors, std::string(c.error) + (*c.error ? "\n" : ""));
    if (c.ok) {
        EXPECT_EQ(std::string(value.octs, value.octetLen), c.value);
        EXPECT_EQ(value.octs[value.octetLen], '\0');
    }
}

std::vector<unsigned char> NestedIndefinite(int depth)
{
    std::vector<unsigned char> bytes;
    for (int i = 0; i < depth; ++i) {
        bytes.push_back(0x24);
        bytes.push_back(0x80);
    }
    bytes.insert(bytes.end(), {0x04, 0x01, 0x61});
    for (int i = 0; i < depth; ++i) {
        bytes.push_back(0x00);
        bytes.push_back(0x00);
    }
    return bytes;
}

std::vector<unsigned char> ManySegments(int count)
{
    std::vector<unsigned char> bytes = {0x24, 0x83, static_cast<unsigned char>((count * 3) >> 16),
                                        static_cast<unsigned char>((count * 3) >> 8),
                                        static_cast<unsigned char>(count * 3)};
    for (int i = 0; i < count; ++i)
        bytes.insert(bytes.end(), {0x04, 0x01, static_cast<unsigned char>('a' + i % 26)});
    return bytes;
}

std::string Alphabet(int count)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += static_cast<char>('a' + i % 26);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Segments, QuvPktConstructedOctets,
    testing::Values(
        ConstructedCase{"IndefiniteTwoSegments", Of({0x24, 0x80, 0x04, 0x02, 0x61, 0x62, 0x04, 0x01, 0x63, 0x00, 0x00}),
                        true, "abc", ""},
        ConstructedCase{"DefiniteHoldingIndefinite",
                        Of({0x24, 0x0A, 0x24, 0x80, 0x04, 0x01, 0x61, 0x00, 0x00, 0x04, 0x01, 0x62}), true, "ab", ""},
        ConstructedCase{"Empty", Of({0x24, 0x00}), true, "", ""},
        ConstructedCase{"ThirtyLevelsDeep", NestedIndefinite(30), true, "a", ""},
        ConstructedCase{"TwentyThousandSegments", ManySegments(20000), true, Alphabet(20000), ""},
        ConstructedCase{"SecondEocOctetNotZero", Of({0x24, 0x80, 0x04, 0x01, 0x61, 0x00, 0x01}), true, "a",
                        "Warning - second octet of EOC not zero"},
        ConstructedCase{"IntegerSegment", Of({0x24, 0x03, 0x02, 0x01, 0x00}), false, "",
                        "BDecConsOctetString: ERROR - decoded non-OCTET STRING tag inside a constructed OCTET STRING"},
        ConstructedCase{"SegmentPastTheEnd", Of({0x24, 0x80, 0x04, 0x05, 0x61}), false, "",
                        "BDecConsOctetString: ERROR - attempt to decode past end of data"},
        ConstructedCase{"NestedBeyondTheLimit", NestedIndefinite(100000), false, "",
                        "BDecConsOctetString: ERROR - segments nested too deeply"}),
    [](const testing::TestParamInfo<ConstructedCase>& row) { return row.param.name; });

// Octets are allocated by new[] in every path and must be freed by delete[]
// (the runtime frees them with the other form); AddressSanitizer watches the
// pairing, these checks watch the values along the way.
TEST(QuvPktRuntime, OctetStringStorageFollowsItsValueThroughEveryPath)
{
    QuvOcts a("first", 5);
    a = "second";
    EXPECT_EQ(std::string(a.octs, a.octetLen), "second");

    QuvOcts b;
    b = a;
    a.Set("third", 5);
    EXPECT_EQ(std::string(b.octs, b.octetLen), "second");

    ASSERT_TRUE(Decode(a, Of({0x04, 0x02, 0x78, 0x79})));
    EXPECT_EQ(std::string(a.octs, a.octetLen), "xy");
    ASSERT_TRUE(Decode(a, Of({0x24, 0x80, 0x04, 0x01, 0x7A, 0x00, 0x00})));
    EXPECT_EQ(std::string(a.octs, a.octetLen), "z");

    a.Clear();
    EXPECT_EQ(a.octetLen, 0u);
    EXPECT_EQ(Encode(a), Of({0x04, 0x00}));

    AsnOcts* asBase = new QuvOcts("base", 4);
    delete asBase;
}

// A view refers to octets it does not own: decoding, setting, copying and
// destroying it must never free them (AddressSanitizer watches that), and a
// copy of a view owns what it copied.
TEST(QuvPktRuntime, OctetStringViewsReferToTheirOctetsWithoutOwningThem)
{
    const std::vector<unsigned char> primitive = Of({0x04, 0x03, 0x61, 0x62, 0x63});
    QuvOcts decoded;
    decoded.DecodeAsView(true);
    ASSERT_TRUE(Decode(decoded, primitive));
    EXPECT_TRUE(decoded.IsView());
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(decoded.octs), primitive.data() + 2);
    EXPECT_EQ(decoded.octetLen, 3u);

    QuvOcts copy(decoded);
    EXPECT_FALSE(copy.IsView());
    EXPECT_EQ(std::string(copy.octs, copy.octetLen), "abc");
    EXPECT_EQ(Encode(decoded), primitive);

    // Joined segments need storage of their own, view or not.
    ASSERT_TRUE(Decode(decoded, Of({0x24, 0x80, 0x04, 0x01, 0x7A, 0x00, 0x00})));
    EXPECT_FALSE(decoded.IsView());
    EXPECT_EQ(std::string(decoded.octs, decoded.octetLen), "z");

    const std::string strBlock = "block";
    decoded.SetView(strBlock.data(), strBlock.size());
    EXPECT_EQ(decoded.octs, strBlock.data());
    decoded.Set("owned", 5);
    EXPECT_FALSE(decoded.IsView());
    EXPECT_EQ(strBlock, "block");
    decoded.SetView(strBlock.data(), strBlock.size());
}

}  // namespace

namespace {

// A packet whose one list holds nElements INTEGERs of three octets each.
std::vector<unsigned char> PacketWithAddressList(std::size_t nElements)
{
    ReqWorkFileDstCreate2 request;
    for (std::size_t i = 0; i < nElements; ++i)
        *request.srcServerIp.Append() = 1;
    QuvPacket packet;
    packet.version = 4;
    packet.body = new Quv;
    packet.body->choiceId = Quv::reqWorkFileDstCreate2Cid;
    packet.body->reqWorkFileDstCreate2 = &request;
    std::vector<unsigned char> bytes = Encode(packet, 4 * nElements + 4096);
    packet.body->reqWorkFileDstCreate2 = nullptr;
    return bytes;
}

// A list costs a link and an object per element, many times its octets: a
// long list of small elements fails once it would cost more than a small
// multiple of the data's size, while ordinary lists decode.
TEST(QuvPktRuntime, DecodingMemoryIsBoundedByTheSizeOfTheData)
{
    const std::size_t kElementCost = ReqWorkFileDstCreate2SeqOf::kDecodeElementCost;
    ASSERT_GT(kElementCost, 3 * quv_asn::kDecodeBytesPerOctet) << "a flood would fit the budget";

    QuvPacket ordinary;
    ASSERT_TRUE(Decode(ordinary, PacketWithAddressList(1000)));
    EXPECT_EQ(1000u, ordinary.body->reqWorkFileDstCreate2->srcServerIp.count);

    const std::size_t kFlood = 200000;
    const std::vector<unsigned char> flood = PacketWithAddressList(kFlood);
    ASSERT_FALSE(flood.empty());
    QuvPacket packet;
    const DecodeOutcome outcome = DecodeCapturingErrors(packet, flood);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ("BDecPdu: ERROR - decoding needs more memory than the size of the data allows\n", outcome.errors);
    // What it had decoded when it stopped stayed within the budget.
    const std::size_t nDecoded = packet.body->reqWorkFileDstCreate2->srcServerIp.count;
    EXPECT_LE(nDecoded * kElementCost, quv_asn::kDecodeBytesPerOctet * flood.size() + quv_asn::kDecodeBytesFloor);
    EXPECT_LT(nDecoded, kFlood);
}

}  // namespace
