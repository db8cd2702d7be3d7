// CFileTransSvrManager: the entry operations of the agent core thread (the
// checks of a registration, and delete), and the whole-file MD5 check that
// the digest thread runs for an encrypted registration.
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <memory>

#include "address_util.h"
#include "agent_clock.h"
#include "file_trans_cache.h"
#include "file_trans_svr_daemon_read.h"
#include "file_trans_svr_manager.h"
#include "file_trans_svr_served_file.h"
#include "file_trans_work_codes.h"
#include "log.h"
#include "quv_body.h"

using namespace file_work;

namespace {
// Goes through int, so a negative value wraps: -1 becomes 4294967295.
uint32_t U32(const AsnInt& value)
{
    return static_cast<uint32_t>(static_cast<int>(value));
}

// 0 only on an exact string match, so case counts: an upper-case digest never matches a lower-case
// one. Otherwise it logs both and answers RET_SRC_CHANGED.
int CompareMd5(const std::string& strReal, const std::string& strAllowed)
{
    if (strReal == strAllowed) {
        return 0;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileTransSvrManager::CreateTransSvr(file md5 not match, real md5:%s, allowned md5:%s)",
                  strReal.c_str(), strAllowed.c_str());
    return RET_SRC_CHANGED;
}
}  // namespace

// Builds the request, checks it and hands it to the manager's queue; every refusal deletes it here
// and returns the code, and only 0 means AddReq took ownership.
int CFileTransSvrManager::CreateTransSvr(const ReqWorkFileSrcCreate& req, const std::string& strMd5, int nAppend)
{
    // Counted before any check, so the dump's work total includes refused registrations.
    ++m_lWorkAllCount;
    auto* pCreate = new CFileSvrReqCreate(this);
    pCreate->m_nWorkId = U32(req.workId);
    pCreate->m_nFlag = U32(req.flag);
    pCreate->m_strSrcFile = OctsToString(req.srcFile);
    pCreate->m_nAppend = nAppend;
    pCreate->m_nRouteSrcServerIp = U32(req.routeSrcServerIp);
    pCreate->m_nRouteSrcServerId = U32(req.routeSrcServerId);
    const uint32_t nDstIp = U32(req.dstIp);
    // A destination of 0 is not converted and leaves m_strDstIp as constructed; any other value
    // that fails to convert refuses the registration.
    if (nDstIp != 0 && tovr_lib::IpIntToString(pCreate->m_strDstIp, nDstIp) != 0) {
        delete pCreate;
        return RET_BAD_ADDRESS;
    }
    int nRet = CheckSourceFile(*pCreate);
    // The digest is looked at only when one was given and the file passed its checks.
    if (nRet == 0 && !strMd5.empty()) {
        nRet = CheckKnownMd5(*pCreate, strMd5);
    }
    if (nRet != 0) {
        delete pCreate;
        return nRet;
    }
    AddReq(pCreate);
    return 0;
}

