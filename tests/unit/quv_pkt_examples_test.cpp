// Octet-exact examples of the message module: each known encoding is checked
// in both directions (a filled object encodes to exactly these octets, and the
// octets decode back to the same values), plus the encodings the decoder must
// accept and the ones it must refuse with the runtime's error text.

#include "quv_pkt.h"

#include "asn_parse.h"
#include "octet_examples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The wire forms of the platform's numbers, worked out independently of the
// library's own helpers.
int32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    // Packs the first octet lowest: Ip(10, 0, 0, 1) is 10 | 1 << 24 = 0x0100000A, which encodes as
    // 01 00 00 0A. A last octet of 128 or more, as in Ip(192, 168, 1, 200) = 0xC801A8C0, sets the
    // top bit and makes the value negative.
    return static_cast<int32_t>(a | b << 8 | c << 16 | d << 24);
}
int32_t Low32(uint64_t v)
{
    // Keeps the low 32 bits and reads them as signed: Low32(3ull << 30) is 0xC0000000, a negative
    // value, and Low32(4294967295) is -1.
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}
int32_t High32(uint64_t v)
{
    // High32(8589934591), which is 2^33 - 1, is 1, while its Low32 is -1; the multi-source example
    // encodes them as 02 01 01 and 02 01 FF.
    return static_cast<int32_t>(static_cast<uint32_t>(v >> 32));
}
int32_t Version(unsigned major, unsigned minor, unsigned patch)
{
    // Version(7, 0, 39) is 7 << 24 | 39 = 0x07000027, encoded as 07 00 00 27.
    return static_cast<int32_t>(major << 24 | minor << 16 | patch);
}

template <class T>
Bytes Encode(T& value, size_t capacity = 4096)
{
    // SerializeToBuffer returns 0 on success and reports in start and length where the encoding
    // lies; the check below requires it to end exactly at the buffer's end.
    std::vector<char> buffer(capacity);
    char* start = nullptr;
    size_t length = 0;
    EXPECT_EQ(0, tovr_lib::SerializeToBuffer(start, length, buffer.data(), buffer.size(), value));
    // A failed encode leaves start null, and the result is then empty.
    if (start == nullptr)
        return Bytes();
    EXPECT_EQ(buffer.data() + buffer.size(), start + length) << "encoding must end at the buffer's end";
    return Bytes(start, start + length);
}

template <class T>
bool Decode(T& value, const Bytes& octets, size_t& used)
{
    // used receives the number of octets consumed, which callers compare with the input size to
    // catch a decode that stops early.
    return tovr_lib::ParseFromBuffer(value, used, octets.data(), octets.size()) == 0;
}

template <class T>
std::string Printed(const T& value)
{
    std::ostringstream os;
    value.Print(os);
    return os.str();
}

// Members are reached through their own classes' setters (templates, so the
// member's own Set is called, never a base class's).
template <class Octs>
void SetOcts(Octs& member, const std::string& bytes)
{
    member.Set(bytes.data(), bytes.size());
}
template <class Octs>
std::string OctsOf(const Octs& member)
{
    // The member converts to a pointer to its octets; for length 0 an empty string is returned
    // without reading through that pointer.
    const char* octets = member;
    return member.Len() == 0 ? std::string() : std::string(octets, member.Len());
}
template <class Integer>
int32_t Int(const Integer& member)
{
    return static_cast<AsnIntType>(member);
}

// The elements of a list in list order, walked the way receivers walk them.
template <class List>
auto Elements(List& list)
{
    // The vector holds whatever First returns, a pointer to each element's value. The walk moves
    // the list's own cursor, which is why the list is taken as non-const.
    std::vector<decltype(list.First())> out;
    list.SetCurrToFirst();
    // GoNext returns null after the last element and ends the loop; on an empty list Curr is
    // already null after SetCurrToFirst.
    for (auto* element = list.Curr(); element != nullptr; element = list.GoNext())
        out.push_back(element);
    return out;
}

// Gives q a new alternative object of Class, owned by q, and returns it for filling.
#define ALT(q, name, Class) (*Alternative<Class>(q, Quv::name##Cid, [](Quv& x) -> Class*& { return x.name; }))

// Sets the choice id and stores a new M in the pointer member that slot selects. The slot lambda
// returns a reference to that member, so one template serves every alternative.
template <class M, class Slot>
M* Alternative(Quv& q, Quv::ChoiceIdEnum id, Slot slot)
{
    q.choiceId = id;
    M* message = new M;
    slot(q) = message;
    return message;
}

// Every packet example uses version 4, hence the 02 01 04 after each packet's header; the body
// allocated here belongs to the packet.
Quv& Envelope(QuvPacket& packet, int32_t append)
{
    packet.version = 4;
    packet.append = append;
    packet.body = new Quv;
    return *packet.body;
}

// The four values appear in the encoding in this argument order, for example 1, 2, 3, 4 for the
// first of the three infos below.
void FillAgentInfo(WorkAgentInfo& info, int32_t agentId, int32_t version, int32_t startTime, int32_t region)
{
    info.agentId = agentId;
    info.version = version;
    info.startTime = startTime;
    info.region = region;
}

// ---------------------------------------------------------------------------
// Whole values, both directions.

struct Example {
    std::string name;
    // Uppercase octet pairs separated by spaces, the form ToHex produces, because the encode test
    // compares strings.
    std::string hex;
    // Builds a freshly filled value and returns its octets.
    std::function<Bytes()> encode;
    // Decodes the octets and compares with a freshly filled value.
    std::function<void(const Bytes&)> decodeAndCompare;
};

// Both lambdas copy fill and call it on their own values, so encode and decode never share an
// object; extraCheck may be null.
template <class T>
Example Make(const std::string& name, const std::string& hex, std::function<void(T&)> fill,
             std::function<void(T&)> extraCheck = nullptr)
{
    Example ex;
    ex.name = name;
    ex.hex = hex;
    ex.encode = [fill]() {
        T value;
        fill(value);
        return Encode(value);
    };
    ex.decodeAndCompare = [fill, extraCheck](const Bytes& octets) {
        T expected;
        fill(expected);
        T decoded;
        size_t used = 0;
        // A failing ASSERT returns from this lambda only, skipping the remaining comparisons for
        // the row.
        ASSERT_TRUE(Decode(decoded, octets, used));
        // All octets must be consumed, so a decode that stops early fails here.
        EXPECT_EQ(octets.size(), used);
        // Print shows every member by name and value (key material masked,
        // which the extra checks cover), so equal prints mean equal fields.
        EXPECT_EQ(Printed(expected), Printed(decoded));
        // The choice id is compared directly as well as through the print.
        if constexpr (std::is_same_v<T, QuvPacket>) {
            ASSERT_NE(nullptr, decoded.body);
            EXPECT_EQ(expected.body->choiceId, decoded.body->choiceId);
        } else if constexpr (std::is_same_v<T, Quv>) {
            EXPECT_EQ(expected.choiceId, decoded.choiceId);
        }
        if (extraCheck)
            extraCheck(decoded);
    };
    return ex;
}

