// Requests that other threads hand to the source manager's thread, and the
// whole-file digest job that the manager hands to its digest thread. Each object
// is made by the posting thread and run and deleted by the receiving one.
#ifndef QUV_FILE_TRANS_SVR_REQ_H
#define QUV_FILE_TRANS_SVR_REQ_H

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "file_trans_svr_digest_thread.h"
#include "file_trans_svr_lease_retry.h"
#include "file_trans_svr_work.h"
#include "network_callback.h"

class CFileTransSvrManager;
class CFileMd5Cache;
class CTransitCacheHold;

class CFileSvrReqBase {
public:
    explicit CFileSvrReqBase(CFileTransSvrManager* pSvrManager) : m_pSvrManager(pSvrManager) {}
    virtual ~CFileSvrReqBase() = default;
    virtual void DoReq() = 0;

protected:
    CFileTransSvrManager* m_pSvrManager;
};

// A registration that passed the checks of the core's thread. With an MD5 to
// check it first makes a trip through the digest thread, which fills
// m_nCheckRet, clears m_strExpectedMd5 and sets m_bDigestDone; a delete of
// its work meanwhile shuts m_pDigestGate, and the digest is given up.
class CFileSvrReqCreate : public CFileSvrReqBase {
public:
    using CFileSvrReqBase::CFileSvrReqBase;
    void DoReq() override;

    uint32_t m_nWorkId = 0;
    uint32_t m_nFlag = 0;
    std::string m_strSrcFile;
    std::string m_strDstIp;
    int32_t m_nAppend = 0;
    uint32_t m_nRouteSrcServerIp = 0;
    uint32_t m_nRouteSrcServerId = 0;
    time_t m_tFileModify = 0;
    uint64_t m_lFileSize = 0;
    FileIdentity m_identity;
    std::string m_strCacheId;                  // found in the transit cache (0x400)
    std::string m_strExpectedMd5;              // still to be checked, empty when done or not asked
    int m_nCheckRet = 0;                       // outcome of the digest check: 0, 314 or 335
    bool m_bDigestDone = false;                // back from the digest thread
    std::shared_ptr<CWorkGate> m_pDigestGate;  // set when it goes to the digest thread
    // On the entry of m_strCacheId, for the work: the cache keeps its file.
    std::shared_ptr<const CTransitCacheHold> m_pCacheHold;
};

class CFileSvrReqDelete : public CFileSvrReqBase {
public:
    using CFileSvrReqBase::CFileSvrReqBase;
    void DoReq() override;

    uint32_t m_nWorkId = 0;
    int32_t m_nAppend = 0;
    uint32_t m_nRouteSrcServerIp = 0;
    uint32_t m_nRouteSrcServerId = 0;
};

// A connection event of the listener, with the peer address taken while the
// connection's descriptor was open.
class CFileSvrReqNetCallback : public CFileSvrReqBase {
public:
    using CFileSvrReqBase::CFileSvrReqBase;
    void DoReq() override;

    uint32_t m_nConnectId = 0;
    tovr_lib::TOVR_NET_CALLBACK_TYPE m_nType = tovr_lib::TOVR_CONNECT_CLOSE;
    int m_nSockFd = -1;  // for the log only: it may be closed or reused by now
    std::string m_strPeerIp;
    uint16_t m_nPeerPort = 0;
};

// Computes a registered file's whole MD5 on the digest thread, so that
// neither the agent core nor the read threads stall on a large file, and
// posts the registration back with the outcome. Given up, without a post,
// at the first read after the thread is told to stop or the registration's
// digest gate is shut (its work was deleted, and the delete answered it).
// A file under another process's lease being broken is not waited for: the
// job is run again at its retry time, and the thread digests others
// meanwhile.
class CFileSvrDigestJob {
public:
    CFileSvrDigestJob(const CFileSvrReqCreate& create, CFileMd5Cache& md5Cache, CFileTransSvrManager& manager)
        : m_create(create), m_md5Cache(md5Cache), m_pManager(&manager)
    {}
    // threadRuns: false once the digest thread is told to stop. True when
    // the job is done; false when its file met a lease, and it is to run
    // again once MilliSecondsToRetry is 0.
    bool Run(const FileDigestFn& digest, const KeepDigestingFn& threadRuns);
    int64_t MilliSecondsToRetry(int64_t nowMs) const { return m_lease.MilliSecondsLeft(nowMs); }

private:
    // CheckDigest's outcomes besides result codes.
    static const int DIGEST_GIVEN_UP = -1;
    static const int DIGEST_LEASED = -2;

    int CheckDigest(const FileDigestFn& digest, const KeepDigestingFn& keepOn);

    CFileSvrReqCreate m_create;
    CFileMd5Cache& m_md5Cache;
    CFileTransSvrManager* m_pManager;
    CLeaseRetry m_lease;
};

#endif
