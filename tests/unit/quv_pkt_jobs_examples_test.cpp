// Octet examples of the job-management, template, routing and authority
// messages, checked in both directions against the generated classes: a
// filled object must encode to exactly the listed octets, and the octets must
// decode to the same values (and encode back unchanged). Hostile variants of
// the same shapes must fail with the runtime's texts, and the printing and
// copying rules that are particular to these types are pinned here as well.

#include "octet_examples.h"
#include "quv_pkt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------------------
// Octet helpers
// ---------------------------------------------------------------------------

using octet_examples::FromHex;
using octet_examples::Sequence;
using octet_examples::Tlv;
using octet_examples::ToHex;

// Encodes v as a BER INTEGER (tag 02) with the shortest content that still reads back as the same
// signed value. Traced below: 300 gives 02 02 01 2C, -1 gives 02 01 FF, and INT32_MIN gives 02 04
// 80 00 00 00.
Bytes Int(int32_t v)
{
    Bytes c;
    // Fewest two's-complement octets that keep the sign.
    int n = 4;
    // Starting from four octets, each pass asks whether the leading octet can be dropped. n stops
    // at 1, so zero still gets one content octet, 00.
    while (n > 1) {
        // Shifting by 8*(n-1)-1 keeps the top octet plus the sign bit of the next one. If those
        // bits are all zeros or all ones, the top octet only repeats the sign. For 300 with n = 2
        // the shift is 7 and gives 2, so both octets stay. For 128 it gives 1, so 128 keeps its
        // leading 00.
        int32_t top9 = v >> (8 * (n - 1) - 1);
        if (top9 != 0 && top9 != -1)
            break;
        --n;
    }
    // Writes the n kept octets most significant first. The arithmetic shift and the 0xFF mask also
    // produce the right octets for negative values.
    for (int i = n - 1; i >= 0; --i)
        c.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return Tlv(FromHex("02"), c);
}
// Wraps raw octets as a primitive OCTET STRING with tag 04; Oct("") gives 04 00.
Bytes Oct(const Bytes& s)
{
    return Tlv(FromHex("04"), s);
}
// Wraps inner under a tag given in hex, such as BF 84 00 or A2. inner is used as the content
// unchanged, so a caller passes a complete Sequence when the alternative holds one.
Bytes Alt(const char* idHex, const Bytes& inner)
{
    return Tlv(FromHex(idHex), inner);
}

// The unit every example travels in: version 4, append 0, then the body.
Bytes Packet(const Bytes& body)
{
    // The result is 30, then a length covering the six octets of the two INTEGERs plus the body,
    // then 02 01 04 02 01 00 and the body. WholeUnitsAsListed pins three such units.
    return Sequence({Int(4), Int(0), body});
}

// ---------------------------------------------------------------------------
// Codec helpers over the class API
// ---------------------------------------------------------------------------

template <class T>
bool EncodePdu(T& obj, Bytes* out)
{
    // A fixed 64 KiB scratch buffer, ample for every value in this file; the largest, in
    // LongStdOutTakesLongLengthForms, needs 276 octets.
    std::vector<char> mem(1 << 16);
    AsnBuf b;
    b.Init(mem.data(), mem.size());
    // The buffer is switched to reverse-write mode before encoding. Afterwards DataPtr and DataLen
    // span the finished octets, which the assign below copies out.
    b.ResetInWriteRvsMode();
    AsnLen n = 0;
    // BEncPdu reports the written length through n. A false result, as for a missing step or a
    // void CHOICE in the tests further down, returns before out is touched.
    if (!obj.BEncPdu(b, n))
        return false;
    out->assign(b.DataPtr(), b.DataLen());
    // The reported length must equal the octets taken from the buffer, so a miscounted length
    // fails even when the octets look right.
    EXPECT_EQ(n, out->size());
    return true;
}

template <class T>
int DecodePdu(const Bytes& in, T& obj, AsnLen* used)
{
    std::vector<char> mem(in.begin(), in.end());
    mem.push_back(0);  // never a null data pointer, not part of the data
    AsnBuf b;
    // Only in.size() octets are installed, so the appended zero is never read as data, and an
    // empty input still installs a valid pointer.
    b.InstallData(mem.data(), in.size());
    AsnLen n = 0;
    // The tests below treat BDecPdu's result as 1 for success and 0 for failure. n is the number
    // of octets consumed, which callers compare with the input size to catch input left unread.
    int ok = obj.BDecPdu(b, n);
    *used = n;
    return ok;
}

template <class T>
std::string PrintOf(const T& obj)
{
    // Print writes the value's text form. ExpectDecodes compares values by this text, and the
    // printing tests check it directly.
    std::ostringstream os;
    obj.Print(os);
    return os.str();
}

// Templates, so that the member's own class does the work (it may own its
// octets differently from the runtime's base class).
template <class Octs>
std::string Str(const Octs& o)
{
    // The member converts to a pointer to its octets. Len is checked first, so a zero-length value
    // never builds a string from that pointer.
    const char* p = o;
    return o.Len() ? std::string(p, o.Len()) : std::string();
}
template <class Octs>
void SetOcts(Octs& o, const Bytes& v)
{
    // Set takes a pointer and a length, so values holding zero octets or non-text octets, such as
    // those from FromHex, are stored whole.
    o.Set(v.data(), v.size());
}

// Number of elements, walking the list forwards.
template <class L>
size_t Size(L& list)
{
    size_t n = 0;
    // Moves the list's current element. After Size the cursor has run past the end, so a caller
    // must position it again, as At does, before using Curr.
    for (list.SetCurrToFirst(); list.Curr(); list.GoNext())
        ++n;
    return n;
}
template <class L>
auto At(L& list, size_t index) -> decltype(list.Curr())
{
    // SetCurrElmt picks the element by zero-based index and Curr returns it. The return type
    // follows Curr, so it is the element pointer type of whichever list is passed.
    list.SetCurrElmt(index);
    return list.Curr();
}

// The value fill builds encodes to exactly the octets.
template <class T>
void ExpectEncodes(const std::function<void(T&)>& fill, const Bytes& octets)
{
    // A default value changed only by fill. Members fill leaves alone keep their constructed
    // values, which the examples list as 02 01 00 or 04 00.
    T filled;
    fill(filled);
    Bytes out;
    ASSERT_TRUE(EncodePdu(filled, &out));
    // Compared as hex text so that a failure shows the differing octets readably.
    EXPECT_EQ(ToHex(out), ToHex(octets));
}

// The octets decode, all of them, to the value fill builds, and encode back
// unchanged. Values are compared by their printed form, which names every
// member with its value; the encoding back pins what it leaves out (which
// alternative a CHOICE holds, the two secrets ReqJobAuthority masks).
template <class T>
void ExpectDecodes(const Bytes& octets, const std::function<void(T&)>& fill)
{
    T decoded;
    AsnLen used = 0;
    // ASSERT, so a failed decode stops here instead of comparing a half-built value.
    ASSERT_EQ(DecodePdu(octets, decoded, &used), 1);
    // Every octet must be consumed; a value that decodes from only a prefix of the input fails
    // here.
    EXPECT_EQ(used, octets.size());
    T filled;
    fill(filled);
    // A fresh value is filled independently, so a decoder that leaves a member at its default is
    // caught whenever fill sets that member.
    EXPECT_EQ(PrintOf(decoded), PrintOf(filled));
    Bytes again;
    // Re-encoding the decoded value must give the input back, which covers what the printed form
    // leaves out.
    ASSERT_TRUE(EncodePdu(decoded, &again));
    EXPECT_EQ(ToHex(again), ToHex(octets));
}

template <class T>
void ExpectBothDirections(const Bytes& octets, const std::function<void(T&)>& fill)
{
    // Encoding is checked first; each direction builds its own value from fill, so the two checks
    // share no object.
    ExpectEncodes(fill, octets);
    ExpectDecodes(octets, fill);
}

