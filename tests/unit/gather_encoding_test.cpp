// An encoding that leaves the outputs of a report out, spliced with them,
// is the plain encoding octet for octet, whatever lengths the outputs have
// (each length form of BER on either side of its bounds), and the outputs
// go into the packet by reference, not copied.
#include "gather_encoding.h"

#include <sys/uio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn_parse.h"
#include "quv_body.h"

namespace {

struct SpliceCase {
    const char* name;
    size_t nOut;
    size_t nErr;
};

class GatherEncodingTest : public ::testing::TestWithParam<SpliceCase> {};

// Encodes rsp in a version-4 packet (append 9): the bytes written and what
// the encoder reported as the whole length.
std::string Encode(RspWorkCmdQuery& rsp, size_t& nWholeLen)
{
    QuvPacket packet;
    packet.version = 4;
    packet.append = 9;
    packet.body = new Quv;
    packet.body->choiceId = Quv::rspWorkCmdQueryCid;
    QuvBodyAttach(*packet.body, &rsp);
    std::vector<char> buf(64 << 20);
    char* pStart = nullptr;
    const int nRet = tovr_lib::SerializeToBuffer(pStart, nWholeLen, buf.data(), buf.size(), packet);
    QuvBodyAttach(*packet.body, static_cast<RspWorkCmdQuery*>(nullptr));
    return nRet == 0 ? std::string(pStart, buf.data() + buf.size()) : std::string("failed");
}

std::string Pattern(size_t nLen, char base)
{
    std::string str(nLen, base);
    for (size_t i = 0; i < nLen; i += 97) {
        str[i] = static_cast<char>(base + i % 13);
    }
    return str;
}

TEST_P(GatherEncodingTest, SplicedEncodingIsThePlainOne)
{
    const SpliceCase& c = GetParam();
    const std::string strOut = Pattern(c.nOut, 'o');
    const std::string strErr = Pattern(c.nErr, 'e');
    RspWorkCmdQuery rsp;
    rsp.ret = 324;
    rsp.workId = 70000;
    rsp.status = 2;
    rsp.beginTime = 1700000000;
    rsp.endTime = 1700000100;
    rsp.exitCode = 0;
    rsp.stdOut.Set(strOut.data(), strOut.size());
    rsp.stdErr.Set(strErr.data(), strErr.size());
    rsp.routeDstServerIp = 0x0200007F;
    rsp.routeDstServerId = 55;
    rsp.routeSrcAgentId = 0x0100000A;
    size_t nPlainLen = 0;
    const std::string strPlain = Encode(rsp, nPlainLen);

    QuvEncodeHoles holes;
    rsp.stdOut.LeaveOutOfEncoding(&holes);
    rsp.stdErr.LeaveOutOfEncoding(&holes);
    size_t nWholeLen = 0;
    const std::string strWritten = Encode(rsp, nWholeLen);
    rsp.stdOut.LeaveOutOfEncoding(nullptr);
    rsp.stdErr.LeaveOutOfEncoding(nullptr);
    EXPECT_EQ(nPlainLen, nWholeLen);
    EXPECT_EQ(strPlain.size() - c.nOut - c.nErr, strWritten.size());

    std::unique_ptr<tovr_lib::CGatherPacket> pPacket = GatherEncoding(strWritten.data(), strWritten.size(), holes);
    ASSERT_EQ(strPlain.size(), pPacket->Size());
    EXPECT_TRUE(pPacket->Flatten() == strPlain);

    // Every output is one piece that lies in the member's own octets.
    struct iovec iov[8];
    const int nCount = pPacket->Slice(0, pPacket->Size(), iov, 8);
    for (const QuvOcts* pMember : {&rsp.stdOut, &rsp.stdErr}) {
        if (pMember->octetLen == 0) {
            continue;
        }
        bool bFound = false;
        for (int i = 0; i < nCount; ++i) {
            bFound = bFound || (iov[i].iov_base == pMember->octs && iov[i].iov_len == pMember->octetLen);
        }
        EXPECT_TRUE(bFound) << "not shared: " << pMember->octetLen << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, GatherEncodingTest,
                         ::testing::Values(SpliceCase{"both_empty", 0, 0}, SpliceCase{"out_only", 1, 0},
                                           SpliceCase{"err_only", 0, 3}, SpliceCase{"short_and_long_form", 127, 128},
                                           SpliceCase{"one_and_two_length_octets", 255, 256},
                                           SpliceCase{"two_and_three_length_octets", 65535, 65536},
                                           SpliceCase{"three_and_four_length_octets", 16777215, 16777216}),
                         [](const ::testing::TestParamInfo<SpliceCase>& row) { return std::string(row.param.name); });

}  // namespace