// The length 16 is given because the first octet is zero and a plain C string would end there.
const std::string kKey16 = std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);

// One example per block, its name, octets and values on lines of their own.
// clang-format off
std::vector<Example> WholeValueExamples()
{
    std::vector<Example> table;

    // 30 0F holds 15 octets: version 02 01 04 and append 02 01 00 take 6, and the alternative, BF
    // 82 2C 05 with its 5 octets, takes 9. BF 82 2C is the context tag [300] in high-tag form, 2 *
    // 128 + 44.
    table.push_back(Make<QuvPacket>(
        "HeartbeatPacket", "30 0F 02 01 04 02 01 00 BF 82 2C 05 30 03 02 01 01",
        [](QuvPacket& p) { ALT(Envelope(p, 0), reqWorkAgentHeartbeat, ReqWorkAgentHeartbeat).agentId = 1; }));

    // 0x0100000A needs four content octets, so each enclosing length grows by 3 from the first
    // example: 0F to 12, 05 to 08, 03 to 06.
    table.push_back(Make<QuvPacket>(
        "HeartbeatOfAgentAt10_0_0_1", "30 12 02 01 04 02 01 00 BF 82 2C 08 30 06 02 04 01 00 00 0A",
        [](QuvPacket& p) {
            ALT(Envelope(p, 0), reqWorkAgentHeartbeat, ReqWorkAgentHeartbeat).agentId = Ip(10, 0, 0, 1);
        }));

    // The append value 7 shows as 02 01 07; BF 65 is tag [101], and workId 1000 takes two octets,
    // 03 E8.
    table.push_back(Make<QuvPacket>(
        "ReplyCarriesAppend",
        "30 1E 02 01 04 02 01 07 BF 65 15 30 13 02 01 00 02 02 03 E8 02 04 01 00 00 7F 02 01 01 02 01 02",
        [](QuvPacket& p) {
            RspWorkCmdCreate& m = ALT(Envelope(p, 7), rspWorkCmdCreate, RspWorkCmdCreate);
            m.ret = 0;
            m.workId = 1000;
            m.routeDstServerIp = Ip(127, 0, 0, 1);
            m.routeDstServerId = 1;
            m.routeSrcAgentId = 2;
        }));

    // A Quv encoded alone starts at its alternative's tag; 323 is 01 43 and 1001 is 03 E9.
    table.push_back(Make<Quv>(
        "RspWorkCmdCreateAlternative",
        "BF 65 13 30 11 02 02 01 43 02 02 03 E9 02 01 02 02 01 03 02 01 2A",
        [](Quv& q) {
            RspWorkCmdCreate& m = ALT(q, rspWorkCmdCreate, RspWorkCmdCreate);
            m.ret = 323;
            m.workId = 1001;
            m.routeDstServerIp = 2;
            m.routeDstServerId = 3;
            m.routeSrcAgentId = 42;
        }));

    // The pointer member nests a second universal SEQUENCE inside the alternative.
    table.push_back(Make<QuvPacket>(
        "AgentInfoAnswer",
        "30 23 02 01 04 02 01 00 BF 82 31 19 30 17 30 15 "
        "02 04 01 00 00 0A 02 04 07 00 00 27 02 04 3B 9A CA 00 02 01 00",
        [](QuvPacket& p) {
            RspWorkAgentInfo& m = ALT(Envelope(p, 0), rspWorkAgentInfo, RspWorkAgentInfo);
            m.agentInfo = new WorkAgentInfo;
            // 1000000000 is 0x3B9ACA00, four octets because its top bit is clear.
            FillAgentInfo(*m.agentInfo, Ip(10, 0, 0, 1), Version(7, 0, 39), 1000000000, 0);
        },
        [](QuvPacket& p) {
            ASSERT_NE(nullptr, p.body->rspWorkAgentInfo->agentInfo);
            EXPECT_EQ(Version(7, 0, 39), Int(p.body->rspWorkAgentInfo->agentInfo->version));
        }));

    // Both lists are left unfilled, and each encodes as an empty SEQUENCE, 30 00.
    table.push_back(Make<Quv>(
        "AgentStatusWithEmptyLists", "BF 83 12 0C 30 0A 30 00 30 00 02 01 00 02 01 00",
        [](Quv& q) {
            RspWorkServerAgentStatus& m = ALT(q, rspWorkServerAgentStatus, RspWorkServerAgentStatus);
            m.serverIp = 0;
            m.serverPort = 0;
        },
        [](Quv& q) {
            EXPECT_TRUE(Elements(q.rspWorkServerAgentStatus->agentsInfoNew).empty());
            EXPECT_TRUE(Elements(q.rspWorkServerAgentStatus->agentIdsDead).empty());
        }));

    table.push_back(Make<QuvPacket>(
        "ThreeAgentInfosKeepTheirOrder",
        "30 3E 02 01 04 02 01 00 BF 83 14 34 30 32 30 2A "
        "30 0C 02 01 01 02 01 02 02 01 03 02 01 04 "
        "30 0C 02 01 05 02 01 06 02 01 07 02 01 08 "
        "30 0C 02 01 09 02 01 0A 02 01 0B 02 01 0C "
        "02 01 00 02 01 00",
        [](QuvPacket& p) {
            RspWorkServerAllAgentStatus& m =
                ALT(Envelope(p, 0), rspWorkServerAllAgentStatus, RspWorkServerAllAgentStatus);
            // The infos are appended with first values 1, 5 and 9, each followed by the next three
            // numbers, and the extra check expects that order after decoding.
            for (int32_t first : {1, 5, 9}) {
                FillAgentInfo(*m.result.Append(), first, first + 1, first + 2, first + 3);
            }
            m.serverIp = 0;
            m.serverPort = 0;
        },
        [](QuvPacket& p) {
            std::vector<int32_t> ids;
            for (WorkAgentInfo* info : Elements(p.body->rspWorkServerAllAgentStatus->result)) {
                ids.push_back(Int(info->agentId));
            }
            EXPECT_EQ((std::vector<int32_t>{1, 5, 9}), ids);
        }));

    // Nothing is filled: the empty OCTET STRING encodes as 04 00 inside 30 02.
    table.push_back(Make<ReqAccessServerHeartbeat>(
        "EmptyOctetString", "30 02 04 00",
        [](ReqAccessServerHeartbeat&) {},
        [](ReqAccessServerHeartbeat& m) { EXPECT_EQ(0u, m.ipAndPort.Len()); }));

    table.push_back(Make<RspSessionKeyUsedEncData>(
        "SessionKeyUsedInner", "30 06 02 01 2A 02 01 07",
        [](RspSessionKeyUsedEncData& m) {
            m.keyId = 42;
            m.keySn = 7;
        }));

    table.push_back(Make<ReqSessionKeyEncData>(
        "SessionKeyRequestInner",
        "30 18 04 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 02 01 2A 02 01 01",
        [](ReqSessionKeyEncData& m) {
            // The 16-octet key encodes as 04 10 followed by the octets 00 to 0F.
            SetOcts(m.oldKeyData, kKey16);
            m.keyId = 42;
            m.keySn = 1;
        },
        [](ReqSessionKeyEncData& m) {
            EXPECT_EQ(kKey16, OctsOf(m.oldKeyData));
            // Print writes octets as lowercase hex, so the key's hex form must be absent.
            EXPECT_EQ(std::string::npos, Printed(m).find("000102030405060708090a0b0c0d0e0f"))
                << "key material must not be printed";
        }));

    // The unfilled ids list encodes as 30 00 between moduleType and srcServerIp.
    table.push_back(Make<ReqAllSessionKey>(
        "EmptyIntegerList", "30 0B 02 01 02 30 00 02 01 00 02 01 00",
        [](ReqAllSessionKey& m) {
            m.moduleType = 2;
            m.srcServerIp = 0;
            m.srcServerPort = 0;
        }));

    table.push_back(Make<ReqAllSessionKey>(
        "IntegerListInOrder", "30 14 02 01 02 30 09 02 01 01 02 01 02 02 01 03 02 01 00 02 01 00",
        [](ReqAllSessionKey& m) {
            m.moduleType = 2;
            // Ids are appended in order and must decode back in that order, each as 02 01 xx
            // inside 30 09.
            for (int32_t id : {1, 2, 3}) *m.ids.Append() = id;
            m.srcServerIp = 0;
            m.srcServerPort = 0;
        },
        [](ReqAllSessionKey& m) {
            const auto ids = Elements(m.ids);
            ASSERT_EQ(3u, ids.size());
            EXPECT_EQ(1, Int(*ids[0]));
            EXPECT_EQ(2, Int(*ids[1]));
            EXPECT_EQ(3, Int(*ids[2]));
        }));

    // Declared static so the captureless lambdas below can use it; both SessionKey2 examples fill
    // and encode these same values.
    static const auto fillSessionKey2 = [](RspSessionKey2& m) {
        m.moduleType = 2;
        m.keyId = 42;
        m.publicKeyVersion = 1;
        SetOcts(m.keyData, std::string("\xAB\xCD\xEF\x01", 4));
        m.keySn = 7;
        m.validSecond = 3600;
        m.srcServerIp = Ip(10, 0, 0, 1);
        m.srcServerPort = 8080;
    };
    // The 32 content octets shared by both examples: 3600 is 0E 10 and 8080 is 1F 90.
    static const char* const kSessionKey2Content =
        "02 01 02 02 01 2A 02 01 01 04 04 AB CD EF 01 02 01 07 02 02 0E 10 02 04 01 00 00 0A 02 02 1F 90";

    // BF 86 23 is [803], 6 * 128 + 35; its length 22 covers 30 20 plus the 32 content octets.
    table.push_back(Make<Quv>(
        "SessionKey2AsAlternative", std::string("BF 86 23 22 30 20 ") + kSessionKey2Content,
        [](Quv& q) { fillSessionKey2(ALT(q, rspSessionKey2, RspSessionKey2)); },
        [](Quv& q) {
            EXPECT_EQ(std::string("\xAB\xCD\xEF\x01", 4), OctsOf(q.rspSessionKey2->keyData));
            // The key's four octets printed as hex would read abcdef01, which the print must not
            // contain.
            EXPECT_EQ(std::string::npos, Printed(q).find("abcdef01")) << "key material must not be printed";
        }));

    // The same value as a list element is a bare SEQUENCE, without [803].
    table.push_back(Make<RspAllSessionKey>(
        "SessionKey2AsListElement",
        std::string("30 33 02 01 00 02 01 02 02 01 01 02 01 00 02 01 00 30 22 30 20 ") + kSessionKey2Content,
        [](RspAllSessionKey& m) {
            // 30 22 is the list's own SEQUENCE OF, 34 octets holding the one element 30 20; the
            // outer 30 33, 51 octets, is five INTEGERs of 3 octets plus those 36.
            m.ret = 0;
            m.moduleType = 2;
            m.genHere = 1;
            m.srcServerIp = 0;
            m.srcServerPort = 0;
            fillSessionKey2(*m.resultKey.Append());
        },
        [](RspAllSessionKey& m) {
            const auto keys = Elements(m.resultKey);
            ASSERT_EQ(1u, keys.size());
            EXPECT_EQ(std::string("\xAB\xCD\xEF\x01", 4), OctsOf(keys[0]->keyData));
        }));

    table.push_back(Make<ReqWorkCmdSetActionEncData>(
        "SetActionInner", "30 03 02 01 01", [](ReqWorkCmdSetActionEncData& m) { m.action = 1; }));

    // A refused registration answered in the extended form.
    table.push_back(Make<RspWorkFileSrcCreate2>(
        "RefusedRegistrationWithEmptyAddressList",
        "30 1E 02 02 01 2E 02 01 05 30 00 02 01 00 02 01 00 02 01 00 02 01 00 02 01 00 02 01 03 02 01 2A",
        [](RspWorkFileSrcCreate2& m) {
            // 302 is 01 2E; the unfilled srcServerIp list encodes as 30 00 right after workId.
            m.ret = 302;
            m.workId = 5;
            m.srcServerPort = 0;
            m.modifyTime = 0;
            m.totalSizeHigh = 0;
            m.totalSizeLow = 0;
            m.routeDstServerIp = 0;
            m.routeDstServerId = 3;
            m.routeSrcAgentId = 42;
        },
        [](RspWorkFileSrcCreate2& m) { EXPECT_TRUE(Elements(m.srcServerIp).empty()); }));

    // The same two INTEGERs as the next example, encoded alone as a PDU.
    table.push_back(Make<ReqWorkFileAgentHeartbeat>(
        "FileAgentHeartbeatPdu", "30 06 02 01 07 02 01 09",
        [](ReqWorkFileAgentHeartbeat& m) {
            m.dstWorkId = 7;
            m.srcWorkId = 9;
        }));

    // Inside the packet they follow BF 84 63, tag [611], 4 * 128 + 99.
    table.push_back(Make<QuvPacket>(
        "FileAgentHeartbeatPacket", "30 12 02 01 04 02 01 00 BF 84 63 08 30 06 02 01 07 02 01 09",
        [](QuvPacket& p) {
            ReqWorkFileAgentHeartbeat& m =
                ALT(Envelope(p, 0), reqWorkFileAgentHeartbeat, ReqWorkFileAgentHeartbeat);
            m.dstWorkId = 7;
            m.srcWorkId = 9;
        }));

    table.push_back(Make<QuvPacket>(
        "SpeedTestRequestPacket", "30 14 02 01 04 02 01 00 BF 87 04 0A 30 08 02 01 00 02 03 10 00 00",
        [](QuvPacket& p) {
            ReqTestSpeedGet& m = ALT(Envelope(p, 0), reqTestSpeedGet, ReqTestSpeedGet);
            m.taskId = 0;
            // 1048576 is 0x100000, three octets 10 00 00, since the top bit of 0x10 is clear.
            m.getSize = 1048576;
        }));

    table.push_back(Make<Quv>(
        "FileDstQueryAlternative",
        "BF 81 4E 14 30 12 02 01 05 02 04 01 00 00 0A 02 04 0A 01 A8 C0 02 01 03",
        [](Quv& q) {
            ReqWorkFileDstQuery& m = ALT(q, reqWorkFileDstQuery, ReqWorkFileDstQuery);
            m.workId = 5;
            m.routeDstAgentId = Ip(10, 0, 0, 1);
            // Ip(192, 168, 1, 10) is 0x0A01A8C0, encoded as 0A 01 A8 C0.
            m.routeSrcServerIp = Ip(192, 168, 1, 10);
            m.routeSrcServerId = 3;
        }));

    table.push_back(Make<ReqWorkFileDstCreate2>(
        "MultiSourceCreateWithTwoAddresses",
        "30 3C 02 01 01 04 01 61 04 01 62 30 0C 02 04 01 00 00 0A 02 04 C8 02 01 0A "
        "02 02 1F 90 02 01 02 02 02 04 00 02 01 00 02 01 00 04 00 02 01 00 "
        "02 01 01 02 01 FF 02 01 00 02 01 00 02 01 00",
        [](ReqWorkFileDstCreate2& m) {
            // The second address, Ip(10, 1, 2, 200) = 0xC802010A, is negative and still takes the
            // four octets C8 02 01 0A.
            m.workId = 1;
            SetOcts(m.srcFile, "a");
            SetOcts(m.dstPath, "b");
            *m.srcServerIp.Append() = Ip(10, 0, 0, 1);
            *m.srcServerIp.Append() = Ip(10, 1, 2, 200);
            m.srcServerPort = 8080;
            m.srcWorkId = 2;
            // 0x400 encodes as 02 02 04 00.
            m.flag = 0x400;
            m.timeout = 0;
            m.firstSrcAgentId = 0;
            m.modifyTime = 0;
            // 8589934591 splits into a high part of 1 and a low part of -1, encoded as 02 01 01
            // and 02 01 FF.
            m.totalSizeHigh = High32(8589934591ull);
            m.totalSizeLow = Low32(8589934591ull);
            m.routeDstAgentId = 0;
            m.routeSrcServerIp = 0;
            m.routeSrcServerId = 0;
        },
        [](ReqWorkFileDstCreate2& m) {
            const auto addresses = Elements(m.srcServerIp);
            ASSERT_EQ(2u, addresses.size());
            EXPECT_EQ(Ip(10, 0, 0, 1), Int(*addresses[0]));
            EXPECT_EQ(Ip(10, 1, 2, 200), Int(*addresses[1]));
        }));

    table.push_back(Make<ReqWorkFileDstCreate2EncData>(
        "MultiSourcePayloadWithEmptyAddressList",
        "30 23 04 01 61 04 01 62 30 00 02 02 1F 90 02 01 02 02 01 00 02 01 00 02 01 00 04 00 "
        "02 01 00 02 01 00 02 01 00",
        [](ReqWorkFileDstCreate2EncData& m) {
            // This form has no workId or routing members, and the empty srcServerIp list is 30 00
            // after the two strings.
            SetOcts(m.srcFile, "a");
            SetOcts(m.dstPath, "b");
            m.srcServerPort = 8080;
            m.srcWorkId = 2;
            m.flag = 0;
            m.timeout = 0;
            m.firstSrcAgentId = 0;
            m.modifyTime = 0;
            m.totalSizeHigh = 0;
            m.totalSizeLow = 0;
        },
        [](ReqWorkFileDstCreate2EncData& m) { EXPECT_TRUE(Elements(m.srcServerIp).empty()); }));

    return table;
}
// clang-format on

