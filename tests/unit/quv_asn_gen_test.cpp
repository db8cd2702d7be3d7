// The generator's reading of a module: naming of inline lists, what each
// member holds, the order of classes, tag identifiers, masked members, and a
// clear refusal (with the line) of everything outside the supported subset;
// the plain requests it makes of encrypted ones.
#include "lexer.h"
#include "parser.h"
#include "plain_request_emitter.h"
#include "resolver.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace asngen;

Model Generate(const std::string& body)
{
    Lexer lexer("Test DEFINITIONS EXPLICIT TAGS ::=\nBEGIN\n" + body + "\nEND\n");
    // Lexing, parsing and resolving run in that order. Any refusal anywhere in the chain leaves
    // Generate as a std::runtime_error, which the refusal tests catch.
    Parser parser(lexer.Tokenize());
    return Resolver().Resolve(parser.ParseModule());
}

// Keeps the order of model.classes, which is the order the tests check the classes come out in.
std::vector<std::string> ClassNames(const Model& model)
{
    std::vector<std::string> names;
    for (const Class& c : model.classes)
        names.push_back(c.name);
    return names;
}

// Two inline lists in Outer are named OuterSeqOf and then OuterSeqOf1, so the numbering starts
// only at the second list.
TEST(QuvAsnGen, InlineListsAreNamedInMemberOrderAndComeBeforeTheirSequence)
{
    // The `-- comment --` between two members must be skipped like whitespace, or the member list
    // would not parse.
    const Model model = Generate(
        "Outer ::= SEQUENCE { a INTEGER, ids SEQUENCE OF INTEGER, -- comment -- b Inner,\n"
        "  names SEQUENCE OF OCTET STRING, steps Steps, pick Pick }\n"
        "Inner ::= SEQUENCE { x OCTET STRING }\n"
        "Steps ::= SEQUENCE OF Inner\n"
        "Pick ::= CHOICE { inner [100] Inner, steps [631] Steps }\n");
    // The inline lists, Inner and the named list Steps all precede Outer, which holds them. Pick,
    // a CHOICE, is expected after Outer.
    EXPECT_EQ(ClassNames(model),
              (std::vector<std::string>{"OuterSeqOf", "OuterSeqOf1", "Inner", "Steps", "Outer", "Pick"}));

    const Class& outer = *model.Find("Outer");
    // A member typed by a named SEQUENCE OF (steps: Steps) is a List just like an inline one. A
    // CHOICE-typed member has its own kind.
    const SlotKind expected[] = {SlotKind::Integer, SlotKind::List, SlotKind::Sequence,
                                 SlotKind::List,    SlotKind::List, SlotKind::Choice};
    // ASSERT first, so a short member list stops the test before expected[i] is read past the
    // members that exist.
    ASSERT_EQ(outer.members.size(), 6u);
    for (std::size_t i = 0; i < outer.members.size(); ++i)
        EXPECT_EQ(outer.members[i].slot.kind, expected[i]) << outer.members[i].name;
    EXPECT_EQ(outer.members[1].slot.className, "OuterSeqOf");
    EXPECT_EQ(outer.members[3].slot.className, "OuterSeqOf1");
    // The second inline list's element is an OCTET STRING, so that kind must reach the generated
    // list class.
    EXPECT_EQ(model.Find("OuterSeqOf1")->element.kind, SlotKind::OctetString);
    // The tag number is kept as written, even one too large for a single identifier octet.
    EXPECT_EQ(model.Find("Pick")->members[1].tag, 631);
}

// The expected masks are true for keyData, password, cookie and oldKeyData, and false for the
// INTEGER keyId and for encData.
TEST(QuvAsnGen, KeyMaterialMembersAreMasked)
{
    const Model model = Generate(
        "Keys ::= SEQUENCE { keyData OCTET STRING, keyId INTEGER, password OCTET STRING,"
        " cookie OCTET STRING, oldKeyData OCTET STRING, encData OCTET STRING }");
    std::vector<bool> masked;
    for (const Member& m : model.Find("Keys")->members)
        masked.push_back(m.masked);
    EXPECT_EQ(masked, (std::vector<bool>{true, false, true, true, true, false}));
}

// The table shows three sizes. Tag numbers up to 30 take one octet, 31 and 100 take two, and 200
// and above take three. The id holds the same octets in its high-order bytes, zero-filled below.
TEST(QuvAsnGen, ContextTagIdentifiers)
{
    const struct {
        int number;
        std::vector<unsigned char> octets;
        unsigned long id;
    } cases[] = {
        {0, {0xA0}, 0xA0000000ul},
        {30, {0xBE}, 0xBE000000ul},
        {31, {0xBF, 0x1F}, 0xBF1F0000ul},
        {100, {0xBF, 0x64}, 0xBF640000ul},
        {200, {0xBF, 0x81, 0x48}, 0xBF814800ul},
        {631, {0xBF, 0x84, 0x77}, 0xBF847700ul},
        {901, {0xBF, 0x87, 0x05}, 0xBF870500ul},
    };
    // SCOPED_TRACE tags each failure with the tag number whose row failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(ContextTagOctets(c.number), c.octets);
        EXPECT_EQ(ContextTagId(c.number), c.id);
    }
}

