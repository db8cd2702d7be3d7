// The class API around the coding: list operations with both link
// directions, deep copies, encodes that refuse missing values, and printing
// (layout, masked key material).
#include "quv_pkt.h"
#include "quv_pkt_test_support.h"

#include "octet_examples.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using octet_examples::Of;
using quv_test::Decode;
using quv_test::Encode;
using quv_test::PrintOf;
using IntList = ReqAllSessionKeySeqOf;

// Walks the list both ways, checking every link against its neighbours and
// the count, and returns the values in forward order.
std::vector<int> CheckedValues(const IntList& list)
{
    // The forward pass checks that each element's prev points at the element visited just before
    // it, starting from null at the first. When the loop ends, prev holds the last element reached
    // through next links, and that element must be list.last.
    std::vector<int> forward;
    const IntList::AsnListElmt* prev = nullptr;
    for (const IntList::AsnListElmt* run = list.first; run != nullptr; run = run->next) {
        EXPECT_EQ(run->prev, prev);
        forward.push_back(*run->elmt);
        prev = run;
    }
    EXPECT_EQ(list.last, prev);
    // The backward pass inserts at the front, so walking 3, 2, 1 through prev links rebuilds {1,
    // 2, 3} and the two directions compare directly.
    std::vector<int> backward;
    for (const IntList::AsnListElmt* run = list.last; run != nullptr; run = run->prev)
        backward.insert(backward.begin(), *run->elmt);
    EXPECT_EQ(forward, backward);
    // count must match the number of elements reachable by next links, so an operation that
    // relinks without updating count is caught here.
    EXPECT_EQ(list.count, forward.size());
    return forward;
}

int CurrentValue(const IntList& list)
{
    // -1 stands for no current element; the rows only store values from 0 to 9, so it never
    // collides with a real value.
    return list.Curr() != nullptr ? static_cast<int>(*list.Curr()) : -1;
}

void AppendValues(IntList& list, std::initializer_list<int> values)
{
    // Append returns the new element's value slot, which is written through the pointer and
    // becomes the current element.
    for (int v : values)
        *list.Append() = v;
}

// One row of the parameterised list test: operations run on a list already holding 1, 2, 3 with
// the last appended value current, and the resulting values and current element are compared.
struct ListCase {
    const char* name;
    std::function<void(IntList&)> operations;  // applied to the list 1, 2, 3
    std::vector<int> values;
    int current;  // value of the current element, -1 for none
};

// gtest prints parameters through PrintTo, so a failing row is shown by its name rather than its
// raw bytes.
void PrintTo(const ListCase& c, std::ostream* os)
{
    *os << c.name;
}

class QuvPktListOperations : public testing::TestWithParam<ListCase> {};

// Every row starts from the same three values, so each row's expected values and cursor are
// relative to 1, 2, 3.
TEST_P(QuvPktListOperations, KeepBothDirectionsLinkedAndTheCursorRight)
{
    IntList list;
    AppendValues(list, {1, 2, 3});
    GetParam().operations(list);
    EXPECT_EQ(CheckedValues(list), GetParam().values);
    EXPECT_EQ(CurrentValue(list), GetParam().current);
}