// Installs a new alternative object in a body and returns it.
template <class T>
T* Put(Quv& q, Quv::ChoiceIdEnum cid, T*& slot)
{
    // Sets the body's alternative selector and fills the pointer member passed as slot. Nothing
    // here ties slot to cid, so each caller must pass the member that belongs to the chosen
    // alternative.
    q.choiceId = cid;
    slot = new T;
    return slot;
}

// ---------------------------------------------------------------------------
// Valid examples, carried as the body of a packet
// ---------------------------------------------------------------------------

// The octets and the value of one alternative: each field is written once,
// in fill; the decoded value is compared with the filled one as a whole.
struct BodyExample {
    // Used verbatim as the test name suffix, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    Bytes body;                      // the alternative's octets
    std::function<void(Quv&)> fill;  // builds the value
};

// gtest calls PrintTo to show a parameter in failure messages; printing only the name keeps the
// octets and the std::function out of them.
void PrintTo(const BodyExample& e, std::ostream* os)
{
    *os << e.name;
}

// One example per block, its name, octets and values on lines of their own.
// clang-format off
const std::vector<BodyExample>& BodyExamples() {
    // Built once on the first call and returned by reference. PacketFill's lambdas keep references
    // into it, which stay valid because the vector is static.
    static const std::vector<BodyExample> kExamples = {
        // Job creation.
        {"EmptyReqJobCreateList", FromHex("BF 83 74 02 30 00"),
         [](Quv& q) { Put(q, Quv::reqJobCreateListCid, q.reqJobCreateList); }},
        {"RspJobCreateJobIdSplitsHighLow", FromHex("BF 83 75 0D 30 0B 30 09 02 01 00 02 01 01 02 01 05"),
         [](Quv& q) {
             // Append adds an element to the new list and returns it, so the list holds exactly
             // this one response.
             RspJobCreate* r = Put(q, Quv::rspJobCreateListCid, q.rspJobCreateList)->Append();
             // jobId 4294967301 splits into jobIdH 1 and jobIdL 5, which appear as 02 01 01 02 01
             // 05 after ret's 02 01 00.
             const uint64_t jobId = (uint64_t{1} << 32) + 5;
             r->ret = 0;
             r->jobIdH = static_cast<int32_t>(jobId >> 32);
             r->jobIdL = static_cast<int32_t>(jobId & 0xFFFFFFFFu);
         }},
        {"ReqJobCreateKeepsStepKindsInOrder",
         // One job whose steps are a [101] file step and then a [100] shell step.
         FromHex("BF 83 74 5E 30 5C 30 5A 02 01 0A 02 01 01 02 01 02 02 01 03 04 01 61"
                 " 04 01 6B 04 01 74 04 01 64 04 01 75 30 3D"
                 " BF 65 1B 30 19 04 00 04 00 02 01 00 02 01 00 02 01 00 02 01 05 04 01 66"
                 " 02 01 06 04 01 70"
                 " BF 64 1C 30 1A 04 00 04 00 02 01 00 02 01 00 02 01 00 02 01 00 04 01 75"
                 " 04 02 6C 73 02 01 07"),
         [](Quv& q) {
             // The nine header members come in this order, four INTEGERs 10, 1, 2, 3 and then the
             // five one-letter strings, before the step list's SEQUENCE 30 3D.
             ReqJobCreate* c = Put(q, Quv::reqJobCreateListCid, q.reqJobCreateList)->Append();
             c->creatorIp = 10;
             c->flag = 1;
             c->clientModule = 2;
             c->userSignal = 3;
             SetOcts(c->author, "a");
             SetOcts(c->queryKey, "k");
             SetOcts(c->jobType, "t");
             SetOcts(c->jobDesc, "d");
             SetOcts(c->userData, "u");
             // Steps encode in the order they are appended, each under its alternative's tag. The
             // file step's BF 65 comes first and the shell step's BF 64 second, even though its
             // tag number is lower.
             JobStepSingle* file = c->stepList.Append();
             file->choiceId = JobStepSingle::jobStepFileSvrCid;
             file->jobStepFileSvr = new JobStepFileSvr;
             file->jobStepFileSvr->srcAgentId = 5;
             SetOcts(file->jobStepFileSvr->srcFile, "f");
             file->jobStepFileSvr->dstAgentId = 6;
             SetOcts(file->jobStepFileSvr->dstPath, "p");
             JobStepSingle* shell = c->stepList.Append();
             shell->choiceId = JobStepSingle::jobStepShellCmdCid;
             shell->jobStepShellCmd = new JobStepShellCmd;
             SetOcts(shell->jobStepShellCmd->execUser, "u");
             SetOcts(shell->jobStepShellCmd->cmd, "ls");
             shell->jobStepShellCmd->agentId = 7;
         }},
        {"EmptyReqJobCreateEncList", FromHex("BF 84 08 02 30 00"),
         [](Quv& q) { Put(q, Quv::reqJobCreateEncListCid, q.reqJobCreateEncList); }},
        {"EmptyReqJobCreate2EncNew", FromHex("BF 84 75 0F 30 0D 04 00 04 00 04 00 04 00 04 00 02 01 00"),
         [](Quv& q) { Put(q, Quv::reqJobCreate2EncNewCid, q.reqJobCreate2EncNew)->keySn = 0; }},
        // Job actions, updates and deletion.
        {"ReqJobDeleteListOneJob", FromHex("BF 84 00 0A 30 08 30 06 02 01 00 02 01 05"),
         [](Quv& q) {
             ReqJobDelete* d = Put(q, Quv::reqJobDeleteListCid, q.reqJobDeleteList)->Append();
             d->jobIdH = 0;
             d->jobIdL = 5;
         }},
        {"EmptyRspJobDeleteList", FromHex("BF 84 01 02 30 00"),
         [](Quv& q) { Put(q, Quv::rspJobDeleteListCid, q.rspJobDeleteList); }},
        {"ReqJobSetActionEncListEncDataFirst", FromHex("BF 84 0A 0C 30 0A 30 08 04 03 AA BB CC 02 01 01"),
         [](Quv& q) {
             // encData precedes keySn in the octets (04 03 AA BB CC, then 02 01 01), the order
             // this example's name pins.
             ReqJobSetActionEnc* e =
                 Put(q, Quv::reqJobSetActionEncListCid, q.reqJobSetActionEncList)->Append();
             SetOcts(e->encData, FromHex("AA BB CC"));
             e->keySn = 1;
         }},
        {"JobIdHalvesWithTopBitSet",
         // jobIdH 0xFFFFFFFF travels in one octet, jobIdL 0x80000000 in four.
         FromHex("BF 84 00 0D 30 0B 30 09 02 01 FF 02 04 80 00 00 00"),
         [](Quv& q) {
             ReqJobDelete* d = Put(q, Quv::reqJobDeleteListCid, q.reqJobDeleteList)->Append();
             // 0xFFFFFFFF becomes -1 as int32_t, which Int and the runtime both shorten to the
             // single octet FF.
             d->jobIdH = static_cast<int32_t>(0xFFFFFFFFu);
             // 0x80000000 becomes INT32_MIN. Its leading octet 80 is not a sign copy, so all four
             // octets stay.
             d->jobIdL = static_cast<int32_t>(0x80000000u);
         }},
        // Job status query.
        {"ReqJobQueryAllListOneJob", FromHex("BF 83 7A 0D 30 0B 30 09 02 01 00 02 01 01 02 01 02"),
         [](Quv& q) {
             ReqJobQueryAll* a = Put(q, Quv::reqJobQueryAllListCid, q.reqJobQueryAllList)->Append();
             a->jobIdH = 0;
             a->jobIdL = 1;
             a->step = 2;
         }},
        {"RspJobQueryAllAllEmpty",
         // 17 INTEGERs 0 and 10 empty OCTET STRINGs in member order, left at
         // their constructed values.
         FromHex("BF 83 7B 4B 30 49 30 47"
                 " 02 01 00 04 00 02 01 00 02 01 00 02 01 00 02 01 00 02 01 00 02 01 00"
                 " 02 01 00 02 01 00 02 01 00 02 01 00 02 01 00 02 01 00"
                 " 04 00 04 00 04 00 04 00 04 00 04 00 04 00"
                 " 02 01 00 02 01 00 04 00 04 00 02 01 00 02 01 00"),
         [](Quv& q) { Put(q, Quv::rspJobQueryAllListCid, q.rspJobQueryAllList)->Append(); }},
        {"EmptyRspJobQueryAllList", FromHex("BF 83 7B 02 30 00"),
         [](Quv& q) { Put(q, Quv::rspJobQueryAllListCid, q.rspJobQueryAllList); }},
        // Job field queries.
        {"ReqJobQueryFieldListOneJob",
         FromHex("BF 83 7C 15 30 13 30 11 02 01 00 02 01 05 30 06 02 01 03 02 01 04 02 01 01"),
         [](Quv& q) {
             ReqJobQueryField* f =
                 Put(q, Quv::reqJobQueryFieldListCid, q.reqJobQueryFieldList)->Append();
             f->jobIdH = 0;
             f->jobIdL = 5;
             *f->field.Append() = 3;
             *f->field.Append() = 4;
             // The field list encodes as 30 06 02 01 03 02 01 04, between jobIdL and step.
             f->step = 1;
         }},
        {"ReqJobQueryFieldEmptyFieldList", FromHex("BF 83 7C 0F 30 0D 30 0B 02 01 00 02 01 05 30 00 02 01 01"),
         [](Quv& q) {
             // No Append on field, so the empty list still encodes as 30 00 between jobIdL and
             // step.
             ReqJobQueryField* f =
                 Put(q, Quv::reqJobQueryFieldListCid, q.reqJobQueryFieldList)->Append();
             f->jobIdH = 0;
             f->jobIdL = 5;
             f->step = 1;
         }},
        {"RspJobQueryFieldListMixedResults",
         FromHex("BF 83 7D 27 30 25 30 23 02 01 00 02 01 00 02 01 05 30 18"
                 " BF 64 09 30 07 02 01 03 02 02 01 2C BF 65 09 30 07 02 01 04 04 02 61 62"),
         [](Quv& q) {
             RspJobQueryField* f =
                 Put(q, Quv::rspJobQueryFieldListCid, q.rspJobQueryFieldList)->Append();
             f->ret = 0;
             f->jobIdH = 0;
             f->jobIdL = 5;
             QueryFieldResultSingle* num = f->data.Append();
             num->choiceId = QueryFieldResultSingle::retNumCid;
             num->retNum = new RetNum;
             num->retNum->field = 3;
             // 300 needs two content octets, 01 2C, so this INTEGER is 02 02 01 2C and the retNum
             // SEQUENCE has seven content octets.
             num->retNum->value = 300;
             QueryFieldResultSingle* str = f->data.Append();
             str->choiceId = QueryFieldResultSingle::retStrCid;
             str->retStr = new RetStr;
             str->retStr->field = 4;
             SetOcts(str->retStr->value, "ab");
         }},
        // Agent and system queries.
        {"ReqJobQueryQUVAgentListTwoIds", FromHex("BF 84 03 08 30 06 02 01 01 02 01 02"),
         [](Quv& q) {
             // Here the list itself is the alternative, so Append is called on it directly rather
             // than on a member.
             ReqJobQueryQUVAgentList* l =
                 Put(q, Quv::reqJobQueryQUVAgentListCid, q.reqJobQueryQUVAgentList);
             *l->Append() = 1;
             *l->Append() = 2;
         }},
        {"RspJobQueryKPLAgentOneAgent", FromHex("BF 84 06 0F 30 0D 02 01 00 30 08 30 06 02 01 07 02 01 01"),
         [](Quv& q) {
             // details is a list of OnlineInfo SEQUENCEs inside the response's own SEQUENCE, hence
             // 30 08 30 06 after ret.
             RspJobQueryKPLAgent* r = Put(q, Quv::rspJobQueryKPLAgentCid, q.rspJobQueryKPLAgent);
             r->ret = 0;
             OnlineInfo* o = r->details.Append();
             o->agentId = 7;
             o->online = 1;
         }},
        {"EmptyRspJobQuerySys", FromHex("BF 84 59 02 30 00"),
         [](Quv& q) { Put(q, Quv::rspJobQuerySysCid, q.rspJobQuerySys); }},
        {"RspJobQuerySysWithNegative", FromHex("BF 84 59 08 30 06 02 01 03 02 01 FF"),
         [](Quv& q) {
             // -1 encodes as 02 01 FF, the same one-octet form Int produces.
             RspJobQuerySys* l = Put(q, Quv::rspJobQuerySysCid, q.rspJobQuerySys);
             *l->Append() = 3;
             *l->Append() = -1;
         }},
        {"ReqJobQuerySys", FromHex("BF 84 58 08 30 06 02 01 01 02 01 02"),
         [](Quv& q) {
             ReqJobQuerySys* r = Put(q, Quv::reqJobQuerySysCid, q.reqJobQuerySys);
             r->type = 1;
             r->clientModule = 2;
         }},
        // Serial jobs.
        {"ReqSerialJobCreateListOctetJobIds", FromHex("BF 85 3C 10 30 0E 30 0C 30 07 04 01 0A 04 02 0B 0C 02 01 3C"),
         [](Quv& q) {
             ReqSerialJobCreate* c =
                 Put(q, Quv::reqSerialJobCreateListCid, q.reqSerialJobCreateList)->Append();
             // Each job id is an OCTET STRING, not an INTEGER, kept exactly as set: 04 01 0A and
             // 04 02 0B 0C.
             SetOcts(*c->jobIdList.Append(), FromHex("0A"));
             SetOcts(*c->jobIdList.Append(), FromHex("0B 0C"));
             c->timeInterval = 60;
         }},
        {"RspSerialJobCreateListEmptyError", FromHex("BF 85 3D 0C 30 0A 30 08 02 01 00 04 00 02 01 09"),
         [](Quv& q) {
             RspSerialJobCreate* r =
                 Put(q, Quv::rspSerialJobCreateListCid, q.rspSerialJobCreateList)->Append();
             // The member between ret and taskId is not set, so it keeps its empty constructed
             // value and encodes as 04 00.
             r->ret = 0;
             r->taskId = 9;
         }},
        {"ReqSerialJobEraseListEmptyJobIds", FromHex("BF 85 3E 0C 30 0A 30 08 02 01 09 02 01 01 30 00"),
         [](Quv& q) {
             ReqSerialJobErase* e =
                 Put(q, Quv::reqSerialJobEraseListCid, q.reqSerialJobEraseList)->Append();
             // jobIdList gets no elements and encodes as 30 00 after the two INTEGERs.
             e->taskId = 9;
             e->type = 1;
         }},
        {"ReqSerialJobDeleteList", FromHex("BF 85 40 07 30 05 30 03 02 01 09"),
         [](Quv& q) { Put(q, Quv::reqSerialJobDeleteListCid, q.reqSerialJobDeleteList)->Append()->taskId = 9; }},
        // Template updates.
        {"ReqTemplateUpdate", FromHex("BF 84 71 05 30 03 02 01 07"),
         [](Quv& q) { Put(q, Quv::reqTemplateUpdateCid, q.reqTemplateUpdate)->templateId = 7; }},
        {"RspTemplateUpdate", FromHex("BF 84 72 08 30 06 02 01 00 02 01 07"),
         [](Quv& q) {
             RspTemplateUpdate* r = Put(q, Quv::rspTemplateUpdateCid, q.rspTemplateUpdate);
             r->ret = 0;
             r->templateId = 7;
         }},
        // Route-server agent status.
        {"ReqRsAgentStatusNoAgents", FromHex("BF 83 42 04 30 02 30 00"),
         [](Quv& q) { Put(q, Quv::reqRsAgentStatusCid, q.reqRsAgentStatus); }},
        {"ReqRsAgentStatusTwoAgents", FromHex("BF 83 42 0A 30 08 30 06 02 01 01 02 01 02"),
         [](Quv& q) {
             ReqRsAgentStatus* r = Put(q, Quv::reqRsAgentStatusCid, q.reqRsAgentStatus);
             *r->agentIds.Append() = 1;
             *r->agentIds.Append() = 2;
         }},
        {"RspRsAgentStatus2AllEmpty", FromHex("BF 84 5F 0A 30 08 30 00 30 00 30 00 30 00"),
         [](Quv& q) { Put(q, Quv::rspRsAgentStatus2Cid, q.rspRsAgentStatus2); }},
        {"RspRsAgentStatusOneServerEntry",
         FromHex("BF 83 43 13 30 11 02 01 00 30 0A 30 08 30 00 02 01 00 02 01 00 30 00"),
         [](Quv& q) {
             // reqType and the entry's two integers are set to 0, their constructed value anyway.
             // The entry's two lists stay empty, as the 30 00 on each side of 02 01 00 02 01 00
             // shows.
             RspRsAgentStatus* r = Put(q, Quv::rspRsAgentStatusCid, q.rspRsAgentStatus);
             r->reqType = 0;
             RsWsAgentStatus* ws = r->resultWs.Append();
             ws->serverIp = 0;
             ws->serverPort = 0;
         }},
        // Source-to-destination paths.
        {"RspRsAgentSrcToDstPathKeepsOrder", FromHex("BF 84 61 0D 30 0B 02 01 00 30 06 02 01 03 02 01 04"),
         [](Quv& q) {
             RspRsAgentSrcToDstPath* r =
                 Put(q, Quv::rspRsAgentSrcToDstPathCid, q.rspRsAgentSrcToDstPath);
             r->ret = 0;
             *r->path.Append() = 3;
             *r->path.Append() = 4;
         }},
        {"RspRsAgentSrcToDstPathEmpty", FromHex("BF 84 61 07 30 05 02 01 00 30 00"),
         [](Quv& q) { Put(q, Quv::rspRsAgentSrcToDstPathCid, q.rspRsAgentSrcToDstPath)->ret = 0; }},
        {"ReqRsAgentSrcToDstPath", FromHex("BF 84 60 08 30 06 02 01 01 02 01 02"),
         [](Quv& q) {
             ReqRsAgentSrcToDstPath* r =
                 Put(q, Quv::reqRsAgentSrcToDstPathCid, q.reqRsAgentSrcToDstPath);
             r->agentSrc = 1;
             r->agentDst = 2;
         }},
        {"RspRsAgentSrcToDstPathFailedSameShapeOtherTag", FromHex("BF 84 62 08 30 06 02 01 01 02 01 02"),
         [](Quv& q) {
             // Same members and values as the request above, but the octets differ only in the
             // tag, BF 84 62 against BF 84 60. The alternatives are therefore told apart by tag
             // alone.
             RspRsAgentSrcToDstPathFailed* r =
                 Put(q, Quv::rspRsAgentSrcToDstPathFailedCid, q.rspRsAgentSrcToDstPathFailed);
             r->agentSrc = 1;
             r->agentDst = 2;
         }},
        // Job authority.
        {"RspJobAuthorityOneCmdAnswer", FromHex("BF 86 53 0E 30 0C 02 01 00 30 07 A0 05 30 03 02 01 01"),
         [](Quv& q) {
             // The step answer is a CHOICE whose tag A0 wraps the answer's SEQUENCE 30 03, so the
             // result list reads 30 07 A0 05 30 03 02 01 01.
             RspJobAuthority* r = Put(q, Quv::rspJobAuthorityCid, q.rspJobAuthority);
             r->ret = 0;
             RspStepAuthority* s = r->result.Append();
             s->choiceId = RspStepAuthority::rspStepCmdAuthorityCid;
             s->rspStepCmdAuthority = new RspStepCmdAuthority;
             s->rspStepCmdAuthority->authority = 1;
         }},
        {"RspJobAuthorityListOneResponse", FromHex("BF 86 55 10 30 0E 30 0C 02 01 00 30 07 A0 05 30 03 02 01 01"),
         [](Quv& q) {
             // The same response as above, now as the single element of a list alternative, which
             // adds the 30 0C around it.
             RspJobAuthority* r =
                 Put(q, Quv::rspJobAuthorityListCid, q.rspJobAuthorityList)->Append();
             r->ret = 0;
             RspStepAuthority* s = r->result.Append();
             s->choiceId = RspStepAuthority::rspStepCmdAuthorityCid;
             s->rspStepCmdAuthority = new RspStepCmdAuthority;
             s->rspStepCmdAuthority->authority = 1;
         }},
        {"EmptyReqJobAuthorityList", FromHex("BF 86 54 02 30 00"),
         [](Quv& q) { Put(q, Quv::reqJobAuthorityListCid, q.reqJobAuthorityList); }},
        {"EmptyRspJobAuthorityList", FromHex("BF 86 55 02 30 00"),
         [](Quv& q) { Put(q, Quv::rspJobAuthorityListCid, q.rspJobAuthorityList); }},
        {"ReqJobAuthorityEmptySecretsAndSteps", FromHex("BF 86 52 0E 30 0C 02 01 00 04 00 04 00 02 01 00 30 00"),
         [](Quv& q) {
             // Both set to 0, matching the constructed values. password and cookie stay empty as
             // 04 00, and no step is appended, giving 30 00.
             ReqJobAuthority* r = Put(q, Quv::reqJobAuthorityCid, q.reqJobAuthority);
             r->clientModule = 0;
             r->creatorIp = 0;
         }},
    };
    return kExamples;
}
// clang-format on