// Steps of a registration that need no reading of the file. 0, 314, 329 or 338.
int CFileTransSvrManager::CheckSourceFile(CFileSvrReqCreate& create)
{
    // A transit file still arriving must not be served as a whole file,
    // whether or not the registration names the transit cache.
    bool bComplete = false;
    uint32_t nThreadId = 0;
    // The lookup is made whatever the flags say: a file found in the transit cache and not yet
    // complete is refused as unreadable.
    if (g_fileTransCache.GetFromCache(create.m_strCacheId, bComplete, nThreadId, create.m_strSrcFile) && !bComplete) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransSvrManager::CreateTransSvr(the file is still arriving in the transit cache, work "
                      "id: %u, src file: %s)",
                      create.m_nWorkId, create.m_strSrcFile.c_str());
        return RET_SRC_READ_FAILED;
    }
    // Without the transit flag the cache id is dropped, so no hold is taken for the work.
    if ((create.m_nFlag & FLAG_TRANSIT_CACHE) == 0) {
        create.m_strCacheId.clear();
    } else if (!create.m_strCacheId.empty()) {
        // The cache keeps the file while a hold lives: the work will take it.
        create.m_pCacheHold = CTransitCacheHold::Take(g_fileTransCache, create.m_strCacheId);
        // The entry may have gone between the lookup above and Take; the registration then goes on
        // as a plain file.
        if (create.m_pCacheHold == nullptr) {
            create.m_strCacheId.clear();  // gone since the lookup: served like any file
        }
    }
    struct stat st;
    // stat follows a symbolic link, so the checks below apply to the file it points to.
    if (stat(create.m_strSrcFile.c_str(), &st) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransSvrManager::CreateTransSvr(open src file is error, work id: %u, src file: %s, dst ip: "
                      "%s)",
                      create.m_nWorkId, create.m_strSrcFile.c_str(), create.m_strDstIp.c_str());
        return RET_SRC_STAT_FAILED;
    }
    if (!S_ISREG(st.st_mode)) {
        // A FIFO or a device would block a read thread, or never end.
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransSvrManager::CreateTransSvr(src file is not a regular file, work id: %u, src file: %s)",
                      create.m_nWorkId, create.m_strSrcFile.c_str());
        return RET_SRC_READ_FAILED;
    }
    // The daemon's read check is skipped for files served from the transit cache.
    if ((create.m_nFlag & FLAG_AS_DAEMON) && !(create.m_nFlag & FLAG_TRANSIT_CACHE)) {
        int nRet = CheckDaemonMayRead(create.m_nWorkId, create.m_strSrcFile, st);
        if (nRet != 0) {
            return nRet;
        }
    }
    // Identity, modification time and size all come from this one stat; the digest check later
    // compares its own fstat against this identity.
    create.m_identity = FileIdentity::FromStat(st);
    create.m_tFileModify = st.st_mtime;
    create.m_lFileSize = static_cast<uint64_t>(st.st_size);
    return 0;
}

// A digest known for this very file is compared at once; otherwise the
// registration goes to a read thread first. Files above the configured
// bound are not checked.
int CFileTransSvrManager::CheckKnownMd5(CFileSvrReqCreate& create, const std::string& strMd5)
{
    // 0 means no bound. With a bound of 1048576 a 2 MiB file returns 0 at once and
    // m_strExpectedMd5 stays empty, so no digest is computed for it.
    const uint32_t nMax = m_nCheckMd5MaxSize;
    if (nMax != 0 && create.m_lFileSize > nMax) {
        return 0;
    }
    std::string strKnown;
    // Find answers only for the same path and identity, so a file rewritten since its digest was
    // stored counts as unknown.
    if (m_md5Cache.Find(create.m_strSrcFile, create.m_identity, strKnown)) {
        return CompareMd5(strKnown, strMd5);
    }
    // This non-empty expected digest is what CheckDigest later compares the computed one against.
    create.m_strExpectedMd5 = strMd5;
    return 0;
}

// A delete needs no checks and always returns 0; the request goes to the manager's queue, which
// owns it.
int CFileTransSvrManager::DeleteTransSvr(const ReqWorkFileSrcDelete& req, int nAppend)
{
    auto* pDelete = new CFileSvrReqDelete(this);
    pDelete->m_nWorkId = U32(req.workId);
    pDelete->m_nAppend = nAppend;
    pDelete->m_nRouteSrcServerIp = U32(req.routeSrcServerIp);
    pDelete->m_nRouteSrcServerId = U32(req.routeSrcServerId);
    AddReq(pDelete);
    return 0;
}