// Wraps a plain int as the element type for the Copy operations, which take a value to copy
// instead of returning a slot.
QuvInt Int(int v)
{
    return QuvInt(v);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuvPktListOperations,
    testing::Values(
        ListCase{"AppendMakesTheNewElementCurrent", [](IntList& l) { *l.Append() = 4; }, {1, 2, 3, 4}, 4},
        ListCase{"Prepend", [](IntList& l) { *l.Prepend() = 0; }, {0, 1, 2, 3}, 0},
        ListCase{"InsertBeforeAfterRunningPastTheEndGoesToTheFront",
                 [](IntList& l) {
                     // Running GoNext until it returns null leaves no current element;
                     // InsertBefore with nothing current then puts the new element at the front
                     // and makes it current.
                     l.SetCurrToFirst();
                     while (l.GoNext() != nullptr) {
                     }
                     *l.InsertBefore() = 0;
                 },
                 {0, 1, 2, 3},
                 0},
        ListCase{"InsertAfterWithoutCurrentGoesToTheEnd",
                 [](IntList& l) {
                     // SetCurrElmt counts from 0, so 2 selects the value 3; GoNext moves past the
                     // end, and InsertAfter with nothing current appends.
                     l.SetCurrElmt(2);
                     l.GoNext();
                     *l.InsertAfter() = 4;
                 },
                 {1, 2, 3, 4},
                 4},
        ListCase{"InsertBeforeInTheMiddle",
                 [](IntList& l) {
                     // Index 1 is the value 2, so 9 lands between 1 and 2 and becomes current.
                     l.SetCurrElmt(1);
                     *l.InsertBefore() = 9;
                 },
                 {1, 9, 2, 3},
                 9},
        ListCase{"InsertAfterInTheMiddle",
                 [](IntList& l) {
                     // Index 1 is the value 2, so 9 lands between 2 and 3 and becomes current.
                     l.SetCurrElmt(1);
                     *l.InsertAfter() = 9;
                 },
                 {1, 2, 9, 3},
                 9},
        ListCase{"SetCurrElmtPastTheEndSelectsTheLast", [](IntList& l) { l.SetCurrElmt(10); }, {1, 2, 3}, 3},
        ListCase{"CopiesKeepTheCurrentElement",
                 [](IntList& l) {
                     // Each Copy call returns the list so the calls chain, and none moves the
                     // cursor: 4 goes to the end, 0 to the front, 8 before the current 2 and 9
                     // after it, giving 0, 1, 8, 2, 9, 3, 4 with 2 still current.
                     l.SetCurrElmt(1);
                     l.AppendCopy(Int(4)).PrependCopy(Int(0)).InsertBeforeAndCopy(Int(8)).InsertAfterAndCopy(Int(9));
                 },
                 {0, 1, 8, 2, 9, 3, 4},
                 2},
        ListCase{"CopiesWithoutCurrentGoToTheEnds",
                 [](IntList& l) {
                     // With the cursor run past the value 3, the Copy inserts place the values at
                     // the front and at the end, and the cursor stays at none.
                     l.SetCurrElmt(2);
                     l.GoNext();
                     l.InsertBeforeAndCopy(Int(0)).InsertAfterAndCopy(Int(4));
                 },
                 {0, 1, 2, 3, 4},
                 -1},
        ListCase{"RemoveFirstMakesTheNewFirstCurrent",
                 [](IntList& l) {
                     l.SetCurrToFirst();
                     // Removing the current first element makes the new first one, 2, current.
                     l.RemoveCurrFromList();
                 },
                 {2, 3},
                 2},
        ListCase{"RemoveMiddleKeepsANeighbourCurrent",
                 [](IntList& l) {
                     l.SetCurrElmt(1);
                     // Removing the middle value 2 makes the following element, 3, current.
                     l.RemoveCurrFromList();
                 },
                 {1, 3},
                 3},
        ListCase{"RemoveLastMakesTheNewLastCurrent",
                 [](IntList& l) {
                     l.SetCurrElmt(2);
                     // The removed last element has no successor, so the new last, 2, becomes
                     // current.
                     l.RemoveCurrFromList();
                 },
                 {1, 2},
                 2},
        ListCase{"RemovingFromTheFrontEmptiesTheList",
                 [](IntList& l) {
                     // The loop relies on each removal moving the cursor to a remaining element,
                     // so Curr turns null only once the list is empty.
                     for (l.SetCurrToFirst(); l.Curr() != nullptr;)
                         l.RemoveCurrFromList();
                     l.RemoveCurrFromList();  // nothing current: nothing happens
                 },
                 {},
                 -1}),
    [](const testing::TestParamInfo<ListCase>& row) { return row.param.name; });

TEST(QuvPktListApi, IndexOfTheCurrentElementOrCountWhenThereIsNone)
{
    IntList list;
    AppendValues(list, {5, 6, 7});
    list.SetCurrElmt(1);
    // Indexes count from 0, so the value 6 is at 1.
    EXPECT_EQ(list.GetCurrElmtIndex(), 1u);
    list.GoNext();
    list.GoNext();
    // Two GoNext calls from index 1 run past the value 7, and with nothing current the index
    // reported equals count, 3.
    EXPECT_EQ(list.GetCurrElmtIndex(), 3u);
    IntList empty;
    // On an empty list SetCurrElmt(0) selects nothing, and First is null as well.
    empty.SetCurrElmt(0);
    EXPECT_EQ(empty.Curr(), nullptr);
    EXPECT_EQ(empty.First(), nullptr);
}