class JobsBodyExampleTest : public ::testing::TestWithParam<BodyExample> {};

// The packet around an example's body: version 4, append 0.
std::function<void(QuvPacket&)> PacketFill(const BodyExample& e)
{
    // e is captured by reference; it refers to an element of the static table, which outlives the
    // lambda.
    return [&e](QuvPacket& p) {
        p.version = 4;
        p.append = 0;
        // A fresh Quv for the body, to which fill then gives its alternative through Put.
        p.body = new Quv;
        e.fill(*p.body);
    };
}

TEST_P(JobsBodyExampleTest, EncodesToTheListedOctets)
{
    // Each table row lists only its body; Packet adds the version and append INTEGERs around it
    // here.
    ExpectEncodes<QuvPacket>(PacketFill(GetParam()), Packet(GetParam().body));
}

TEST_P(JobsBodyExampleTest, DecodesToTheSameValuesAndBack)
{
    // The same wrapped octets must decode to a packet equal to the filled one and re-encode
    // unchanged.
    ExpectDecodes<QuvPacket>(Packet(GetParam().body), PacketFill(GetParam()));
}

// Test names come from BodyExample::name, so every name in the table must be distinct and a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(Examples, JobsBodyExampleTest, ::testing::ValuesIn(BodyExamples()),
                         [](const ::testing::TestParamInfo<BodyExample>& row) { return std::string(row.param.name); });