// Test names say enough; keep gtest from dumping the rows' bytes.
void PrintTo(const Example& ex, std::ostream* os)
{
    *os << ex.name;
}

class WholeValue : public testing::TestWithParam<Example> {};

TEST_P(WholeValue, EncodesToTheOctets)
{
    // The expected hex is matched as text against the octets the example's fill produces.
    EXPECT_EQ(GetParam().hex, octet_examples::ToHex(GetParam().encode()));
}

TEST_P(WholeValue, DecodesFromTheOctets)
{
    // The hex is parsed back into octets, decoded and compared with a freshly filled value.
    GetParam().decodeAndCompare(octet_examples::FromHex<Bytes>(GetParam().hex));
}

// WholeValueExamples runs once at registration, and each row is named after its example.
INSTANTIATE_TEST_SUITE_P(QuvPktExamples, WholeValue, testing::ValuesIn(WholeValueExamples()),
                         [](const testing::TestParamInfo<Example>& row) { return row.param.name; });

// ---------------------------------------------------------------------------
// The identifier octets of every Quv alternative, and its choice id.

// A packet needs its pointer members set before it can be encoded.
template <class T>
void Prepare(T&)
{}
// Overloads for classes whose pointer members must be set before encoding; without agentInfo an
// RspWorkAgentInfo fails to encode.
void Prepare(RspWorkAgentInfo& m)
{
    m.agentInfo = new WorkAgentInfo;
}
// ReqJobCreate2 likewise needs step set to an object before it encodes.
void Prepare(ReqJobCreate2& m)
{
    m.step = new JobStepShellCmd;
}