// One refusal case. `name` becomes the test name, and `message` only has to appear somewhere in
// the error text.
struct Refusal {
    const char* name;
    std::string body;
    std::string message;  // part of the error, line included
};

// gtest uses this overload when printing a parameter, so failure output shows the case name and
// not a raw dump of the struct.
void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.name;
}

class QuvAsnGenRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(QuvAsnGenRefuses, WithTheLineAndTheReason)
{
    // FAIL() reports and returns, so it is not caught below. Only a std::runtime_error thrown by
    // Generate reaches the catch.
    try {
        Generate(GetParam().body);
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        // A substring match lets the real error add text around the checked line and reason.
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

// The naming lambda turns each case's `name` into the instance name. Those names must be valid
// identifiers, so they are written without spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuvAsnGenRefuses,
    testing::Values(
        Refusal{"OptionalMember", "A ::= SEQUENCE { a INTEGER OPTIONAL }", "line 3: OPTIONAL and DEFAULT"},
        Refusal{"UndefinedType", "A ::= SEQUENCE {\n a Missing }", "line 4: type Missing is not defined"},
        Refusal{"DuplicateTag", "A ::= SEQUENCE { a INTEGER }\nC ::= CHOICE { x [1] A, y [1] A }",
                "tag [1] appears twice"},
        Refusal{"DuplicateType", "A ::= SEQUENCE { a INTEGER }\nA ::= SEQUENCE { b INTEGER }", "defined twice"},
        Refusal{"IntegerAlternative", "C ::= CHOICE { x [1] INTEGER }", "must name a SEQUENCE"},
        Refusal{"ChoiceOfChoice", "A ::= SEQUENCE { a INTEGER }\nB ::= CHOICE { a [0] A }\nC ::= CHOICE { b [1] B }",
                "must name a SEQUENCE"},
        Refusal{"InlineSequence", "A ::= SEQUENCE { a SEQUENCE { b INTEGER } }", "inline SEQUENCE types"},
        Refusal{"ListOfLists", "L ::= SEQUENCE OF INTEGER\nM ::= SEQUENCE OF L", "a list of lists"},
        Refusal{"ContainsItselfByValue", "A ::= SEQUENCE { l SEQUENCE OF A }", "contains itself by value"},
        Refusal{"GeneratedNameTaken", "A ::= SEQUENCE { l SEQUENCE OF INTEGER }\nASeqOf ::= SEQUENCE { x INTEGER }",
                "already a type"},
        Refusal{"TagTooLarge", "A ::= SEQUENCE { a INTEGER }\nC ::= CHOICE { x [16384] A }", "out of range"},
        Refusal{"TypeAlias", "A ::= INTEGER", "expected SEQUENCE, SEQUENCE OF or CHOICE"}),
    [](const testing::TestParamInfo<Refusal>& row) { return row.param.name; });

// The refusal comes from ParseModule, so the body and Resolve are never reached, and no BEGIN/END
// content is needed.
TEST(QuvAsnGen, RefusesImplicitTagging)
{
    Lexer lexer("Test DEFINITIONS IMPLICIT TAGS ::= BEGIN END");
    Parser parser(lexer.Tokenize());
    EXPECT_THROW(parser.ParseModule(), std::runtime_error);
}

// An encrypted request and its plain twin, as the module writes such pairs.
const char* const kPairModule =
    "X ::= SEQUENCE { workId INTEGER, cmd OCTET STRING, ips SEQUENCE OF INTEGER, route INTEGER }\n"
    "XEnc ::= SEQUENCE { encData OCTET STRING, keySn INTEGER, route INTEGER, workId INTEGER }\n"
    "XEncData ::= SEQUENCE { cmd OCTET STRING, ips SEQUENCE OF INTEGER }\n";

// Returns the whole text emitted for the named plain requests. The arguments are the guard prefix,
// source name, included header and the list of plain types to convert.
std::string PlainRequests(const std::string& body, const std::vector<std::string>& requests)
{
    std::ostringstream header;
    PlainRequestEmitter(Generate(body), "GUARD_", "test.asn1", "classes.h", requests).Emit(header);
    return header.str();
}

// workId and route are sent in clear, while cmd and ips come from the decrypted part. keySn and
// encData are copied nowhere.
TEST(QuvAsnGenPlainRequests, EveryMemberIsCopiedFromItsTwinOfTheSameName)
{
    const std::string header = PlainRequests(kPairModule, {"X"});
    EXPECT_NE(header.find("#include \"classes.h\""), std::string::npos);
    // Assignments follow the plain type's member order (workId, cmd, ips, route), not the
    // encrypted types' order. A list is rebuilt element by element because the plain and inner
    // lists are classes of their own.
    EXPECT_NE(header.find("inline void MakePlainRequest(const XEnc &enc, const XEncData &inner, X &plain)\n{\n"
                          "    plain.workId = enc.workId;\n"
                          "    plain.cmd = inner.cmd;\n"
                          // Lists of two classes: emptied, then filled in order.
                          "    plain.ips = XSeqOf();\n"
                          "    for (const auto *run = inner.ips.first; run != nullptr; run = run->next)\n"
                          "        *plain.ips.Append() = *run->elmt;\n"
                          "    plain.route = enc.route;\n"
                          "}\n"),
              std::string::npos)
        << header;
}

// A member on one side alone is a parameter of its own: a caller that does
// not handle it no longer builds.
TEST(QuvAsnGenPlainRequests, AMemberWithoutTwinBecomesAParameter)
{
    // since exists only in X, hint only in XEnc and fileMd5 only in XEncData, so none of them has
    // a twin.
    const std::string header = PlainRequests(
        "X ::= SEQUENCE { workId INTEGER, since INTEGER }\n"
        "XEnc ::= SEQUENCE { encData OCTET STRING, keySn INTEGER, workId INTEGER, hint INTEGER }\n"
        "XEncData ::= SEQUENCE { fileMd5 OCTET STRING }\n",
        {"X"});
    EXPECT_NE(header.find("// since: given by the caller"), std::string::npos) << header;
    // A plain-only member becomes a const input. Members found only in XEnc or XEncData become
    // output references, in that order, after the inputs.
    EXPECT_NE(header.find("// hint: from XEnc, with no member of X to hold it.\n"
                          "// fileMd5: from XEncData, with no member of X to hold it.\n"
                          "inline void MakePlainRequest(const XEnc &enc, const XEncData &inner, X &plain, "
                          "const QuvInt &since, QuvInt &hint, QuvOcts &fileMd5)\n{\n"
                          "    plain.workId = enc.workId;\n"
                          "    plain.since = since;\n"
                          "    hint = enc.hint;\n"
                          "    fileMd5 = inner.fileMd5;\n"
                          "}\n"),
              std::string::npos)
        << header;
}

// Each case breaks one pairing rule: a missing inner type, keySn, or octet encData; a member both
// clear and encrypted; mismatched types; a pointer-held member; or a name clash.
TEST(QuvAsnGenPlainRequests, RefusesWhatItCannotPairWithTheTypeAndMember)
{
    const struct {
        const char* name;
        std::string body;
        std::string message;
    } cases[] = {
        {"no inner type", "X ::= SEQUENCE { a INTEGER }\nXEnc ::= SEQUENCE { encData OCTET STRING, keySn INTEGER }",
         "no SEQUENCE XEncData"},
        {"no key serial number",
         "X ::= SEQUENCE { a INTEGER }\nXEnc ::= SEQUENCE { encData OCTET STRING }\nXEncData ::= SEQUENCE { a INTEGER "
         "}",
         "XEnc has no keySn INTEGER"},
        {"encData not octets",
         "X ::= SEQUENCE { a INTEGER }\nXEnc ::= SEQUENCE { encData INTEGER, keySn INTEGER }\n"
         "XEncData ::= SEQUENCE { a INTEGER }",
         "XEnc has no encData OCTET STRING"},
        {"in clear and encrypted",
         "X ::= SEQUENCE { a INTEGER }\nXEnc ::= SEQUENCE { encData OCTET STRING, keySn INTEGER, a INTEGER }\n"
         "XEncData ::= SEQUENCE { a INTEGER }",
         "XEncData.a is sent in clear too, as XEnc.a"},
        {"twins of two types",
         "X ::= SEQUENCE { a INTEGER }\nXEnc ::= SEQUENCE { encData OCTET STRING, keySn INTEGER }\n"
         "XEncData ::= SEQUENCE { a OCTET STRING }",
         "X.a and XEncData.a hold values of different types"},
        {"lists of two element types",
         "X ::= SEQUENCE { a SEQUENCE OF INTEGER }\nXEnc ::= SEQUENCE { encData OCTET STRING, keySn INTEGER }\n"
         "XEncData ::= SEQUENCE { a SEQUENCE OF OCTET STRING }",
         "X.a and XEncData.a hold values of different types"},
        {"member held by pointer",
         "S ::= SEQUENCE { b INTEGER }\nX ::= SEQUENCE { s S }\n"
         "XEnc ::= SEQUENCE { encData OCTET STRING, keySn INTEGER }\nXEncData ::= SEQUENCE { s S }",
         "X.s: a plain request is made of INTEGER, OCTET STRING and list members only"},
        {"parameter named like the conversion's own",
         "X ::= SEQUENCE { a INTEGER }\nXEnc ::= SEQUENCE { encData OCTET STRING, keySn INTEGER }\n"
         "XEncData ::= SEQUENCE { a INTEGER, plain INTEGER }",
         "X.plain has no twin"},
    };
    // ADD_FAILURE is non-fatal, so one accepted case is reported and the loop still runs the rest.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            PlainRequests(c.body, {"X"});
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