// The packet wrapper used by the table, pinned against whole units as listed.
TEST(JobsPacketUnit, WholeUnitsAsListed)
{
    // The body is 4 + 0x0A = 14 octets; adding 6 for version and append gives the length 0x14.
    EXPECT_EQ(ToHex(Packet(FromHex("BF 84 00 0A 30 08 30 06 02 01 00 02 01 05"))),
              "30 14 02 01 04 02 01 00 BF 84 00 0A 30 08 30 06 02 01 00 02 01 05");
    // A 9-octet body plus 6 gives 0x0F.
    EXPECT_EQ(ToHex(Packet(FromHex("BF 84 71 05 30 03 02 01 07"))),
              "30 0F 02 01 04 02 01 00 BF 84 71 05 30 03 02 01 07");
    // A body of 4 + 0x15 = 25 octets plus 6 gives 0x1F.
    EXPECT_EQ(ToHex(Packet(FromHex("BF 83 7C 15 30 13 30 11 02 01 00 02 01 05 30 06 02 01 03 02 01 04 "
                                   "02 01 01"))),
              "30 1F 02 01 04 02 01 00 BF 83 7C 15 30 13 30 11 02 01 00 02 01 05 30 06 02 01 03 "
              "02 01 04 02 01 01");
}

// ---------------------------------------------------------------------------
// Valid examples of values that are no packet body of their own
// ---------------------------------------------------------------------------

