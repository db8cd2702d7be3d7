// The work server's side of destination file works for end-to-end tests:
// builds the create, set-action, query and delete requests (plain and
// encrypted), and waits for the agent's replies and results.
//
// Thread ownership: used by the test thread only.
#ifndef QUV_E2E_FILE_DST_SUPPORT_H
#define QUV_E2E_FILE_DST_SUPPORT_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "address_util.h"
#include "e2e_fixture.h"
#include "scripted_source_peer.h"

// Every request the tests send carries these as its source server IP and id, and Simple copies a
// reply's destination routing into DstReport so a test can compare the two.
const int kFileRouteServerIp = 0x0200007F;
const int kFileRouteServerId = 77;
// Default append of create requests; set-action, query and delete default to kFileAppend + 1, + 2
// and + 3, so each kind of request has its own append, and DstReport keeps the append its reply or
// report carried.
const int kFileAppend = 4242;
// A bound on a whole transfer that only catches hangs, also under sanitizers.
const int kTransferWaitMs = 30000;

// Gives the same bytes for the same seed on every run, since std::mt19937 is fully specified; each
// byte is the low 8 bits of one draw, and nLen 0 gives an empty string.
inline std::string RandomContent(size_t nLen, uint32_t nSeed)
{
    std::mt19937 gen(nSeed);
    std::string str(nLen, '\0');
    for (size_t i = 0; i < nLen; ++i) {
        str[i] = static_cast<char>(gen() & 0xFF);
    }
    return str;
}