TEST(QuvPktListApi, AnElementInsertedAtTheFrontIsEncodedAndPrinted)
{
    // Encoding walks the prev links from the end, printing the next links.
    IntList list;
    // Running the cursor past the end of 1, 2 makes InsertBefore put 0 at the front.
    AppendValues(list, {1, 2});
    list.SetCurrToFirst();
    list.GoNext();
    list.GoNext();
    *list.InsertBefore() = 0;
    // The content is three INTEGERs of the form 02 01 xx, 3 times 3 octets, hence the length 09;
    // the order 0, 1, 2 shows the front element was linked in both directions.
    EXPECT_EQ(Encode(list), Of({0x30, 0x09, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}));
    // The print lists one element per line, indented four spaces and separated by commas.
    EXPECT_EQ(PrintOf(list), "{ -- SEQUENCE/SET OF -- \n    0,\n    1,\n    2\n}\n");
}

// srcServerIp 0x0100007F is 127 | 1 << 24, the first-octet-lowest packing that the examples test's
// Ip helper uses for 127.0.0.1.
void FillKeyRequest(ReqAllSessionKey& request)
{
    request.moduleType = 2;
    AppendValues(request.ids, {11, 12});
    request.srcServerIp = 0x0100007F;
    request.srcServerPort = 9000;
}

TEST(QuvPktCopy, AssignmentCopiesDeeplyAndSelfAssignmentChangesNothing)
{
    auto source = std::make_unique<QuvPacket>();
    source->version = 4;
    source->append = 7;
    source->body = new Quv;
    source->body->choiceId = Quv::reqAllSessionKeyCid;
    source->body->reqAllSessionKey = new ReqAllSessionKey;
    FillKeyRequest(*source->body->reqAllSessionKey);
    // The source's encoding is the reference that each later step must reproduce unchanged.
    const std::vector<unsigned char> before = Encode(*source);

    QuvPacket copy;
    copy = *source;
    // Distinct pointers at both levels show the assignment allocated its own body and alternative
    // instead of sharing the source's.
    ASSERT_NE(copy.body, source->body);
    ASSERT_NE(copy.body->reqAllSessionKey, source->body->reqAllSessionKey);
    *copy.body->reqAllSessionKey->ids.Append() = 13;
    copy.body->reqAllSessionKey->ids.SetCurrToFirst();
    copy.body->reqAllSessionKey->ids.RemoveCurrFromList();
    EXPECT_EQ(Encode(*source), before);

    // Assigning through a reference makes the source and the target the same object.
    QuvPacket& alias = *source;
    *source = alias;
    EXPECT_EQ(Encode(*source), before);

    // Destroying the source leaves the copy whole.
    copy = *source;
    // Encoding the copy after the source is destroyed shows it holds no pointer into the source.
    source.reset();
    EXPECT_EQ(Encode(copy), before);
}

TEST(QuvPktCopy, CloneGivesAConstructedObjectNotACopy)
{
    ReqAllSessionKey request;
    FillKeyRequest(request);
    // Clone returns an object of the dynamic type with default members, so moduleType is 0 and ids
    // is empty even though the request was filled.
    std::unique_ptr<AsnType> clone(request.Clone());
    auto* fresh = dynamic_cast<ReqAllSessionKey*>(clone.get());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->moduleType, 0);
    EXPECT_EQ(fresh->ids.count, 0u);
}

TEST(QuvPktCopy, ChoiceWithoutAlternativeCopiesAsNone)
{
    Quv source;
    source.choiceId = Quv::rspWorkCmdQueryCid;  // and no object
    Quv target;
    target.choiceId = Quv::reqWorkAgentHeartbeatCid;
    target.reqWorkAgentHeartbeat = new ReqWorkAgentHeartbeat;
    // The id is copied even without an object, and the target's previous alternative does not
    // carry over.
    target = source;
    EXPECT_EQ(target.choiceId, Quv::rspWorkCmdQueryCid);
    EXPECT_EQ(target.rspWorkCmdQuery, nullptr);

    QuvPacket withoutBody;
    QuvPacket packet;
    packet.body = new Quv;
    // A null body in the source gives a null body in the target.
    packet = withoutBody;
    EXPECT_EQ(packet.body, nullptr);
}