TEST(JobsStandaloneExamples, ZeroShellStepAloneAndInsideItsChoice)
{
    // A fresh step: integers start at 0, strings empty.
    const Bytes step = FromHex("30 17 04 00 04 00 02 01 00 02 01 00 02 01 00 02 01 00 04 00 04 00 02 01 00");
    // The fill does nothing, so the encoded value is the default step: 0x17 = 23 octets of empty
    // strings and zero integers.
    ExpectBothDirections<JobStepShellCmd>(step, [](JobStepShellCmd&) {});
    // The same octets inside the CHOICE: the [100] wrapper BF 64, with length 0x19 = 2 + 0x17,
    // around the step's own SEQUENCE.
    ExpectBothDirections<JobStepSingle>(FromHex("BF 64 19") + step, [](JobStepSingle& single) {
        single.choiceId = JobStepSingle::jobStepShellCmdCid;
        single.jobStepShellCmd = new JobStepShellCmd;
    });
}

TEST(JobsStandaloneExamples, FileStepOfSecondFormRoundTrips)
{
    const Bytes octets = FromHex(
        "BF 66 20 30 1E 04 01 64 04 01 69 02 01 01 02 01 02 02 01 03 02 01 04"
        " 04 01 73 04 01 6D 02 01 05 04 01 70");
    // Every member is set to a distinct one-letter string or small integer, so any reordering of
    // members changes the octets.
    ExpectBothDirections<JobStepSingle>(octets, [](JobStepSingle& single) {
        single.choiceId = JobStepSingle::jobStepFileSvr2Cid;
        JobStepFileSvr2* f = single.jobStepFileSvr2 = new JobStepFileSvr2;
        SetOcts(f->desc, "d");
        SetOcts(f->info, "i");
        f->errDeal = 1;
        f->flag = 2;
        f->timeout = 3;
        f->srcAgentId = 4;
        SetOcts(f->srcFile, "s");
        SetOcts(f->fileMd5, "m");
        f->dstAgentId = 5;
        SetOcts(f->dstPath, "p");
    });
}

TEST(JobsStandaloneExamples, PayloadWithAnyStepKindEndsWithTheStepsTag)
{
    // creatorIp 1, flag 0, clientModule 0, userSignal 0, author empty, no
    // agent ids, and a file step of the first form with all members empty.
    const Bytes fileStep = FromHex(
        "BF 65 19 30 17 04 00 04 00 02 01 00 02 01 00 02 01 00 02 01 00 04 00"
        " 02 01 00 04 00");
    // The step's CHOICE ends the payload's content. 0x2C is the 16 octets before it plus the 28
    // octets of fileStep.
    const Bytes octets = FromHex("30 2C 02 01 01 02 01 00 02 01 00 02 01 00 04 00 30 00") + fileStep;
    ExpectBothDirections<ReqJobCreate2EncDataNew>(octets, [](ReqJobCreate2EncDataNew& payload) {
        payload.creatorIp = 1;
        payload.step = new JobStepSingle;
        payload.step->choiceId = JobStepSingle::jobStepFileSvrCid;
        payload.step->jobStepFileSvr = new JobStepFileSvr;
    });
}

TEST(JobsStandaloneExamples, LongStdOutTakesLongLengthForms)
{
    // 200 octets is above 127, so the string's length takes the long form 81 C8.
    const Bytes out200(200, 'x');
    RspJobQueryAll a;
    SetOcts(a.stdOut, out200);
    Bytes out;
    ASSERT_TRUE(EncodePdu(a, &out));
    // The default answer's content is 0x47 = 71 octets with an empty stdOut of 2. The 200-octet
    // stdOut takes 203 instead, giving 272 = 0x110 octets of content plus four header octets.
    ASSERT_EQ(out.size(), 4u + 0x110u);
    // 272 needs two length octets, hence 82 01 10 after the tag 30.
    EXPECT_EQ(ToHex(out.substr(0, 4)), "30 82 01 10");
    EXPECT_NE(out.find(FromHex("04 81 C8") + out200), Bytes::npos);

    RspJobQueryAll decoded;
    AsnLen used = 0;
    // Reading back exercises both long forms in decoding; every octet must be consumed and the 200
    // octets returned whole.
    ASSERT_EQ(DecodePdu(out, decoded, &used), 1);
    EXPECT_EQ(used, out.size());
    EXPECT_EQ(Str(decoded.stdOut), out200);
}

// A step-authority CHOICE alone: its octets and the value that fill builds.
struct StepAuthorityExample {
    const char* name;
    // Runs both directions for one example. The closure fixes the type, so one suite can mix
    // ReqStepAuthority and RspStepAuthority rows.
    std::function<void()> bothDirections;
};

void PrintTo(const StepAuthorityExample& e, std::ostream* os)
{
    *os << e.name;
}

template <class T>
StepAuthorityExample StepExample(const char* name, const char* hex, std::function<void(T&)> fill)
{
    // hex points to a string literal and fill is a copied std::function, so the closure stays
    // valid after StepExample returns.
    return {name, [hex, fill] { ExpectBothDirections<T>(FromHex(hex), fill); }};
}

class JobsStepAuthorityExampleTest : public ::testing::TestWithParam<StepAuthorityExample> {};

TEST_P(JobsStepAuthorityExampleTest, BothDirections)
{
    // Each row carries its own encode and decode checks, so the test body only runs them.
    GetParam().bothDirections();
}

// Context tags A0, A1 and A2 select the alternative directly, without the BF form used by the
// packet bodies.
INSTANTIATE_TEST_SUITE_P(
    Examples, JobsStepAuthorityExampleTest,
    ::testing::Values(StepExample<ReqStepAuthority>("ReqTemplateStep", "A2 08 30 06 02 01 01 02 01 02",
                                                    [](ReqStepAuthority& s) {
                                                        s.choiceId = ReqStepAuthority::reqStepTemplateAuthorityCid;
                                                        s.reqStepTemplateAuthority = new ReqStepTemplateAuthority;
                                                        s.reqStepTemplateAuthority->dstIp = 1;
                                                        s.reqStepTemplateAuthority->templateId = 2;
                                                    }),
                      StepExample<ReqStepAuthority>("ReqCmdStep", "A0 09 30 07 02 01 01 04 02 6C 73",
                                                    [](ReqStepAuthority& s) {
                                                        s.choiceId = ReqStepAuthority::reqStepCmdAuthorityCid;
                                                        s.reqStepCmdAuthority = new ReqStepCmdAuthority;
                                                        s.reqStepCmdAuthority->dstIp = 1;
                                                        SetOcts(s.reqStepCmdAuthority->cmd, "ls");
                                                    }),
                      StepExample<RspStepAuthority>("RspCmdStep", "A0 05 30 03 02 01 01",
                                                    [](RspStepAuthority& s) {
                                                        s.choiceId = RspStepAuthority::rspStepCmdAuthorityCid;
                                                        s.rspStepCmdAuthority = new RspStepCmdAuthority;
                                                        s.rspStepCmdAuthority->authority = 1;
                                                    }),
                      StepExample<RspStepAuthority>("RspFileStepEmptyMd5", "A1 07 30 05 02 01 01 04 00",
                                                    [](RspStepAuthority& s) {
                                                        s.choiceId = RspStepAuthority::rspStepFileAuthorityCid;
                                                        s.rspStepFileAuthority = new RspStepFileAuthority;
                                                        s.rspStepFileAuthority->authority = 1;
                                                    })),
    [](const ::testing::TestParamInfo<StepAuthorityExample>& row) { return std::string(row.param.name); });