// Binary mode, so the bytes compare exactly with RandomContent; a missing file reads as an empty
// string, the same as an empty file.
inline std::string ReadWholeFile(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// lstat does not follow links: a symbolic link counts as existing even when its target is gone.
inline bool PathExists(const std::string& strPath)
{
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0;
}

// The request fields hold int, hence the cast of the library's address value.
inline int LoopbackIp()
{
    return static_cast<int>(tovr_lib::IpStringToInt("127.0.0.1"));
}
// 127.0.0.2: nothing listens there on the test port.
inline int DeadLoopbackIp()
{
    return static_cast<int>(tovr_lib::IpStringToInt("127.0.0.2"));
}

struct DstCreateOptions {
    uint32_t nWorkId = 0;
    std::string strSrcFile = "/srv/data/source.bin";
    std::string strDstPath;
    std::vector<int> vecIps;  // empty: 127.0.0.1
    uint16_t nPort = 0;
    uint32_t nSrcWorkId = 900;
    uint32_t nFlag = 0;
    int nTimeout = 0;
    std::string strFirstSrcFile = "/srv/first/first.bin";
    int nModifyTime = 0;
    uint64_t lTotalSize = 0;
};

// Sets only the work id and source routing; these requests carry no agent id.
template <class T>
void SetRouting(T& req, uint32_t nWorkId)
{
    req.workId = static_cast<int>(nWorkId);
    req.routeSrcServerIp = kFileRouteServerIp;
    req.routeSrcServerId = kFileRouteServerId;
}

// One reply or report of a destination work, as the server saw it.
struct DstReport {
    int nRet = -1;
    // Stays -1 in create, set-action and delete replies, which ToReport fills through Simple
    // alone; only query reports carry a status and sizes.
    int nStatus = -1;
    uint64_t lOkSize = 0;
    uint64_t lTotalSize = 0;
    int nAppend = 0;
    int nRouteServerIp = 0;
    int nRouteServerId = 0;
};

class FileDstE2ETest : public AgentE2ETest {
protected:
    void SetUp() override
    {
        AgentE2ETest::SetUp();
        m_strDstDir = m_agent.Root() + "/dst";
        // Each test gets its own dst directory under the install root, which Options uses for
        // every destination path.
        mkdir(m_strDstDir.c_str(), 0755);
    }

    // Key serial 1 must be confirmed before the encrypted Send* calls, which all encrypt with
    // m_strKey and send keySn 1.
    void StartWithKey()
    {
        StartConnected();
        ASSERT_TRUE(m_server->WaitForKeyConfirmed(1, kWaitMs)) << "no key confirmed";
        m_strKey = m_server->IssuedKey(1);
    }

    // An empty name makes the dst directory itself the destination, e.g. Options(5, "a.bin") gives
    // Root()/dst/a.bin, while Options(5, "") gives Root()/dst.
    DstCreateOptions Options(uint32_t nWorkId, const std::string& strDstName)
    {
        DstCreateOptions o;
        o.nWorkId = nWorkId;
        o.strDstPath = strDstName.empty() ? m_strDstDir : m_strDstDir + "/" + strDstName;
        o.nPort = m_peer.Port();
        return o;
    }

    // The plain create has room for one address: only the first entry of vecIps is sent, and the
    // rest are dropped.
    bool SendCreate(const DstCreateOptions& o)
    {
        ReqWorkFileDstCreate req;
        SetRouting(req, o.nWorkId);
        req.srcFile.ReSet(o.strSrcFile.data(), o.strSrcFile.size());
        req.dstPath.ReSet(o.strDstPath.data(), o.strDstPath.size());
        req.srcServerIp = o.vecIps.empty() ? LoopbackIp() : o.vecIps.front();
        req.srcServerPort = o.nPort;
        req.srcWorkId = static_cast<int>(o.nSrcWorkId);
        req.flag = static_cast<int>(o.nFlag);
        req.timeout = o.nTimeout;
        return m_server->Send(req, kFileAppend);
    }

    // Serves both ReqWorkFileDstCreate2 and the inner data of its encrypted form, which have the
    // same fields; the 64-bit total is split in two, e.g. 0x100000005 gives high 1 and low 5.
    template <class T>
    void FillCreate2(T& req, const DstCreateOptions& o)
    {
        req.srcFile.ReSet(o.strSrcFile.data(), o.strSrcFile.size());
        req.dstPath.ReSet(o.strDstPath.data(), o.strDstPath.size());
        for (int nIp : o.vecIps.empty() ? std::vector<int>{LoopbackIp()} : o.vecIps) {
            *req.srcServerIp.Append() = nIp;
        }
        req.srcServerPort = o.nPort;
        req.srcWorkId = static_cast<int>(o.nSrcWorkId);
        req.flag = static_cast<int>(o.nFlag);
        req.timeout = o.nTimeout;
        // The first source agent is always given as loopback, whatever vecIps holds.
        req.firstSrcAgentId = LoopbackIp();
        req.firstSrcFile.ReSet(o.strFirstSrcFile.data(), o.strFirstSrcFile.size());
        req.modifyTime = o.nModifyTime;
        req.totalSizeHigh = static_cast<int>(static_cast<uint32_t>(o.lTotalSize >> 32));
        req.totalSizeLow = static_cast<int>(static_cast<uint32_t>(o.lTotalSize));
    }

    bool SendCreate2(const DstCreateOptions& o)
    {
        ReqWorkFileDstCreate2 req;
        SetRouting(req, o.nWorkId);
        FillCreate2(req, o);
        return m_server->Send(req, kFileAppend);
    }

    // The inner data is serialized alone, without a packet, then AES-encrypted with the key from
    // StartWithKey; only routing stays outside in clear.
    bool SendCreateEnc(const DstCreateOptions& o)
    {
        ReqWorkFileDstCreateEncData inner;
        inner.srcFile.ReSet(o.strSrcFile.data(), o.strSrcFile.size());
        inner.dstPath.ReSet(o.strDstPath.data(), o.strDstPath.size());
        inner.srcServerIp = o.vecIps.empty() ? LoopbackIp() : o.vecIps.front();
        inner.srcServerPort = o.nPort;
        inner.srcWorkId = static_cast<int>(o.nSrcWorkId);
        inner.flag = static_cast<int>(o.nFlag);
        inner.timeout = o.nTimeout;
        ReqWorkFileDstCreateEnc req;
        SetRouting(req, o.nWorkId);
        const std::string strEnc = AesEncryptForTest(m_strKey, EncodeInner(inner));
        req.encData.ReSet(strEnc.data(), strEnc.size());
        req.keySn = 1;
        return m_server->Send(req, kFileAppend);
    }

    bool SendCreate2Enc(const DstCreateOptions& o)
    {
        ReqWorkFileDstCreate2EncData inner;
        FillCreate2(inner, o);
        ReqWorkFileDstCreate2Enc req;
        SetRouting(req, o.nWorkId);
        const std::string strEnc = AesEncryptForTest(m_strKey, EncodeInner(inner));
        req.encData.ReSet(strEnc.data(), strEnc.size());
        req.keySn = 1;
        return m_server->Send(req, kFileAppend);
    }

    // Defaults to a different append than the create so the two replies can be told apart.
    bool SendSetAction(uint32_t nWorkId, int nAppend = kFileAppend + 1)
    {
        ReqWorkFileDstSetAction req;
        SetRouting(req, nWorkId);
        req.action = 1;
        return m_server->Send(req, nAppend);
    }

    bool SendSetActionEnc(uint32_t nWorkId)
    {
        ReqWorkFileDstSetActionEncData inner;
        inner.action = 1;
        ReqWorkFileDstSetActionEnc req;
        SetRouting(req, nWorkId);
        const std::string strEnc = AesEncryptForTest(m_strKey, EncodeInner(inner));
        req.encData.ReSet(strEnc.data(), strEnc.size());
        req.keySn = 1;
        return m_server->Send(req, kFileAppend + 1);
    }

    // For requests that carry nothing but the work id and routing.
    template <class T>
    bool SendSimple(uint32_t nWorkId, int nAppend)
    {
        T req;
        SetRouting(req, nWorkId);
        return m_server->Send(req, nAppend);
    }
    bool SendQuery(uint32_t nWorkId, int nAppend = kFileAppend + 2)
    {
        return SendSimple<ReqWorkFileDstQuery>(nWorkId, nAppend);
    }
    bool SendDelete(uint32_t nWorkId, int nAppend = kFileAppend + 3)
    {
        return SendSimple<ReqWorkFileDstDelete>(nWorkId, nAppend);
    }

    // Waits for a message of type T about nWorkId that satisfies pred, at or
    // after packet index *pFrom (advanced past it).
    template <class T>
    bool WaitFor(uint32_t nWorkId, DstReport& out, const std::function<bool(const DstReport&)>& pred,
                 int nTimeoutMs = kWaitMs, size_t* pFrom = nullptr)
    {
        // Without pFrom the search starts at index 0, so a reply that came before this call
        // matches too; pred sees each candidate already converted to a DstReport.
        WorkReply<T> reply;
        if (!m_server->WaitForReply(
                nWorkId, nTimeoutMs, reply, pFrom != nullptr ? *pFrom : 0,
                [&pred](const WorkReply<T>& r) { return pred(ToReport(r.msg, r.packet.nAppend)); })) {
            return false;
        }
        out = ToReport(reply.msg, reply.packet.nAppend);
        // Moving *pFrom past the match lets a loop wait for successive reports of one work without
        // finding the same one again.
        if (pFrom != nullptr) {
            *pFrom = reply.nIndex + 1;
        }
        return true;
    }

    bool WaitCreateReply(uint32_t nWorkId, DstReport& out, int nTimeoutMs = kWaitMs)
    {
        return WaitFor<RspWorkFileDstCreate>(
            nWorkId, out, [](const DstReport&) { return true; }, nTimeoutMs);
    }
    bool WaitSetActionReply(uint32_t nWorkId, DstReport& out, int nTimeoutMs = kWaitMs)
    {
        return WaitFor<RspWorkFileDstSetAction>(
            nWorkId, out, [](const DstReport&) { return true; }, nTimeoutMs);
    }
    bool WaitDeleteReply(uint32_t nWorkId, DstReport& out, int nTimeoutMs = kWaitMs)
    {
        return WaitFor<RspWorkFileDstDelete>(
            nWorkId, out, [](const DstReport&) { return true; }, nTimeoutMs);
    }
    // The final report (status 2) of a work.
    bool WaitResult(uint32_t nWorkId, DstReport& out, int nTimeoutMs = kTransferWaitMs)
    {
        // Only status 2 ends the wait; earlier progress reports are passed over, and the bound
        // defaults to the transfer bound, not kWaitMs.
        return WaitFor<RspWorkFileDstQuery>(
            nWorkId, out, [](const DstReport& r) { return r.nStatus == 2; }, nTimeoutMs);
    }

    // WaitFor picks the overload by the message type T.
    static DstReport ToReport(const RspWorkFileDstCreate& rsp, int nAppend) { return Simple(rsp, nAppend); }
    static DstReport ToReport(const RspWorkFileDstSetAction& rsp, int nAppend) { return Simple(rsp, nAppend); }
    static DstReport ToReport(const RspWorkFileDstDelete& rsp, int nAppend) { return Simple(rsp, nAppend); }
    static DstReport ToReport(const RspWorkFileDstQuery& rsp, int nAppend)
    {
        DstReport r = Simple(rsp, nAppend);
        r.nStatus = rsp.status;
        // Each half goes through int to uint32_t so that a low half above 2^31 is not
        // sign-extended, e.g. high 1 with low -1 gives 0x1FFFFFFFF.
        r.lOkSize = (static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int>(rsp.okSizeHigh))) << 32) |
                    static_cast<uint32_t>(static_cast<int>(rsp.okSizeLow));
        r.lTotalSize = (static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int>(rsp.totalSizeHigh))) << 32) |
                       static_cast<uint32_t>(static_cast<int>(rsp.totalSizeLow));
        return r;
    }
    // Works for any reply type with ret and destination routing fields.
    template <class T>
    static DstReport Simple(const T& rsp, int nAppend)
    {
        DstReport r;
        r.nRet = rsp.ret;
        r.nAppend = nAppend;
        r.nRouteServerIp = rsp.routeDstServerIp;
        r.nRouteServerId = rsp.routeDstServerId;
        return r;
    }

    // Create (plain), expect create 0, start, expect the result.
    void RunCommonTransfer(const DstCreateOptions& o, DstReport& result, int nTimeoutMs = kTransferWaitMs)
    {
        // The ASSERT_* macros return only from this helper, so a caller goes on after a failure
        // unless it checks HasFatalFailure().
        ASSERT_TRUE(SendCreate(o));
        DstReport created;
        ASSERT_TRUE(WaitCreateReply(o.nWorkId, created));
        ASSERT_EQ(0, created.nRet);
        // The start is sent only once the create has been answered with 0.
        ASSERT_TRUE(SendSetAction(o.nWorkId));
        ASSERT_TRUE(WaitResult(o.nWorkId, result, nTimeoutMs)) << "no result";
    }

    // Listens on the port that Options puts into every create request, standing in the place of
    // the source side.
    CScriptedSourcePeer m_peer;
    std::string m_strDstDir;
    std::string m_strKey;
};

#endif
