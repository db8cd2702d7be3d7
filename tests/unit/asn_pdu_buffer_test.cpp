/*
 * These tests drive SerializeToBuffer and ParseFromBuffer through the ASN.1 runtime using a
 * two-field SEQUENCE record. Encoding writes the PDU at the end of the caller's buffer and returns
 * a pointer to it. A buffer that is too small fails, reports the needed length, and leaves the
 * pointer as it was. Decoding reports how many octets it consumed, ignores trailing bytes, and
 * refuses truncated or inconsistent input. A 70000-octet value round-trips, and
 * asn_packet_complete sees its encoding as one whole packet.
 */
#include "asn_parse.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <string>
#include <vector>

// The Debian runtime allocates AsnOcts contents with new[] and frees them
// with delete; that mismatch is the runtime's, not the templates'.
extern "C" __attribute__((used)) const char* __asan_default_options()
{
    // Turns off AddressSanitizer's new[]/delete mismatch report for the whole test binary.
    return "alloc_dealloc_mismatch=0";
}

namespace {

// SEQUENCE { id INTEGER, name OCTET STRING }: the smallest shape of the
// system's messages, enough to drive the templates through the runtime.
class TestRecord : public AsnType {
public:
    AsnInt id;
    AsnOcts name;

    TestRecord() : id(0) {}

    // The runtime's buffer is filled from the back, so fields go in reverse. name is written
    // before id, and the length and tag are prepended last; l sums all of them. The result still
    // reads id first, as kEncoded shows.
    AsnLen BEnc(AsnBuf& b) override
    {
        AsnLen l = name.BEnc(b);
        l += id.BEnc(b);
        l += BEncDefLen(b, l);
        l += BEncTag1(b, UNIV, CONS, SEQ_TAG_CODE);
        return l;
    }

    // Errors leave through longjmp on env. -100 means a wrong outer tag, -101 means the fields did
    // not take exactly the announced length.
    void BDec(AsnBuf& b, AsnLen& bytesDecoded, ENV_TYPE env) override
    {
        if (BDecTag(b, bytesDecoded, env) != MAKE_TAG_ID(UNIV, CONS, SEQ_TAG_CODE)) {
            longjmp(env, -100);
        }
        const AsnLen len = BDecLen(b, bytesDecoded, env);
        const AsnLen start = bytesDecoded;
        id.BDec(b, bytesDecoded, env);
        name.BDec(b, bytesDecoded, env);
        // Catches inner lengths that run past the outer one, as in the "inner length past the
        // outer one" case below.
        if (bytesDecoded - start != len) {
            longjmp(env, -101);
        }
    }