// A job id list element in the constructed form is read as the concatenation
// of its segments and written back primitive.
TEST(JobsSerialJobIds, ConstructedElementIsReencodedPrimitive)
{
    // The single job id element is a constructed OCTET STRING of indefinite length (24 80). It
    // holds two primitive segments, followed by the end-of-contents octets 00 00.
    const Bytes constructed = Packet(
        Alt("BF 85 3C", Sequence({Sequence({Sequence({FromHex("24 80 04 02 0B 0C 04 01 0D 00 00")}), Int(60)})})));
    QuvPacket p;
    AsnLen used = 0;
    ASSERT_EQ(DecodePdu(constructed, p, &used), 1);
    EXPECT_EQ(used, constructed.size());
    // ASSERT, because the lines below read the list through the reqSerialJobCreateList pointer.
    ASSERT_EQ(p.body->choiceId, Quv::reqSerialJobCreateListCid);
    ReqSerialJobCreate* c = At(*p.body->reqSerialJobCreateList, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(Size(c->jobIdList), 1u);
    // The segments 0B 0C and 0D are joined into one three-octet value.
    EXPECT_EQ(Str(*At(c->jobIdList, 0)), FromHex("0B 0C 0D"));

    Bytes again;
    ASSERT_TRUE(EncodePdu(p, &again));
    // Encoding writes the value as one primitive OCTET STRING, 04 03 0B 0C 0D. The re-encoded
    // packet therefore differs from the input and is built here separately.
    EXPECT_EQ(ToHex(again),
              ToHex(Packet(Alt("BF 85 3C", Sequence({Sequence({Sequence({Oct(FromHex("0B 0C 0D"))}), Int(60)})})))));
}

// ---------------------------------------------------------------------------
// Hostile input: each shape fails the whole decode with the runtime's text
// ---------------------------------------------------------------------------

struct BadInput {
    const char* name;
    Bytes octets;
    std::function<int(const Bytes&)> decode;  // BDecPdu's result
    // A substring that the captured error output must contain.
    const char* text;
    const char* notText = nullptr;  // a text that must not appear
};

void PrintTo(const BadInput& e, std::ostream* os)
{
    *os << e.name;
}

// Decodes in as a fresh T and returns BDecPdu's result. The consumed count is ignored because
// every caller expects failure.
template <class T>
int DecodeAs(const Bytes& in)
{
    T obj;
    AsnLen used = 0;
    return DecodePdu(in, obj, &used);
}

// The runtime's error texts, matched as substrings of what a failing decode writes to stderr.
const char kMissing[] = "ERROR - SEQUENCE is missing non-optional elmt.";
const char kUnexpectedTag[] = "Unexpected Tag";
const char kChoiceTag[] = "ERROR - unexpected tag in CHOICE";

// A job-creation request around the given step list elements.
Bytes JobCreateWithSteps(const Bytes& steps)
{
    // The nine header members in ReqJobCreate's order (four INTEGERs, then five OCTET STRINGs),
    // followed by the given octets as the content of the step list's SEQUENCE.
    return Packet(Alt("BF 83 74", Sequence({Sequence({Int(0), Int(0), Int(0), Int(0), Oct(""), Oct(""), Oct(""),
                                                      Oct(""), Oct(""), Tlv(FromHex("30"), steps)})})));
}
// A job-authority request around the given step list elements.
Bytes JobAuthorityWithSteps(const Bytes& steps)
{
    // clientModule 1, password, cookie and creatorIp 2, followed by the given octets as the step
    // list's content.
    return Packet(Alt("BF 86 52", Sequence({Int(1), Oct("pw"), Oct("ck"), Int(2), Tlv(FromHex("30"), steps)})));
}
// A status answer with its 27 members in order, changed by `edit` first.
Bytes StatusAnswer(const std::function<void(std::vector<Bytes>&)>& edit = nullptr)
{
    // Marks which of the 27 members are OCTET STRINGs: the ten entries set to 1. Every INTEGER
    // carries its own index and every string holds x, so an edit that moves a member changes what
    // the decoder meets at that position.
    static const bool kOcts[27] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0};
    std::vector<Bytes> m;
    for (int i = 0; i < 27; ++i)
        m.push_back(kOcts[i] ? Oct("x") : Int(i));
    if (edit)
        edit(m);
    Bytes c;
    for (const Bytes& b : m)
        c += b;
    return Tlv(FromHex("30"), c);
}
void ErrorAsInteger(std::vector<Bytes>& m)
{
    // Member 1 is an OCTET STRING per kOcts; putting an INTEGER there breaks the member types.
    m[1] = Int(0);
}
void StdOutBeforeExitCode(std::vector<Bytes>& m)
{
    // Swaps INTEGER member 22 with OCTET STRING member 23.
    std::swap(m[22], m[23]);
}
void WithoutLastMember(std::vector<Bytes>& m)
{
    // Drops member 26, leaving the element one member short.
    m.pop_back();
}