// Encoding never follows a missing value: it reports failure instead.
TEST(QuvPktEncode, MissingPointerOrAlternativeFailsTheEncode)
{
    QuvPacket noBody;
    // With no body the encode fails and the helper returns no octets.
    EXPECT_TRUE(Encode(noBody).empty());

    QuvPacket noAlternative;
    noAlternative.body = new Quv;
    noAlternative.body->choiceId = Quv::rspWorkAgentInfoCid;
    // A choice id whose alternative pointer is null also fails.
    EXPECT_TRUE(Encode(noAlternative).empty());

    QuvPacket noInnerPointer;
    noInnerPointer.body = new Quv;
    noInnerPointer.body->choiceId = Quv::rspWorkAgentInfoCid;
    noInnerPointer.body->rspWorkAgentInfo = new RspWorkAgentInfo;  // agentInfo stays null
    EXPECT_TRUE(Encode(noInnerPointer).empty());
    // Once the inner pointer is set, the same packet encodes.
    noInnerPointer.body->rspWorkAgentInfo->agentInfo = new WorkAgentInfo;
    EXPECT_FALSE(Encode(noInnerPointer).empty());

    // A choice id outside the enumeration writes nothing.
    Quv outside;
    // The choice ids run from 0 to 103 in the examples test's table, so 104 is one past the last.
    outside.choiceId = static_cast<Quv::ChoiceIdEnum>(104);
    char buffer[8];
    AsnBuf b;
    b.Init(buffer, sizeof buffer);
    b.ResetInWriteRvsMode();
    // BEnc returns the number of octets written, which is 0 here.
    EXPECT_EQ(outside.BEnc(b), 0u);
    outside.choiceId = Quv::reqWorkCmdCreateCid;
}

TEST(QuvPktPrint, PacketLayoutWithMissingBodyOrAlternative)
{
    QuvPacket packet;
    packet.version = 4;
    EXPECT_EQ(PrintOf(packet), "{ -- SEQUENCE --\n    version 4,\n    append 0,\n    body -- void --\n\n}");
    packet.body = new Quv;
    // A body that exists but has no alternative object prints a different void marker from a
    // missing body.
    EXPECT_EQ(PrintOf(packet), "{ -- SEQUENCE --\n    version 4,\n    append 0,\n    body -- void3 --\n\n}");
}

TEST(QuvPktPrint, OctetsPrintAsHexAndText)
{
    // The five octets 'a', ' ', 'b', 0x01, '\n' print as the hex 612062010a followed by the text,
    // where 0x01 shows as '.' and the newline as a space.
    QuvOcts value("a b\x01\n", 5);
    EXPECT_EQ(PrintOf(value), "'612062010a'H  -- \"a b. \" --");
}

// Keys and secrets never reach a printed line, whatever else is printed.
TEST(QuvPktPrint, KeyMaterialIsMaskedEverywhere)
{
    const std::string secret = "S3CR3T-KEY-0123";
    const std::string secretHex = "53334352335";  // the start of the secret in hex

    ReqSessionKeyEncData request;
    request.oldKeyData.Set(secret.data(), secret.size());
    request.keyId = 42;
    RspSessionKeyEncData answer;
    answer.keyData.Set(secret.data(), secret.size());
    RspAllSessionKey all;
    RspSessionKey2* key = all.resultKey.Append();
    key->keyData.Set(secret.data(), secret.size());
    ReqJobAuthority authority;
    authority.password.Set(secret.data(), secret.size());
    authority.cookie.Set(secret.data(), secret.size());
    authority.creatorIp = 77;

    // Each of the four types holds key material; no printout may contain the secret as text or
    // hex, and each must show the mask marker.
    for (const std::string& text : {PrintOf(request), PrintOf(answer), PrintOf(all), PrintOf(authority)}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find(secret), std::string::npos);
        EXPECT_EQ(text.find(secretHex), std::string::npos);
        EXPECT_NE(text.find("-- masked --"), std::string::npos);
    }
    // A masked field keeps its name and trailing comma, while neighbours such as keyId and
    // creatorIp still print their values.
    EXPECT_NE(PrintOf(request).find("oldKeyData -- masked --,\n"), std::string::npos);
    EXPECT_NE(PrintOf(request).find("keyId 42,"), std::string::npos);
    EXPECT_NE(PrintOf(authority).find("password -- masked --,\n"), std::string::npos);
    EXPECT_NE(PrintOf(authority).find("cookie -- masked --,\n"), std::string::npos);
    EXPECT_NE(PrintOf(authority).find("creatorIp 77,"), std::string::npos);
    // The octets still travel unchanged.
    ReqJobAuthority decoded;
    // Masking touches only printing: the password decoded from the encoding equals the secret.
    ASSERT_TRUE(Decode(decoded, Encode(authority)));
    EXPECT_EQ(std::string(decoded.password.octs, decoded.password.octetLen), secret);
}

}  // namespace