struct AlternativeRow {
    // The Quv choice id that the row's member maps to, checked against the enumeration at compile
    // time by the static_assert in ROW.
    int choiceId;
    const char* className;
    // The tag octets expected right after the packet's version and append.
    const char* identifier;
    std::function<void(Quv&)> setAlternative;    // a fresh object of the row's class
    std::function<bool(const Quv&)> holdsClass;  // the decoded alternative is of that class
};

void PrintTo(const AlternativeRow& row, std::ostream* os)
{
    *os << row.className;
}

// One example per block, its name, octets and values on lines of their own.
// clang-format off
#define ROW(cid, member, Class, identifierOctets)                                               \
    AlternativeRow{cid, #Class, identifierOctets,                                               \
                   [](Quv& q) {                                                                 \
                       static_assert(Quv::member##Cid == cid, "choice ids follow the table");  \
                       Prepare(ALT(q, member, Class));                                          \
                   },                                                                           \
                   [](const Quv& q) { return q.member != nullptr && typeid(*q.member) == typeid(Class); }},

// One row per choice id from 0 to 103, in order. The high-tag numbers work out as, for example, BF
// 81 48 = [200], 128 + 72, and BF 83 10 = [400], 3 * 128 + 16.
const AlternativeRow kAlternatives[] = {
        ROW(0, reqWorkCmdCreate, ReqWorkCmdCreate, "BF 64")
        ROW(1, rspWorkCmdCreate, RspWorkCmdCreate, "BF 65")
        ROW(2, reqWorkCmdSetAction, ReqWorkCmdSetAction, "BF 66")
        ROW(3, rspWorkCmdSetAction, RspWorkCmdSetAction, "BF 67")
        ROW(4, reqWorkCmdQuery, ReqWorkCmdQuery, "BF 68")
        ROW(5, rspWorkCmdQuery, RspWorkCmdQuery, "BF 69")
        ROW(6, reqWorkCmdDelete, ReqWorkCmdDelete, "BF 6A")
        ROW(7, rspWorkCmdDelete, RspWorkCmdDelete, "BF 6B")
        ROW(8, reqWorkFileSrcCreate, ReqWorkFileSrcCreate, "BF 81 48")
        ROW(9, rspWorkFileSrcCreate, RspWorkFileSrcCreate, "BF 81 49")
        ROW(10, reqWorkFileDstCreate, ReqWorkFileDstCreate, "BF 81 4A")
        ROW(11, rspWorkFileDstCreate, RspWorkFileDstCreate, "BF 81 4B")
        ROW(12, reqWorkFileDstSetAction, ReqWorkFileDstSetAction, "BF 81 4C")
        ROW(13, rspWorkFileDstSetAction, RspWorkFileDstSetAction, "BF 81 4D")
        ROW(14, reqWorkFileDstQuery, ReqWorkFileDstQuery, "BF 81 4E")
        ROW(15, rspWorkFileDstQuery, RspWorkFileDstQuery, "BF 81 4F")
        ROW(16, reqWorkFileSrcDelete, ReqWorkFileSrcDelete, "BF 81 50")
        ROW(17, rspWorkFileSrcDelete, RspWorkFileSrcDelete, "BF 81 51")
        ROW(18, reqWorkFileDstDelete, ReqWorkFileDstDelete, "BF 81 52")
        ROW(19, rspWorkFileDstDelete, RspWorkFileDstDelete, "BF 81 53")
        ROW(20, reqWorkFileAgentGet, ReqWorkFileAgentGet, "BF 81 54")
        ROW(21, rspWorkFileAgentGet, RspWorkFileAgentGet, "BF 81 55")
        ROW(22, reqWorkAgentHeartbeat, ReqWorkAgentHeartbeat, "BF 82 2C")
        ROW(23, rspWorkAgentHeartbeat, RspWorkAgentHeartbeat, "BF 82 2D")
        ROW(24, reqWorkAgentConnectNewServer, ReqWorkAgentConnectNewServer, "BF 82 2E")
        ROW(25, rspWorkAgentConnectNewServer, RspWorkAgentConnectNewServer, "BF 82 2F")
        ROW(26, reqWorkAgentInfo, ReqWorkAgentInfo, "BF 82 30")
        ROW(27, rspWorkAgentInfo, RspWorkAgentInfo, "BF 82 31")
        ROW(28, reqWorkAgentExit, ReqWorkAgentExit, "BF 82 32")
        ROW(29, reqWorkServerHeartbeat, ReqWorkServerHeartbeat, "BF 83 10")
        ROW(30, rspWorkServerHeartbeat, RspWorkServerHeartbeat, "BF 83 11")
        ROW(31, rspWorkServerAgentStatus, RspWorkServerAgentStatus, "BF 83 12")
        ROW(32, reqWorkServerAllAgentStatus, ReqWorkServerAllAgentStatus, "BF 83 13")
        ROW(33, rspWorkServerAllAgentStatus, RspWorkServerAllAgentStatus, "BF 83 14")
        ROW(34, reqWorkServerExit, ReqWorkServerExit, "BF 83 15")
        ROW(35, reqRsAgentStatus, ReqRsAgentStatus, "BF 83 42")
        ROW(36, rspRsAgentStatus, RspRsAgentStatus, "BF 83 43")
        ROW(37, reqJobCreateList, ReqJobCreateList, "BF 83 74")
        ROW(38, rspJobCreateList, RspJobCreateList, "BF 83 75")
        ROW(39, reqJobSetActionList, ReqJobSetActionList, "BF 83 76")
        ROW(40, rspJobSetActionList, RspJobSetActionList, "BF 83 77")
        ROW(41, reqJobUpdateList, ReqJobUpdateList, "BF 83 78")
        ROW(42, rspJobUpdateList, RspJobUpdateList, "BF 83 79")
        ROW(43, reqJobQueryAllList, ReqJobQueryAllList, "BF 83 7A")
        ROW(44, rspJobQueryAllList, RspJobQueryAllList, "BF 83 7B")
        ROW(45, reqJobQueryFieldList, ReqJobQueryFieldList, "BF 83 7C")
        ROW(46, rspJobQueryFieldList, RspJobQueryFieldList, "BF 83 7D")
        ROW(47, reqJobDeleteList, ReqJobDeleteList, "BF 84 00")
        ROW(48, rspJobDeleteList, RspJobDeleteList, "BF 84 01")
        ROW(49, reqJobQuerySys, ReqJobQuerySys, "BF 84 58")
        ROW(50, rspJobQuerySys, RspJobQuerySys, "BF 84 59")
        ROW(51, reqWorkAgentGetNewWs, ReqWorkAgentGetNewWs, "BF 82 33")
        ROW(52, rspWorkAgentGetNewWs, RspWorkAgentGetNewWs, "BF 82 34")
        ROW(53, rspQuvError, RspQuvError, "BF 84 5A")
        ROW(54, rspWorkFileSrcCreate2, RspWorkFileSrcCreate2, "BF 84 5B")
        ROW(55, reqWorkFileDstCreate2, ReqWorkFileDstCreate2, "BF 84 5C")
        ROW(56, reqWorkServerWAPath, ReqWorkServerWAPath, "BF 84 5D")
        ROW(57, rspWorkServerWAPath, RspWorkServerWAPath, "BF 84 5E")
        ROW(58, rspRsAgentStatus2, RspRsAgentStatus2, "BF 84 5F")
        ROW(59, reqRsAgentSrcToDstPath, ReqRsAgentSrcToDstPath, "BF 84 60")
        ROW(60, rspRsAgentSrcToDstPath, RspRsAgentSrcToDstPath, "BF 84 61")
        ROW(61, rspRsAgentSrcToDstPathFailed, RspRsAgentSrcToDstPathFailed, "BF 84 62")
        ROW(62, reqWorkFileAgentHeartbeat, ReqWorkFileAgentHeartbeat, "BF 84 63")
        ROW(63, reqSerialJobCreateList, ReqSerialJobCreateList, "BF 85 3C")
        ROW(64, rspSerialJobCreateList, RspSerialJobCreateList, "BF 85 3D")
        ROW(65, reqSerialJobEraseList, ReqSerialJobEraseList, "BF 85 3E")
        ROW(66, rspSerialJobEraseList, RspSerialJobEraseList, "BF 85 3F")
        ROW(67, reqSerialJobDeleteList, ReqSerialJobDeleteList, "BF 85 40")
        ROW(68, rspSerialJobDeleteList, RspSerialJobDeleteList, "BF 85 41")
        ROW(69, reqJobCreate2, ReqJobCreate2, "BF 84 02")
        ROW(70, reqJobQueryQUVAgentList, ReqJobQueryQUVAgentList, "BF 84 03")
        ROW(71, rspJobQueryQUVAgent, RspJobQueryQUVAgent, "BF 84 04")
        ROW(72, reqJobQueryKPLAgentList, ReqJobQueryKPLAgentList, "BF 84 05")
        ROW(73, rspJobQueryKPLAgent, RspJobQueryKPLAgent, "BF 84 06")
        ROW(74, reqTestSpeedGet, ReqTestSpeedGet, "BF 87 04")
        ROW(75, rspTestSpeedGet, RspTestSpeedGet, "BF 87 05")
        ROW(76, reqSessionKey, ReqSessionKey, "BF 86 20")
        ROW(77, rspSessionKey, RspSessionKey, "BF 86 21")
        ROW(78, rspSessionKeyUsed, RspSessionKeyUsed, "BF 86 22")
        ROW(79, rspSessionKey2, RspSessionKey2, "BF 86 23")
        ROW(80, reqAllSessionKey, ReqAllSessionKey, "BF 86 24")
        ROW(81, rspAllSessionKey, RspAllSessionKey, "BF 86 25")
        ROW(82, reqJobAuthority, ReqJobAuthority, "BF 86 52")
        ROW(83, rspJobAuthority, RspJobAuthority, "BF 86 53")
        ROW(84, reqJobAuthorityList, ReqJobAuthorityList, "BF 86 54")
        ROW(85, rspJobAuthorityList, RspJobAuthorityList, "BF 86 55")
        ROW(86, reqWorkCmdCreateEnc, ReqWorkCmdCreateEnc, "BF 78")
        ROW(87, reqWorkCmdSetActionEnc, ReqWorkCmdSetActionEnc, "BF 7A")
        ROW(88, reqWorkFileSrcCreateEnc, ReqWorkFileSrcCreateEnc, "BF 81 5C")
        ROW(89, reqWorkFileDstCreateEnc, ReqWorkFileDstCreateEnc, "BF 81 5E")
        ROW(90, reqWorkFileDstSetActionEnc, ReqWorkFileDstSetActionEnc, "BF 81 60")
        ROW(91, reqJobCreateEncList, ReqJobCreateEncList, "BF 84 08")
        ROW(92, reqJobSetActionEncList, ReqJobSetActionEncList, "BF 84 0A")
        ROW(93, reqJobUpdateEncList, ReqJobUpdateEncList, "BF 84 0C")
        ROW(94, reqJobDeleteEncList, ReqJobDeleteEncList, "BF 84 14")
        ROW(95, reqJobCreate2Enc, ReqJobCreate2Enc, "BF 84 16")
        ROW(96, reqWorkFileDstCreate2Enc, ReqWorkFileDstCreate2Enc, "BF 84 70")
        ROW(97, reqTemplateUpdate, ReqTemplateUpdate, "BF 84 71")
        ROW(98, rspTemplateUpdate, RspTemplateUpdate, "BF 84 72")
        ROW(99, reqAccessServerHeartbeat, ReqAccessServerHeartbeat, "BF 84 73")
        ROW(100, rspAccessServerHeartbeat, RspAccessServerHeartbeat, "BF 84 74")
        ROW(101, reqJobCreate2EncNew, ReqJobCreate2EncNew, "BF 84 75")
        ROW(102, reqJobServerHeartbeat, ReqJobServerHeartbeat, "BF 84 76")
        ROW(103, rspJobServerHeartbeat, RspJobServerHeartbeat, "BF 84 77")
};
#undef ROW
// clang-format on

class QuvAlternative : public testing::TestWithParam<AlternativeRow> {};

// Each alternative is sent in a packet, its identifier is read at a fixed offset, and the decode
// must yield the same choice id and class.
TEST_P(QuvAlternative, TravelsUnderItsIdentifier)
{
    const AlternativeRow& row = GetParam();
    QuvPacket sent;
    // The envelope sets version 4 and append 0, six octets after the packet's header.
    row.setAlternative(Envelope(sent, 0));
    const Bytes octets = Encode(sent);
    ASSERT_GT(octets.size(), 2u);

    // 30 L, version 02 01 04, append 02 01 00, then the alternative's identifier.
    const size_t lengthOctets = (octets[1] & 0x80) ? 1 + (octets[1] & 0x7F) : 1;
    // The identifier starts after the packet tag, its length octets and those six: with a
    // one-octet length that is 1 + 1 + 6 = 8, and with 81 xx it is 9.
    const size_t at = 1 + lengthOctets + 6;
    const Bytes identifier = octet_examples::FromHex<Bytes>(row.identifier);
    ASSERT_GE(octets.size(), at + identifier.size());
    EXPECT_EQ(row.identifier,
              octet_examples::ToHex(Bytes(octets.begin() + at, octets.begin() + at + identifier.size())));

    QuvPacket received;
    size_t used = 0;
    ASSERT_TRUE(Decode(received, octets, used));
    EXPECT_EQ(octets.size(), used);
    ASSERT_NE(nullptr, received.body);
    EXPECT_EQ(row.choiceId, static_cast<int>(received.body->choiceId));
    // The typeid comparison rejects a decode that built any class other than the row's.
    EXPECT_TRUE(row.holdsClass(*received.body));
    // Re-encoding the decoded packet must give the same octets.
    EXPECT_EQ(octet_examples::ToHex(octets), octet_examples::ToHex(Encode(received)));
}

INSTANTIATE_TEST_SUITE_P(QuvPktExamples, QuvAlternative, testing::ValuesIn(kAlternatives),
                         [](const testing::TestParamInfo<AlternativeRow>& row) { return row.param.className; });

// ---------------------------------------------------------------------------
// INTEGER content octets: the minimal two's complement form of the 32 bits,
// carried here in a heartbeat's agentId (30 L 02 n content).

struct IntegerExample {
    const char* name;
    int32_t value;
    const char* content;
};

// Minimal means no leading octet that only repeats the sign: 128 needs 00 80 because 80 alone
// reads as -128, -129 needs FF 7F, and Ip(200, 0, 0, 0) = 200 needs 00 C8. 5ull << 30 is
// 0x140000000, so its High32 is 1, which with the top bit set gives 80 00 00 01.
const IntegerExample kIntegerExamples[] = {
    {"Zero", 0, "00"},
    {"Max1Octet", 127, "7F"},
    {"Min2Octets", 128, "00 80"},
    {"MinusOne", -1, "FF"},
    {"Minus128", -128, "80"},
    {"Minus129", -129, "FF 7F"},
    {"Max32", 2147483647, "7F FF FF FF"},
    {"Min32", -2147483647 - 1, "80 00 00 00"},
    {"WorkIdAllOnes", Low32(4294967295ull), "FF"},
    {"Address1_0_0_0", Ip(1, 0, 0, 0), "01"},
    {"Address200_0_0_0", Ip(200, 0, 0, 0), "00 C8"},
    {"Address10_0_0_1", Ip(10, 0, 0, 1), "01 00 00 0A"},
    {"Address10_1_2_3", Ip(10, 1, 2, 3), "03 02 01 0A"},
    {"Address192_168_1_10", Ip(192, 168, 1, 10), "0A 01 A8 C0"},
    {"Address10_1_2_200IsNegative", Ip(10, 1, 2, 200), "C8 02 01 0A"},
    {"Address192_168_1_200IsNegative", Ip(192, 168, 1, 200), "C8 01 A8 C0"},
    {"Port8080", 8080, "1F 90"},
    {"Port65536", 65536, "01 00 00"},
    {"Version7_0_39", Version(7, 0, 39), "07 00 00 27"},
    {"Size5GiBLow", Low32(5ull << 30), "40 00 00 00"},
    {"Size3GiBLowIsNegative", Low32(3ull << 30), "C0 00 00 00"},
    {"Size3e9LowIsNegative", Low32(3000000000ull), "B2 D0 5E 00"},
    {"Size5e9Low", Low32(5000000000ull), "2A 05 F2 00"},
    {"PreGetMarkOn5GiB", static_cast<int32_t>(0x80000000u | static_cast<uint32_t>(High32(5ull << 30))), "80 00 00 01"},
};

void PrintTo(const IntegerExample& ex, std::ostream* os)
{
    *os << ex.name;
}

class IntegerContent : public testing::TestWithParam<IntegerExample> {};

// Each value is checked in both directions through the heartbeat, whose agentId is its only
// member.
TEST_P(IntegerContent, BothDirections)
{
    const IntegerExample& ex = GetParam();
    const Bytes content = octet_examples::FromHex<Bytes>(ex.content);
    // The whole encoding is 30 (n + 2) 02 n content; for 128 that is 30 04 02 02 00 80.
    Bytes expected = {0x30, static_cast<unsigned char>(content.size() + 2), 0x02,
                      static_cast<unsigned char>(content.size())};
    expected.insert(expected.end(), content.begin(), content.end());

    ReqWorkAgentHeartbeat sent;
    sent.agentId = ex.value;
    EXPECT_EQ(octet_examples::ToHex(expected), octet_examples::ToHex(Encode(sent)));

    ReqWorkAgentHeartbeat received;
    size_t used = 0;
    ASSERT_TRUE(Decode(received, expected, used));
    EXPECT_EQ(ex.value, Int(received.agentId));
}

INSTANTIATE_TEST_SUITE_P(QuvPktExamples, IntegerContent, testing::ValuesIn(kIntegerExamples),
                         [](const testing::TestParamInfo<IntegerExample>& row) { return row.param.name; });

// ---------------------------------------------------------------------------
// Definite length octets, carried by an OCTET STRING of that many octets.

struct LengthExample {
    size_t length;
    const char* octets;
};

// Lengths up to 127 take one octet; longer ones start with 0x80 plus the count of length octets
// that follow, so 256 becomes 82 01 00 and 65536 becomes 83 01 00 00.
const LengthExample kLengthExamples[] = {
    {127, "7F"},
    {128, "81 80"},
    {255, "81 FF"},
    {256, "82 01 00"},
    {65535, "82 FF FF"},
    {65536, "83 01 00 00"},
    {16777215, "83 FF FF FF"},
    {16777216, "84 01 00 00 00"},
};

void PrintTo(const LengthExample& ex, std::ostream* os)
{
    *os << ex.length;
}

class LengthOctets : public testing::TestWithParam<LengthExample> {};

// An OCTET STRING of exactly the example's length forces those length octets, which are then found
// and checked in the encoding.
TEST_P(LengthOctets, BothDirections)
{
    const LengthExample& ex = GetParam();
    std::string payload(ex.length, '\0');
    // i * 7 truncated to a char makes the octets vary, so a shifted or cut copy shows in the
    // memcmp.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7);

    ReqAccessServerHeartbeat sent;
    SetOcts(sent.ipAndPort, payload);
    // 32 spare octets cover the tags and length octets around the payload, at most 12 for the
    // largest example: 1 + 5 for the OCTET STRING and 1 + 5 for the SEQUENCE.
    const Bytes encoded = Encode(sent, ex.length + 32);
    const Bytes lengthOctets = octet_examples::FromHex<Bytes>(ex.octets);
    // The OCTET STRING's content ends the encoding, so it starts the payload length back from the
    // end.
    const size_t headerEnd = encoded.size() - ex.length;
    ASSERT_GE(headerEnd, lengthOctets.size() + 1);
    // The tag 04 sits just before the length octets.
    EXPECT_EQ(0x04, encoded[headerEnd - lengthOctets.size() - 1]);
    EXPECT_EQ(
        octet_examples::ToHex(lengthOctets),
        octet_examples::ToHex(Bytes(encoded.begin() + headerEnd - lengthOctets.size(), encoded.begin() + headerEnd)));
    EXPECT_EQ(0, std::memcmp(payload.data(), encoded.data() + headerEnd, ex.length));

    ReqAccessServerHeartbeat received;
    size_t used = 0;
    ASSERT_TRUE(Decode(received, encoded, used));
    EXPECT_EQ(encoded.size(), used);
    // The decode gives back the full length.
    ASSERT_EQ(ex.length, received.ipAndPort.Len());
    EXPECT_EQ(0, std::memcmp(payload.data(), static_cast<const char*>(received.ipAndPort), ex.length));
}

INSTANTIATE_TEST_SUITE_P(QuvPktExamples, LengthOctets, testing::ValuesIn(kLengthExamples),
                         [](const testing::TestParamInfo<LengthExample>& row) {
                             return "Length" + std::to_string(row.param.length);
                         });

// ---------------------------------------------------------------------------
// Encodings the encoder never writes but the decoder accepts, and encodings
// it refuses with the runtime's text on the standard error stream.

struct DecodeExample {
    std::string name;
    std::string hex;
    // Whether the decode is expected to succeed.
    bool accepted;
    std::string stderrText;                             // the one line expected on stderr; "" = none
    std::function<bool(const Bytes&, size_t&)> decode;  // true when the decode succeeded
};

// The check runs only on a successful decode; warning is the line expected on stderr even when the
// decode succeeds.
template <class T>
DecodeExample Accepts(const std::string& name, const std::string& hex, std::function<void(T&)> check,
                      const std::string& warning = "")
{
    return {name, hex, true, warning, [check](const Bytes& octets, size_t& used) {
                T value;
                const bool ok = Decode(value, octets, used);
                if (ok)
                    check(value);
                return ok;
            }};
}

template <class T>
DecodeExample Refuses(const std::string& name, const std::string& hex, const std::string& text)
{
    return {name, hex, false, text, [](const Bytes& octets, size_t& used) {
                T value;  // destroyed with whatever the failed decode left in it
                return Decode(value, octets, used);
            }};
}

// In the refused rows, 31 is a SET tag where the packet's SEQUENCE belongs, a five-octet INTEGER
// is refused, 30 04 declares one octet more than its INTEGER uses, and BF 84 78, [632], is one
// past the last alternative [631]. Each row's text is the one line written to stderr.
std::vector<DecodeExample> DecodeExamples()
{
    // The accepted rows cover indefinite lengths (80) closed by 00 00, an OCTET STRING built from
    // the segments 61 62 and 63 that reads back as abc, and an end-of-contents of 00 01 that is
    // accepted with its warning.
    return {
        Accepts<ReqWorkAgentHeartbeat>("IndefiniteLengthSequence", "30 80 02 01 01 00 00",
                                       [](ReqWorkAgentHeartbeat& m) { EXPECT_EQ(1, Int(m.agentId)); }),
        Accepts<ReqAccessServerHeartbeat>("ConstructedOctetString", "30 0B 24 80 04 02 61 62 04 01 63 00 00",
                                          [](ReqAccessServerHeartbeat& m) { EXPECT_EQ("abc", OctsOf(m.ipAndPort)); }),
        Accepts<QuvPacket>("VersionIsNotChecked", "30 0F 02 01 05 02 01 00 BF 82 2C 05 30 03 02 01 01",
                           [](QuvPacket& p) {
                               // Version 5 decodes, even though every packet written here carries
                               // 4.
                               EXPECT_EQ(5, Int(p.version));
                               ASSERT_NE(nullptr, p.body);
                               ASSERT_EQ(Quv::reqWorkAgentHeartbeatCid, p.body->choiceId);
                               EXPECT_EQ(1, Int(p.body->reqWorkAgentHeartbeat->agentId));
                           }),
        Accepts<ReqAllSessionKey>(
            "IndefiniteListWithBadEndOfContents", "30 10 02 01 02 30 80 02 01 01 00 01 02 01 00 02 01 00",
            [](ReqAllSessionKey& m) {
                // The bad end-of-contents still ends the list after its one element.
                const auto ids = Elements(m.ids);
                ASSERT_EQ(1u, ids.size());
                EXPECT_EQ(1, Int(*ids[0]));
            },
            "Warning - second octet of EOC not zero"),

        Refuses<QuvPacket>("PacketNotASequence", "31 0F 02 01 04 02 01 00 BF 82 2C 05 30 03 02 01 01",
                           "QuvPacket::BDec: ERROR - wrong tag"),
        Refuses<ReqWorkAgentHeartbeat>("IntegerOfFiveOctets", "30 07 02 05 00 80 00 00 00",
                                       "AsnInt::BDecContent: ERROR - integer is too big to decode."),
        Refuses<ReqWorkAgentHeartbeat>("SequenceLongerThanItsMembers", "30 04 02 01 01 00",
                                       "ERROR - Length discrepancy on sequence."),
        Refuses<RspWorkAgentInfo>("AgentInfoWithFifthInteger",
                                  "30 11 30 0F 02 01 01 02 01 02 02 01 03 02 01 04 02 01 05",
                                  "ERROR - Length discrepancy on sequence."),
        Refuses<RspWorkAgentInfo>("OctetStringWhereIntegerBelongs", "30 0E 30 0C 02 01 01 04 01 41 02 01 03 02 01 04",
                                  "ERROR - SEQUENCE is missing non-optional elmt."),
        Refuses<ReqAllSessionKey>("OctetStringInIntegerList", "30 0E 02 01 02 30 03 04 01 41 02 01 00 02 01 00",
                                  "Unexpected Tag"),
        Refuses<RspWorkServerAgentStatus>("IntegerInAgentInfoList", "30 0D 30 03 02 01 01 30 00 02 01 00 02 01 00",
                                          "Unexpected Tag"),
        Refuses<RspWorkServerAgentStatus>("AgentInfoInIntegerList",
                                          "30 18 30 00 30 0E 30 0C 02 01 01 02 01 02 02 01 03 02 01 04 "
                                          "02 01 00 02 01 00",
                                          "Unexpected Tag"),
        Refuses<QuvPacket>("BodyTagPastTheLast", "30 0F 02 01 04 02 01 00 BF 84 78 05 30 03 02 01 01",
                           "ERROR - SEQUENCE is missing non-optional elmt."),
        Refuses<Quv>("ChoiceTagPastTheLast", "BF 84 78 05 30 03 02 01 01", "ERROR - unexpected tag in CHOICE"),
        Refuses<QuvPacket>("AlternativeNotASequence", "30 0F 02 01 04 02 01 00 BF 82 2C 05 31 03 02 01 01",
                           "Unexpected Tag"),
        Refuses<ReqWorkCmdCreateEnc>("EncryptedRequestWithWorkIdFirst",
                                     "30 13 02 01 05 04 02 AA BB 02 01 01 02 01 00 02 01 00 02 01 00",
                                     "ERROR - SEQUENCE is missing non-optional elmt."),
    };
}

void PrintTo(const DecodeExample& ex, std::ostream* os)
{
    *os << ex.name;
}

class DecodeOnly : public testing::TestWithParam<DecodeExample> {};

// Each row is decoded with stderr captured, and the result, the octets used and the captured text
// are checked against the row.
TEST_P(DecodeOnly, AcceptsOrRefusesWithItsText)
{
    const DecodeExample& ex = GetParam();
    const Bytes octets = octet_examples::FromHex<Bytes>(ex.hex);
    size_t used = 0;
    // Only the decode runs while stderr is captured, so the captured text comes from it alone.
    testing::internal::CaptureStderr();
    const bool ok = ex.decode(octets, used);
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(ex.accepted, ok);
    if (ex.accepted) {
        // Only accepted rows must consume all octets.
        EXPECT_EQ(octets.size(), used);
    }
    // A failed check writes its one line and ends the decode at once.
    EXPECT_EQ(ex.stderrText.empty() ? "" : ex.stderrText + "\n", errors);
}

// Rows are named after their examples.
INSTANTIATE_TEST_SUITE_P(QuvPktExamples, DecodeOnly, testing::ValuesIn(DecodeExamples()),
                         [](const testing::TestParamInfo<DecodeExample>& row) { return row.param.name; });

}  // namespace