const std::vector<BadInput>& BadInputs()
{
    // Each row pairs octets with the type that decodes them and the expected text. In rows with
    // notText, a list meets a foreign element tag and reports Unexpected Tag, and the CHOICE text
    // must be absent. A lone CHOICE given the same tag reports the CHOICE text instead. A status
    // element one member short gives kMissing when another element follows, but the past-the-end
    // text when it ends the packet. A job id half with five content octets is refused as too big.
    static const std::vector<BadInput> kBad = {
        // Steps.
        {"StepListElementTag104", JobCreateWithSteps(Alt("BF 68", Sequence({Int(0)}))), DecodeAs<QuvPacket>,
         kUnexpectedTag, kChoiceTag},
        {"LoneStepChoiceTag104", Alt("BF 68", Sequence({Int(0)})), DecodeAs<JobStepSingle>, kChoiceTag},
        {"StepAlternativeWithoutSequence", JobCreateWithSteps(Alt("BF 64", Int(0))), DecodeAs<QuvPacket>,
         kUnexpectedTag},
        {"PayloadStepMemberTag104",
         Sequence({Int(1), Int(0), Int(0), Int(0), Oct(""), Sequence({}), Alt("BF 68", Sequence({Int(0)}))}),
         DecodeAs<ReqJobCreate2EncDataNew>, kMissing},
        {"ShellStepWrongOuterTag", FromHex("31 03 02 01 00"), DecodeAs<JobStepShellCmd>,
         "JobStepShellCmd::BDec: ERROR - wrong tag"},
        // Job actions, updates and deletion.
        {"JobIdHalfWithFiveOctets",
         Packet(Alt("BF 84 00", Sequence({Sequence({Int(0), FromHex("02 05 00 80 00 00 00")})}))), DecodeAs<QuvPacket>,
         "AsnInt::BDecContent: ERROR - integer is too big to decode."},
        {"UpdateEncMembersOutOfOrder", Packet(Alt("BF 84 0C", Sequence({Sequence({Int(1), Oct("e"), Oct("d")})}))),
         DecodeAs<QuvPacket>, kMissing},
        {"UpdateEncIntegerWhereOctetsBelong", Packet(Alt("BF 84 0C", Sequence({Sequence({Oct("e"), Int(1), Int(2)})}))),
         DecodeAs<QuvPacket>, kMissing},
        {"DeleteListElementNotSequence", Packet(Alt("BF 84 00", Sequence({Int(5)}))), DecodeAs<QuvPacket>,
         kUnexpectedTag},
        // Job status query.
        {"StatusErrorAsInteger", Packet(Alt("BF 83 7B", Tlv(FromHex("30"), StatusAnswer(ErrorAsInteger)))),
         DecodeAs<QuvPacket>, kMissing},
        {"StatusStdOutBeforeExitCode", Packet(Alt("BF 83 7B", Tlv(FromHex("30"), StatusAnswer(StdOutBeforeExitCode)))),
         DecodeAs<QuvPacket>, kMissing},
        {"StatusShortElementFollowedByAnother",
         Packet(Alt("BF 83 7B", Tlv(FromHex("30"), StatusAnswer(WithoutLastMember) + StatusAnswer()))),
         DecodeAs<QuvPacket>, kMissing},
        {"StatusShortElementEndsThePacket",
         Packet(Alt("BF 83 7B", Tlv(FromHex("30"), StatusAnswer(WithoutLastMember)))), DecodeAs<QuvPacket>,
         "BDecTag: ERROR - decoded past the end of data"},
        {"StatusAnswerWrongOuterTag", FromHex("31") + StatusAnswer().substr(1), DecodeAs<RspJobQueryAll>,
         "RspJobQueryAll::BDec: ERROR - wrong tag"},
        // Job field queries.
        {"FieldResultTag102",
         Packet(Alt("BF 83 7D", Sequence({Sequence(
                                    {Int(0), Int(0), Int(5), Sequence({Alt("BF 66", Sequence({Int(3), Int(1)}))})})}))),
         DecodeAs<QuvPacket>, kUnexpectedTag},
        {"FieldResultWithoutSequence",
         Packet(Alt("BF 83 7D", Sequence({Sequence({Int(0), Int(0), Int(5), Sequence({Alt("BF 64", Int(3))})})}))),
         DecodeAs<QuvPacket>, kUnexpectedTag},
        {"LoneFieldResultTag102", Alt("BF 66", Sequence({Int(3), Int(1)})), DecodeAs<QueryFieldResultSingle>,
         kChoiceTag},
        {"FieldListElementNotInteger",
         Packet(Alt("BF 83 7C", Sequence({Sequence({Int(0), Int(5), Sequence({Oct("3")}), Int(1)})}))),
         DecodeAs<QuvPacket>, kUnexpectedTag},
        // Agent and system queries.
        {"SysAnswerElementNotInteger", Packet(Alt("BF 84 59", Sequence({Int(3), Oct("4")}))), DecodeAs<QuvPacket>,
         kUnexpectedTag},
        {"AgentDetailsElementNotSequence", Packet(Alt("BF 84 06", Sequence({Int(0), Sequence({Int(7)})}))),
         DecodeAs<QuvPacket>, kUnexpectedTag},
        {"AgentAnswerIntegerForDetails", Packet(Alt("BF 84 04", Sequence({Int(0), Int(7)}))), DecodeAs<QuvPacket>,
         kMissing},
        // Serial jobs.
        {"JobIdElementNotOctets", Packet(Alt("BF 85 3C", Sequence({Sequence({Sequence({Int(10)}), Int(60)})}))),
         DecodeAs<QuvPacket>, kUnexpectedTag},
        {"EraseJobIdsAsOctets", Packet(Alt("BF 85 3E", Sequence({Sequence({Int(9), Int(1), Oct("0A")})}))),
         DecodeAs<QuvPacket>, kMissing},
        // Template updates.
        {"TemplateUpdateExtraMember", Packet(Alt("BF 84 71", Sequence({Int(7), Int(8)}))), DecodeAs<QuvPacket>,
         "ERROR - Length discrepancy on sequence."},
        {"TemplateUpdateOctetsFirst", Packet(Alt("BF 84 71", Sequence({Oct("7")}))), DecodeAs<QuvPacket>, kMissing},
        // Route-server agent status and paths.
        {"ServerEntryListHoldsInteger", Packet(Alt("BF 83 43", Sequence({Int(0), Sequence({Int(1)}), Sequence({})}))),
         DecodeAs<QuvPacket>, kUnexpectedTag},
        {"DeadServerListHoldsSequence",
         Packet(Alt("BF 84 5F", Sequence({Sequence({}), Sequence({Sequence({})}), Sequence({}), Sequence({})}))),
         DecodeAs<QuvPacket>, kUnexpectedTag},
        {"PathElementNotInteger", Packet(Alt("BF 84 61", Sequence({Int(0), Sequence({Oct("3")})}))),
         DecodeAs<QuvPacket>, kUnexpectedTag},
        // Step and job authority.
        {"LoneRspStepTag2", Alt("A2", Sequence({Int(1), Int(2)})), DecodeAs<RspStepAuthority>, kChoiceTag},
        {"RspStepAlternativeWithoutSequence", FromHex("A1 03 02 01 01"), DecodeAs<RspStepAuthority>, kUnexpectedTag},
        {"ReqStepListElementA3", JobAuthorityWithSteps(Alt("A3", Sequence({Int(1)}))), DecodeAs<QuvPacket>,
         kUnexpectedTag, kChoiceTag},
        {"RspStepListElementA2",
         Packet(Alt("BF 86 53", Sequence({Int(0), Sequence({Alt("A2", Sequence({Int(1), Int(2)}))})}))),
         DecodeAs<QuvPacket>, kUnexpectedTag, kChoiceTag},
    };
    return kBad;
}

class JobsBadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(JobsBadInputTest, FailsWithTheRuntimesText)
{
    const BadInput& e = GetParam();
    ::testing::internal::CaptureStderr();
    // Stderr is captured around the decode alone, so err holds only this decode's messages.
    const int ok = e.decode(e.octets);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Every hostile shape must fail the whole decode. On failure the input's hex is printed to
    // identify it.
    EXPECT_EQ(ok, 0) << ToHex(e.octets);
    EXPECT_THAT(err, HasSubstr(e.text)) << ToHex(e.octets);
    // A list refuses a foreign element tag itself, before any CHOICE sees it.
    if (e.notText) {
        EXPECT_THAT(err, Not(HasSubstr(e.notText)));
    }
}