    PDU_MEMBER_MACROS
};

TestRecord MakeRecord(int nId, const std::string& strName)
{
    TestRecord r;
    r.id = nId;
    r.name.Set(strName.data(), strName.size());
    return r;
}

// 30 0b | 02 01 07 | 04 06 "agent1"
const std::string kEncoded(
    "\x30\x0b\x02\x01\x07\x04\x06"
    "agent1",
    13);

TEST(SerializeToBuffer, WritesThePduAtTheEndOfTheBuffer)
{
    TestRecord r = MakeRecord(7, "agent1");
    // The buffer is filled with 0xEE, so the encoding's place at the end can be checked.
    std::vector<char> buf(64, '\xEE');
    char* pOut = nullptr;
    unsigned int nOut = 0;
    ASSERT_EQ(0, tovr_lib::SerializeToBuffer(pOut, nOut, buf.data(), buf.size(), r));
    ASSERT_EQ(kEncoded.size(), nOut);
    // The PDU ends exactly at the end of the buffer: 64 − 13 = octet 51 onwards.
    EXPECT_EQ(buf.data() + buf.size() - nOut, pOut);
    EXPECT_EQ(kEncoded, std::string(pOut, nOut));
}

TEST(SerializeToBuffer, TooSmallBufferFailsAndReportsTheNeededLength)
{
    TestRecord r = MakeRecord(7, "agent1");
    // Sizes 0, 1 and 12, each one short or more of the 13 needed. The vector is one longer than
    // the size passed, so buf.data() stays valid.
    for (size_t nSize : {size_t(0), size_t(1), kEncoded.size() - 1}) {
        std::vector<char> buf(nSize + 1);
        // A marker value that is only compared, never dereferenced, to show the failure leaves
        // pOut alone.
        char* const pUntouched = reinterpret_cast<char*>(0x1);
        char* pOut = pUntouched;
        unsigned int nOut = 0;
        EXPECT_EQ(-1, tovr_lib::SerializeToBuffer(pOut, nOut, buf.data(), nSize, r)) << nSize;
        EXPECT_EQ(kEncoded.size(), nOut) << nSize;
        EXPECT_EQ(pUntouched, pOut) << nSize;
    }
    // The reported size is enough for a retry.
    std::vector<char> buf(kEncoded.size());
    char* pOut = nullptr;
    unsigned int nOut = 0;
    EXPECT_EQ(0, tovr_lib::SerializeToBuffer(pOut, nOut, buf.data(), buf.size(), r));
    // With exactly 13 octets the PDU fills the whole buffer and starts at its first octet.
    EXPECT_EQ(buf.data(), pOut);
}

TEST(ParseFromBuffer, DecodesAndIgnoresTrailingBytes)
{
    // A second, empty packet follows the record. It must not be consumed.
    const std::string stream = kEncoded + std::string("\x30\x00", 2);
    TestRecord r;
    size_t nUsed = 0;
    ASSERT_EQ(0, tovr_lib::ParseFromBuffer(r, nUsed, stream.data(), stream.size()));
    EXPECT_EQ(kEncoded.size(), nUsed);
    EXPECT_EQ(7, static_cast<int>(r.id));
    EXPECT_EQ("agent1", std::string(static_cast<const char*>(r.name), r.name.Len()));
}

TEST(ParseFromBuffer, RefusesDamagedInput)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"truncated content", kEncoded.substr(0, kEncoded.size() - 2)},
        {"truncated header", kEncoded.substr(0, 1)},
        {"wrong outer tag", std::string("\x31") + kEncoded.substr(1)},
        {"inner length past the outer one", std::string("\x30\x0b\x02\x01\x07\x04\x07"
                                                        "agent1",
                                                        13)},
    };
    for (const Case& c : cases) {
        TestRecord r;
        // Starts far above any input length, so the check below shows nUsed was brought within the
        // input.
        unsigned int nUsed = 12345;
        testing::internal::CaptureStderr();  // the runtime reports decoding errors there
        EXPECT_EQ(-1, tovr_lib::ParseFromBuffer(r, nUsed, c.bytes.data(), c.bytes.size())) << c.name;
        // The runtime's message is discarded. Only the -1 result and nUsed are judged.
        testing::internal::GetCapturedStderr();
        EXPECT_LE(nUsed, c.bytes.size()) << c.name;
    }
}

TEST(PduTemplates, RoundTripOfALargeValue)
{
    // 70000 > 65535, so the length needs three octets after 0x83.
    const std::string big(70000, 'x');  // needs a three-octet length
    TestRecord in = MakeRecord(-5, big);
    std::vector<char> buf(80000);
    char* pOut = nullptr;
    unsigned int nOut = 0;
    ASSERT_EQ(0, tovr_lib::SerializeToBuffer(pOut, nOut, buf.data(), buf.size(), in));
    // The framing test must see the whole encoding as exactly one packet.
    EXPECT_EQ(static_cast<int>(nOut), tovr_lib::asn_packet_complete(pOut, nOut));

    TestRecord out;
    unsigned int nUsed = 0;
    ASSERT_EQ(0, tovr_lib::ParseFromBuffer(out, nUsed, pOut, nOut));
    EXPECT_EQ(nOut, nUsed);
    EXPECT_EQ(-5, static_cast<int>(out.id));
    EXPECT_EQ(big, std::string(static_cast<const char*>(out.name), out.name.Len()));
}

}  // namespace
