// The plain request the core makes of each encrypted one, member by member
// against the module: every member of the plain request holds the value of
// the member of the same name sent in clear or decrypted, so none is left at
// 0; every member of the encrypted pair but keySn and encData lands there;
// and the one decrypted member without a place (the source file's MD5) comes
// out apart. Members are found by name in the classes' own printing, not
// through the code of the conversions.
#include "quv_pkt.h"
#include "quv_pkt_fill.h"
#include "quv_pkt_plain_requests.h"
#include "quv_pkt_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

using quv_test::PrintOf;

// A value no other member holds, for every member filled; lists of three.
class UniqueValues {
public:
    int Int() { return ++m_nNext * 1000 + 7; }
    std::string Octets() { return "octets " + std::to_string(++m_nNext); }
    int Count() { return 3; }
    int Pick(int) { return 0; }

private:
    int m_nNext = 0;
};

using Members = std::map<std::string, std::string>;

// The members of a printed SEQUENCE by name, each with its printed value:
//
//   { -- SEQUENCE --
//       workId 1007,                       <- a member: indented once, its name first
//       srcServerIp { -- SEQUENCE/SET OF --
//           3007,                          <- deeper: part of the member above
//       }
//   ,
//   }                                      <- the end
Members PrintedMembers(const std::string& strPrinted)
{
    const std::string kMemberIndent(4, ' ');
    Members members;
    std::istringstream lines(strPrinted);
    std::string* pValue = nullptr;
    for (std::string strLine; std::getline(lines, strLine);) {
        const bool bMember = strLine.compare(0, kMemberIndent.size(), kMemberIndent) == 0 &&
                             strLine.size() > kMemberIndent.size() && isalpha(strLine[kMemberIndent.size()]);
        if (bMember) {
            const size_t nNameEnd = strLine.find(' ', kMemberIndent.size());
            pValue = &members[strLine.substr(kMemberIndent.size(), nNameEnd - kMemberIndent.size())];
            *pValue = strLine.substr(nNameEnd + 1);
        } else if (pValue != nullptr && strLine != "}") {
            *pValue += "\n" + strLine;
        }
    }
    for (auto& member : members) {
        while (!member.second.empty() && (member.second.back() == ',' || member.second.back() == '\n')) {
            member.second.pop_back();
        }
    }
    return members;
}

// Every member of plain holds its twin's value; every member of the pair has
// a twin in plain, but keySn, encData and those named apart.
void ExpectEveryMemberFromItsTwin(const Members& plain, const Members& enc, const Members& inner,
                                  const std::set<std::string>& apart)
{
    ASSERT_FALSE(plain.empty());
    for (const auto& member : plain) {
        SCOPED_TRACE(member.first);
        const auto clear = enc.find(member.first);
        const auto decrypted = inner.find(member.first);
        ASSERT_TRUE(clear != enc.end() || decrypted != inner.end()) << "no twin";
        EXPECT_EQ(member.second, clear != enc.end() ? clear->second : decrypted->second);
    }
    for (const Members* pSide : {&enc, &inner}) {
        for (const auto& member : *pSide) {
            const bool bExpectedApart = apart.count(member.first) != 0 ||
                                        (pSide == &enc && (member.first == "keySn" || member.first == "encData"));
            EXPECT_EQ(bExpectedApart, plain.count(member.first) == 0) << member.first;
        }
    }
}

template <class Enc, class Inner>
void Fill(Enc& enc, Inner& inner, void (*fillEnc)(Enc&, UniqueValues&), void (*fillInner)(Inner&, UniqueValues&))
{
    UniqueValues values;
    fillEnc(enc, values);
    fillInner(inner, values);
}

// A plain request without a member apart.
template <class Plain, class Enc, class Inner>
void ExpectPlainRequestFromTwins(void (*fillEnc)(Enc&, UniqueValues&), void (*fillInner)(Inner&, UniqueValues&))
{
    Enc enc;
    Inner inner;
    Fill(enc, inner, fillEnc, fillInner);
    Plain plain;
    MakePlainRequest(enc, inner, plain);
    ExpectEveryMemberFromItsTwin(PrintedMembers(PrintOf(plain)), PrintedMembers(PrintOf(enc)),
                                 PrintedMembers(PrintOf(inner)), {});
}

TEST(PlainRequestTest, CommandRequestsTakeEveryMemberFromItsTwin)
{
    {
        SCOPED_TRACE("ReqWorkCmdCreate");
        ExpectPlainRequestFromTwins<ReqWorkCmdCreate, ReqWorkCmdCreateEnc, ReqWorkCmdCreateEncData>(
            quv_pkt_fill::FillReqWorkCmdCreateEnc, quv_pkt_fill::FillReqWorkCmdCreateEncData);
    }
    {
        SCOPED_TRACE("ReqWorkCmdSetAction");
        ExpectPlainRequestFromTwins<ReqWorkCmdSetAction, ReqWorkCmdSetActionEnc, ReqWorkCmdSetActionEncData>(
            quv_pkt_fill::FillReqWorkCmdSetActionEnc, quv_pkt_fill::FillReqWorkCmdSetActionEncData);
    }
}

// The multi-source create carries its source addresses as a list of another
// class than the plain one's: they arrive all, in order.
TEST(PlainRequestTest, DestinationRequestsTakeEveryMemberFromItsTwin)
{
    {
        SCOPED_TRACE("ReqWorkFileDstCreate");
        ExpectPlainRequestFromTwins<ReqWorkFileDstCreate, ReqWorkFileDstCreateEnc, ReqWorkFileDstCreateEncData>(
            quv_pkt_fill::FillReqWorkFileDstCreateEnc, quv_pkt_fill::FillReqWorkFileDstCreateEncData);
    }
    {
        SCOPED_TRACE("ReqWorkFileDstSetAction");
        ExpectPlainRequestFromTwins<ReqWorkFileDstSetAction, ReqWorkFileDstSetActionEnc,
                                    ReqWorkFileDstSetActionEncData>(quv_pkt_fill::FillReqWorkFileDstSetActionEnc,
                                                                    quv_pkt_fill::FillReqWorkFileDstSetActionEncData);
    }
    {
        SCOPED_TRACE("ReqWorkFileDstCreate2");
        ExpectPlainRequestFromTwins<ReqWorkFileDstCreate2, ReqWorkFileDstCreate2Enc, ReqWorkFileDstCreate2EncData>(
            quv_pkt_fill::FillReqWorkFileDstCreate2Enc, quv_pkt_fill::FillReqWorkFileDstCreate2EncData);
    }
}

TEST(PlainRequestTest, SourceRegistrationGivesTheFileMd5Apart)
{
    ReqWorkFileSrcCreateEnc enc;
    ReqWorkFileSrcCreateEncData inner;
    Fill(enc, inner, quv_pkt_fill::FillReqWorkFileSrcCreateEnc, quv_pkt_fill::FillReqWorkFileSrcCreateEncData);
    ReqWorkFileSrcCreate plain;
    QuvOcts fileMd5;
    MakePlainRequest(enc, inner, plain, fileMd5);
    const Members decrypted = PrintedMembers(PrintOf(inner));
    ExpectEveryMemberFromItsTwin(PrintedMembers(PrintOf(plain)), PrintedMembers(PrintOf(enc)), decrypted, {"fileMd5"});
    EXPECT_EQ(decrypted.at("fileMd5"), PrintOf(fileMd5));
}

}  // namespace