// Row names become test names, so they must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Hostile, JobsBadInputTest, ::testing::ValuesIn(BadInputs()),
                         [](const ::testing::TestParamInfo<BadInput>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Printing
// ---------------------------------------------------------------------------

TEST(JobsPrint, VoidChoicesPrintVoid3)
{
    // A default-constructed CHOICE holds no alternative and prints only this marker line.
    EXPECT_EQ(PrintOf(JobStepSingle()), "-- void3 --\n");
    EXPECT_EQ(PrintOf(QueryFieldResultSingle()), "-- void3 --\n");
    EXPECT_EQ(PrintOf(ReqStepAuthority()), "-- void3 --\n");
    EXPECT_EQ(PrintOf(RspStepAuthority()), "-- void3 --\n");
}

TEST(JobsPrint, ChoicePrintsOnlyTheHeldStep)
{
    JobStepSingle single;
    // Selecting an alternative makes the CHOICE print as the held object itself, with no line
    // naming the alternative.
    single.choiceId = JobStepSingle::jobStepTemplateShellCid;
    single.jobStepTemplateShell = new JobStepTemplateShell;
    single.jobStepTemplateShell->templateId = 42;
    SetOcts(single.jobStepTemplateShell->params, "a=b");
    const std::string text = PrintOf(single);
    EXPECT_EQ(text, PrintOf(*single.jobStepTemplateShell));
    EXPECT_THAT(text, HasSubstr("templateId 42"));
    EXPECT_THAT(text, Not(HasSubstr("jobStepTemplateShell")));
}

TEST(JobsPrint, MissingStepPrintsVoidAndAnEmptyLine)
{
    // A null step pointer prints as -- void -- followed by an empty line, at the end of each of
    // the three messages that hold a step.
    EXPECT_THAT(PrintOf(ReqJobCreate2()), EndsWith("    step -- void --\n\n}"));
    EXPECT_THAT(PrintOf(ReqJobCreate2EncData()), EndsWith("    step -- void --\n\n}"));
    EXPECT_THAT(PrintOf(ReqJobCreate2EncDataNew()), EndsWith("    step -- void --\n\n}"));
}

// Password and cookie never reach a printed line, in neither of their forms,
// wherever the request is printed; everything else prints in full.
TEST(JobsPrint, JobAuthorityMasksPasswordAndCookie)
{
    const Bytes password = "Pw-s3cr3t";
    const Bytes cookie = "Ck-0123456789";
    // One filler serves both packets, so masking is checked both where the request is the
    // alternative itself and where it is a list element.
    auto fill = [&](ReqJobAuthority& r) {
        r.clientModule = 4321;
        SetOcts(r.password, password);
        SetOcts(r.cookie, cookie);
        r.creatorIp = 8765;
        ReqStepAuthority* s = r.stepList.Append();
        s->choiceId = ReqStepAuthority::reqStepCmdAuthorityCid;
        s->reqStepCmdAuthority = new ReqStepCmdAuthority;
        s->reqStepCmdAuthority->dstIp = 99;
        SetOcts(s->reqStepCmdAuthority->cmd, "uptime");
    };

    QuvPacket alone;
    alone.version = 4;
    alone.append = 0;
    alone.body = new Quv;
    fill(*Put(*alone.body, Quv::reqJobAuthorityCid, alone.body->reqJobAuthority));
    QuvPacket inList;
    inList.version = 4;
    inList.append = 0;
    inList.body = new Quv;
    fill(*Put(*inList.body, Quv::reqJobAuthorityListCid, inList.body->reqJobAuthorityList)->Append());

    // Both packets must show the same masking, whether the request is printed alone or inside a
    // list.
    for (const QuvPacket* p : {&alone, &inList}) {
        const std::string text = PrintOf(*p);
        for (const Bytes& secret : {password, cookie}) {
            EXPECT_THAT(text, Not(HasSubstr(secret)));
            std::string hex;
            // Builds the lowercase hex of the secret, so neither the raw text nor a hex dump of it
            // may appear.
            for (unsigned char c : secret) {
                static const char kDigits[] = "0123456789abcdef";
                hex += kDigits[c >> 4];
                hex += kDigits[c & 15];
            }
            EXPECT_THAT(text, Not(HasSubstr(hex)));
            // The first six hex digits cover the first three octets, so even a partial dump of the
            // secret's start is refused.
            EXPECT_THAT(text, Not(HasSubstr(hex.substr(0, 6))));
        }
        // The member names still print, so the masking hides only their values.
        EXPECT_THAT(text, HasSubstr("password "));
        EXPECT_THAT(text, HasSubstr("cookie "));
        EXPECT_THAT(text, HasSubstr("clientModule 4321"));
        EXPECT_THAT(text, HasSubstr("creatorIp 8765"));
        EXPECT_THAT(text, HasSubstr("dstIp 99"));
        EXPECT_THAT(text, HasSubstr("uptime"));
    }

    // The mask does not depend on the secret, so it cannot leak its length.
    ReqJobAuthority shortSecret;
    // shortSecret keeps its empty strings. Equal output against 300- and 77-octet secrets shows
    // that neither content nor length reaches the printed text.
    ReqJobAuthority longSecret;
    SetOcts(longSecret.password, Bytes(300, 'p'));
    SetOcts(longSecret.cookie, Bytes(77, 'c'));
    EXPECT_EQ(PrintOf(shortSecret), PrintOf(longSecret));
}

// ---------------------------------------------------------------------------
// Steps held by pointer: copying and encoding
// ---------------------------------------------------------------------------

void GiveStep(ReqJobCreate2& m, const char* cmd)
{
    // ReqJobCreate2 and ReqJobCreate2EncData hold the shell step directly. ReqJobCreate2EncDataNew
    // holds a JobStepSingle CHOICE around it, hence the extra level in its overloads.
    m.step = new JobStepShellCmd;
    SetOcts(m.step->cmd, cmd);
}
void GiveStep(ReqJobCreate2EncData& m, const char* cmd)
{
    m.step = new JobStepShellCmd;
    SetOcts(m.step->cmd, cmd);
}
void GiveStep(ReqJobCreate2EncDataNew& m, const char* cmd)
{
    m.step = new JobStepSingle;
    m.step->choiceId = JobStepSingle::jobStepShellCmdCid;
    m.step->jobStepShellCmd = new JobStepShellCmd;
    SetOcts(m.step->jobStepShellCmd->cmd, cmd);
}
std::string StepCmd(const ReqJobCreate2& m)
{
    // Dereferences step, so it must only be called on a value that holds one.
    return Str(m.step->cmd);
}
std::string StepCmd(const ReqJobCreate2EncData& m)
{
    return Str(m.step->cmd);
}
std::string StepCmd(const ReqJobCreate2EncDataNew& m)
{
    return Str(m.step->jobStepShellCmd->cmd);
}

template <class T>
class JobsStepOwnerTest : public ::testing::Test {};
using StepOwners = ::testing::Types<ReqJobCreate2, ReqJobCreate2EncData, ReqJobCreate2EncDataNew>;
// Each typed test below runs once for each of the three message types in StepOwners.
TYPED_TEST_SUITE(JobsStepOwnerTest, StepOwners);

TYPED_TEST(JobsStepOwnerTest, AssignmentCopiesOrDropsTheStep)
{
    // Heap-allocated so the source can be destroyed mid-test with reset.
    auto withStep = std::make_unique<TypeParam>();
    GiveStep(*withStep, "date");

    // Into a value without a step: a step of its own, deeply copied, that
    // outlives the source.
    TypeParam target;
    target = *withStep;
    ASSERT_NE(target.step, nullptr);
    // A different pointer shows the target got its own step object instead of sharing the
    // source's.
    EXPECT_NE(target.step, withStep->step);
    // After the source is destroyed, the target's step must still read back date, which needs its
    // own deep copy.
    withStep.reset();
    EXPECT_EQ(StepCmd(target), "date");

    // From a value without a step: the target's step goes.
    TypeParam empty;
    // Assigning a value without a step must clear the target's existing step rather than keep it.
    target = empty;
    EXPECT_EQ(target.step, nullptr);

    // Onto itself: nothing changes.
    TypeParam self;
    GiveStep(self, "uname");
    const auto* before = self.step;
    const TypeParam& alias = self;
    // Assigning through a const reference to the same object must keep the very same step object,
    // not free and rebuild it.
    self = alias;
    EXPECT_EQ(self.step, before);
    EXPECT_EQ(StepCmd(self), "uname");
}

TYPED_TEST(JobsStepOwnerTest, EncodingWithoutAStepFails)
{
    TypeParam m;
    Bytes out;
    // Each of the three types needs its step to encode, so a default value must report failure.
    EXPECT_FALSE(EncodePdu(m, &out));
}

// A void CHOICE anywhere in a value makes the encode fail instead of crashing,
// and copying it yields another void one.
TEST(JobsVoidChoice, EncodeFailsAndCopyStaysVoid)
{
    ReqJobCreate2EncDataNew payload;
    payload.step = new JobStepSingle;  // no alternative
    Bytes out;
    // Encoding must report failure for a step CHOICE that holds no alternative.
    EXPECT_FALSE(EncodePdu(payload, &out));

    ReqJobCreate2EncDataNew copy;
    // The copy gets its own step object, but it holds no alternative, as its print shows.
    copy = payload;
    ASSERT_NE(copy.step, nullptr);
    EXPECT_EQ(PrintOf(*copy.step), "-- void3 --\n");

    QuvPacket p;
    p.version = 4;
    p.append = 0;
    p.body = new Quv;
    // One appended step-list element that holds no alternative, nested deep inside a packet, also
    // makes the whole encode fail.
    Put(*p.body, Quv::reqJobAuthorityCid, p.body->reqJobAuthority)->stepList.Append();
    EXPECT_FALSE(EncodePdu(p, &out));

    JobStepSingle holding;
    holding.choiceId = JobStepSingle::jobStepShellCmdCid;
    holding.jobStepShellCmd = new JobStepShellCmd;
    // Assigning a void CHOICE over one that holds a shell step leaves the target void.
    holding = JobStepSingle();
    EXPECT_EQ(PrintOf(holding), "-- void3 --\n");
}

}  // namespace