// False only for a file under a lease, after m_lease has recorded the meeting; true for every
// other outcome, including a given-up digest.
bool CFileSvrDigestJob::Run(const FileDigestFn& digest, const KeepDigestingFn& threadRuns)
{
    // Holding its own reference keeps the gate alive for the whole job, since the lambda below
    // captures it by reference.
    const std::shared_ptr<CWorkGate> pGate = m_create.m_pDigestGate;
    assert(pGate != nullptr);
    const KeepDigestingFn keepOn = [&threadRuns, &pGate] { return threadRuns() && pGate->IsOpen(); };
    // A work already deleted or a thread already stopping gives up before the file is opened.
    const int nRet = keepOn() ? CheckDigest(digest, keepOn) : DIGEST_GIVEN_UP;
    if (nRet == DIGEST_LEASED) {
        // Only the first meeting with the lease is logged.
        if (!m_lease.Waiting()) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CFileTransSvrManager::CreateTransSvr(src file is under a lease of another process, its md5 "
                          "waits until it is given up, work id: %u, src file: %s)",
                          m_create.m_nWorkId, m_create.m_strSrcFile.c_str());
        }
        m_lease.Met(AgentClock().NowMilliSecond());
        return false;
    }
    if (nRet == DIGEST_GIVEN_UP) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                      "CFileTransSvrManager::CreateTransSvr(md5 of src file given up, work deleted or agent "
                      "stopping, work id: %u)",
                      m_create.m_nWorkId);
        return true;
    }
    // The copy carries the result back to the manager thread: the expected digest is cleared
    // because the comparison was made here, and AddReq takes ownership.
    auto* pCreate = new CFileSvrReqCreate(m_create);
    pCreate->m_nCheckRet = nRet;
    pCreate->m_strExpectedMd5.clear();
    pCreate->m_bDigestDone = true;
    m_pManager->AddReq(pCreate);
    return true;
}

// 0, 314 (unreadable, or no longer the registered file), 335,
// DIGEST_GIVEN_UP or DIGEST_LEASED.
int CFileSvrDigestJob::CheckDigest(const FileDigestFn& digest, const KeepDigestingFn& keepOn)
{
    int fd = OpenServedFile(m_create.m_strSrcFile);
    // EWOULDBLOCK from the open is the lease case: nothing is logged and no answer is given.
    if (fd < 0 && errno == EWOULDBLOCK) {
        return DIGEST_LEASED;
    }
    if (fd < 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransSvrManager::CreateTransSvr(open src file is error, work id: %u, errno: %d)",
                      m_create.m_nWorkId, errno);
        return RET_SRC_READ_FAILED;
    }
    struct stat st;
    // A failed fstat is not reported here; its errno becomes the digest error below and ends in
    // RET_SRC_READ_FAILED.
    const bool bStated = fstat(fd, &st) == 0;
    if (bStated && !S_ISREG(st.st_mode)) {
        close(fd);
        // A FIFO or device put in its place: its digest may never end.
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransSvrManager::CreateTransSvr(src file is not a regular file any more, work id: %u, src "
                      "file: %s)",
                      m_create.m_nWorkId, m_create.m_strSrcFile.c_str());
        return RET_SRC_READ_FAILED;
    }
    std::string strMd5;
    // errno is read before close, which could change it.
    const int nErr = bStated ? digest(fd, strMd5, keepOn) : errno;
    close(fd);
    // ECANCELED is what the digest returns when keepOn said no.
    if (nErr == ECANCELED) {
        return DIGEST_GIVEN_UP;
    }
    if (nErr != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransSvrManager::CreateTransSvr(read src file is error, work id: %u, errno: %d)",
                      m_create.m_nWorkId, nErr);
        return RET_SRC_READ_FAILED;
    }
    const FileIdentity identity = FileIdentity::FromStat(st);
    // Stored under the identity just read, even when it differs from the registered one, so a
    // later registration of the changed file can reuse the digest.
    m_md5Cache.Store(m_create.m_strSrcFile, identity, strMd5, AgentNow());
    // A file replaced or rewritten since the registration's stat is refused even if its digest
    // would match.
    if (identity != m_create.m_identity) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransSvrManager::CreateTransSvr(src file changed while it was checked, work id: %u, src "
                      "file: %s)",
                      m_create.m_nWorkId, m_create.m_strSrcFile.c_str());
        return RET_SRC_READ_FAILED;
    }
    return CompareMd5(strMd5, m_create.m_strExpectedMd5);
}
