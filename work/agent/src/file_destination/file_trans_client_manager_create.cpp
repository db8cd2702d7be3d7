// CFileTransClientManager: the checks of a destination create and the
// hand-over of the new work to its write thread.
#include <sys/stat.h>

#include "address_util.h"
#include "agent_globals.h"
#include "file_trans_cache.h"
#include "file_trans_client_config.h"
#include "file_trans_client_dst_file.h"
#include "file_trans_client_manager.h"
#include "fs_identity.h"
#include "log.h"
#include "path_entry.h"
#include "path_util.h"
#include "string_util.h"
#include "time_util.h"

using namespace file_client;
using namespace file_work;

namespace {
bool IpToText(uint32_t nIp, std::string& strIp)
{
    // Address 0 is refused before conversion, as is any address the conversion fails on.
    return nIp != 0 && tovr_lib::IpIntToString(strIp, nIp) == 0;
}

bool DaemonMayWrite(const struct stat& st, const UserIdentity& daemon)
{
    // Any one class that grants write is enough: owner uid with the owner bit, the daemon's
    // primary gid with the group bit, or the other bit.
    return (st.st_uid == daemon.nUid && (st.st_mode & S_IWUSR) != 0) ||
           (st.st_gid == daemon.nGid && (st.st_mode & S_IWGRP) != 0) || (st.st_mode & S_IWOTH) != 0;
}

// Whether "daemon" reaches the entry at all: the kernel checks, as daemon,
// search permission on every folder of the path.
bool DaemonReaches(const UserIdentity& daemon, const std::string& strPath)
{
    // The stat runs as daemon, so it fails when any folder of the path lacks daemon's search
    // permission; a failed switch counts as not reaching.
    CFsIdentity identity;
    struct stat st;
    return identity.SwitchTo(daemon) && stat(strPath.c_str(), &st) == 0;
}

// An early answer for a work that "daemon" could not write; the write itself
// is checked again by the kernel, as "daemon", when the file is opened.
int CheckDaemonPermission(const char* pszWho, uint32_t nWorkId, const std::string& strDstPath,
                          const std::string& strSrcFile)
{
    // An existing file must be writable by daemon and reachable, else
    // RET_DAEMON_CANNOT_WRITE_FILE. A missing file needs its folder to exist, be writable and
    // reachable, else RET_DAEMON_CANNOT_WRITE_DIR. A missing daemon user gives RET_NO_DAEMON_USER.
    UserIdentity daemon;
    if (!LookupUser(DAEMON_USER, daemon)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransClientManager::%s(can not find message of user %s, work id: %u)", pszWho, DAEMON_USER,
                      nWorkId);
        return RET_NO_DAEMON_USER;
    }
    // Named and split as the writes name and split it: what is checked is
    // where the file goes.
    const bool bDir = tovr_lib::IsDir(strDstPath);
    const std::string strDstFile = bDir ? dst_file::FileInDir(strDstPath, strSrcFile) : strDstPath;
    const std::string strFolder = bDir ? strDstPath : path_entry::FolderOf(strDstPath);
    struct stat st;
    // This stat and the one on the folder run as the agent itself; only DaemonReaches switches to
    // daemon.
    if (stat(strDstFile.c_str(), &st) == 0) {
        if (DaemonMayWrite(st, daemon) && DaemonReaches(daemon, strDstFile)) {
            return 0;
        }
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransClientManager::%s(denied to modify dst file, work id: %u, dst file: %s)", pszWho,
                      nWorkId, strDstFile.c_str());
        return RET_DAEMON_CANNOT_WRITE_FILE;
    }
    // A folder that does not exist gives the same code as a folder daemon may not write.
    if (stat(strFolder.c_str(), &st) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransClientManager::%s(dst path not exist, work id: %u, dst path: %s)", pszWho, nWorkId,
                      strFolder.c_str());
        return RET_DAEMON_CANNOT_WRITE_DIR;
    }
    if (DaemonMayWrite(st, daemon) && DaemonReaches(daemon, strFolder)) {
        return 0;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileTransClientManager::%s(denied to create dst file, work id: %u, dst path: %s)", pszWho, nWorkId,
                  strFolder.c_str());
    return RET_DAEMON_CANNOT_WRITE_DIR;
}

// Shared by both create requests. Numeric fields pass through int like ReadRouting, and a timeout
// of 0 becomes NO_TIME_LIMIT while other values stay as sent.
template <class T>
void FillCommonFields(FileTransClient& work, const T& req, int nAppend)
{
    work.nWorkId = static_cast<uint32_t>(static_cast<int>(req.workId));
    work.strSrcFile = OctsToString(req.srcFile);
    work.strDstPath = OctsToString(req.dstPath);
    work.nSrcServerPort = static_cast<uint16_t>(static_cast<int>(req.srcServerPort));
    work.nSrcWorkId = static_cast<uint32_t>(static_cast<int>(req.srcWorkId));
    work.nFlag = static_cast<uint32_t>(static_cast<int>(req.flag));
    const int nTimeout = req.timeout;
    work.nTimeoutSecond = nTimeout == 0 ? NO_TIME_LIMIT : nTimeout;
    work.nAppend = nAppend;
    work.nRouteSrcServerIp = static_cast<uint32_t>(static_cast<int>(req.routeSrcServerIp));
    work.nRouteSrcServerId = static_cast<uint32_t>(static_cast<int>(req.routeSrcServerId));
}
}  // namespace

// pszLast is "last, " where the address logged is the last of a list.
int CFileTransClientManager::AdmitWork(const FileTransClient& work, uint32_t nThread, const char* pszWho,
                                       const char* pszLast, const std::string& strIp)
{
    // The limit is checked before the id, so a duplicate id when full is refused as
    // RET_TOO_MANY_WORKS. With a limit of 10 and 10 works, the eleventh is refused.
    if (m_mapWorkIdThreadId.size() >= g_nClientMaxConcurrent) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransClientManager::%s(we receive a new work, %sbut it need wait for concurrent, now "
                      "concurrent size: %u, work id: %u, src file: %s, src ip: %s, src port: %hu)",
                      pszWho, pszLast, g_nClientMaxConcurrent.load(), work.nWorkId, work.strSrcFile.c_str(),
                      strIp.c_str(), work.nSrcServerPort);
        return RET_TOO_MANY_WORKS;
    }
    if (m_mapWorkIdThreadId.count(work.nWorkId) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransClientManager::%s(work id is exist, %swork id: %u, src file: %s, src ip: %s, src "
                      "port: %hu)",
                      pszWho, pszLast, work.nWorkId, work.strSrcFile.c_str(), strIp.c_str(), work.nSrcServerPort);
        return RET_WORK_ID_EXISTS;
    }
    // Mapping the work is what makes later set-action, query, delete and ConnectAndMap find its
    // thread.
    m_mapWorkIdThreadId[work.nWorkId] = nThread;
    return 0;
}

// A plain download goes to the next write thread of the round.
int CFileTransClientManager::AdmitAndPost(const FileTransClient& work, const char* pszWho, const char* pszLast,
                                          const std::string& strIp)
{
    uint32_t nThread = 0;
    {
        tovr_lib::CAutoLock lock(m_lock);
        // The counter advances only after a successful admission, so a refused work takes no turn.
        // With 4 threads the order is 0, 1, 2, 3, 0.
        nThread = m_nNowFileWriteThread;
        int nRet = AdmitWork(work, nThread, pszWho, pszLast, strIp);
        if (nRet != 0) {
            return nRet;
        }
        m_nNowFileWriteThread = (m_nNowFileWriteThread + 1) % m_vecFileWriteThread.size();
    }
    // The engine starts after m_lock is released, keeping m_engineLock first in the lock order,
    // and before the post, so the thread's first connect finds it running.
    EnsureEngineRunning();
    Post(nThread, new CFileWriteReqCreate(work, false));
    return 0;
}

int CFileTransClientManager::CreateTransClient(const ReqWorkFileDstCreate& req, int nAppend)
{
    FileTransClient work;
    FillCommonFields(work, req, nAppend);
    const uint32_t nIp = static_cast<uint32_t>(static_cast<int>(req.srcServerIp));
    std::string strIp;
    if (!IpToText(nIp, strIp)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransClientManager::CreateTransClient(error src server ip, work id: %u, src file: %s, src "
                      "ip: %u, src port: %hu)",
                      work.nWorkId, work.strSrcFile.c_str(), nIp, work.nSrcServerPort);
        return RET_BAD_ADDRESS;
    }
    work.vecSrcServerIp.push_back(strIp);
    // The check runs before admission, so a refusal leaves no mapping behind.
    if ((work.nFlag & FLAG_AS_DAEMON) != 0) {
        int nRet = CheckDaemonPermission("CreateTransClient", work.nWorkId, work.strDstPath, work.strSrcFile);
        if (nRet != 0) {
            return nRet;
        }
    }
    int nRet = AdmitAndPost(work, "CreateTransClient", "", strIp);
    if (nRet != 0) {
        return nRet;
    }
    if (!work.IsQuiet()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CFileTransClientManager::CreateTransClient(work id: %u, server ip: %s, port: %hu, src file: %s, "
                      "dst path: %s)",
                      work.nWorkId, strIp.c_str(), work.nSrcServerPort, work.strSrcFile.c_str(),
                      work.strDstPath.c_str());
    }
    return 0;
}

// The create with a list of sources, an identity of the file and optionally the transit cache.
int CFileTransClientManager::CreateTransClient2(const ReqWorkFileDstCreate2& req, int nAppend)
{
    FileTransClient work;
    FillCommonFields(work, req, nAppend);
    work.nFirstSrcAgentId = static_cast<uint32_t>(static_cast<int>(req.firstSrcAgentId));
    work.strFirstSrcFile = OctsToString(req.firstSrcFile);
    work.tFileModify = static_cast<time_t>(static_cast<int>(req.modifyTime));
    // Each half goes through int then uint32, so a low half of -1 is 4294967295 rather than
    // sign-extended. Example: high 1, low 16 → 4294967312.
    work.lFileSize = (static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int>(req.totalSizeHigh))) << 32) |
                     static_cast<uint32_t>(static_cast<int>(req.totalSizeLow));
    // A size of 0 means the work has no identity to compare.
    work.bHasIdentity = work.lFileSize != 0;
    const std::string strFirstIp = tovr_lib::IpIntToString(work.nFirstSrcAgentId);
    // Walks the ASN list; one bad address fails the whole create, and an empty list is refused
    // just below.
    for (const auto* pElmt = req.srcServerIp.first; pElmt != nullptr; pElmt = pElmt->next) {
        const uint32_t nIp = static_cast<uint32_t>(static_cast<int>(*pElmt->elmt));
        std::string strIp;
        if (!IpToText(nIp, strIp)) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CFileTransClientManager::CreateTransClient2(error src server ip, work id: %u, src file: %s, "
                          "src ip: %u, src port: %hu, first src ip: %s, first src file: %s)",
                          work.nWorkId, work.strSrcFile.c_str(), nIp, work.nSrcServerPort, strFirstIp.c_str(),
                          work.strFirstSrcFile.c_str());
            return RET_BAD_ADDRESS;
        }
        work.vecSrcServerIp.push_back(strIp);
    }
    if (work.vecSrcServerIp.empty()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransClientManager::CreateTransClient2(src server ip is empty, work id: %u, src file: %s, "
                      "src port: %hu, first src ip: %s, first src file: %s)",
                      work.nWorkId, work.strSrcFile.c_str(), work.nSrcServerPort, strFirstIp.c_str(),
                      work.strFirstSrcFile.c_str());
        return RET_BAD_ADDRESS;
    }
    const bool bTransit = (work.nFlag & FLAG_TRANSIT_CACHE) != 0;
    // Transit works skip the daemon check; CreateThroughCache instead requires their destination
    // to lie under the cache directory.
    if ((work.nFlag & FLAG_AS_DAEMON) != 0 && !bTransit) {
        int nRet = CheckDaemonPermission("CreateTransClient2", work.nWorkId, work.strDstPath, work.strFirstSrcFile);
        if (nRet != 0) {
            return nRet;
        }
    }
    const std::string strIpList = tovr_lib::JoinDataToStr(work.vecSrcServerIp, ",");
    if (bTransit) {
        return CreateThroughCache(work);
    }
    // This flag is set only on the non-transit path, after every check has passed.
    work.nFlag |= FLAG_NAME_FROM_FIRST_SRC;
    // The address logged by AdmitWork is the last of the list, hence "last, ".
    int nRet = AdmitAndPost(work, "CreateTransClient2", "last, ", work.vecSrcServerIp.back());
    if (nRet != 0) {
        return nRet;
    }
    if (!work.IsQuiet()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CFileTransClientManager::CreateTransClient2(work id: %u, svr ip list: %s, port: %hu, src file: "
                      "%s, modify time: %s, file size: %llu, dst path: %s, first src ip: %s, first src file: %s)",
                      work.nWorkId, strIpList.c_str(), work.nSrcServerPort, work.strSrcFile.c_str(),
                      tovr_lib::ConvertUnixTimeToStr(work.tFileModify).c_str(),
                      static_cast<unsigned long long>(work.lFileSize), work.strDstPath.c_str(), strFirstIp.c_str(),
                      work.strFirstSrcFile.c_str());
    }
    return 0;
}

// Every work of one cached file lives in the write thread recorded in the
// cache entry, so the first of them downloads for all. The file must lie
// under the cache directory: the cache's evictions delete it later.
int CFileTransClientManager::CreateThroughCache(FileTransClient& work)
{
    const std::string strIpList = tovr_lib::JoinDataToStr(work.vecSrcServerIp, ",");
    const std::string strFirstIp = tovr_lib::IpIntToString(work.nFirstSrcAgentId);
    const std::string& strIp = work.vecSrcServerIp.back();
    // A destination outside the cache directory is refused with RET_DST_OPEN_FAILED before the
    // cache is touched.
    if (!g_fileTransCache.IsUnderCacheDir(work.strDstPath)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransClientManager::CreateTransClient2(dst path is not under the cache dir, work id: %u, "
                      "dst path: %s, cache dir: %s)",
                      work.nWorkId, work.strDstPath.c_str(), g_fileTransCache.GetCacheDir().c_str());
        return RET_DST_OPEN_FAILED;
    }
    std::string strCacheId;
    bool bComplete = false;
    uint32_t nCacheThread = 0;
    // A completed entry returns RET_CACHE_COMPLETE as the early reply, with no work admitted.
    const bool bInCache = g_fileTransCache.GetFromCache(strCacheId, bComplete, nCacheThread, work.strDstPath);
    if (bInCache && bComplete) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                      "CFileTransClientManager::CreateTransClient2(file in cache and completed, work id: %u, server ip "
                      "list: %s, port: %hu, src file: %s, modify time: %s, file size: %llu, dst path: %s, first src "
                      "ip: %s, first src file: %s)",
                      work.nWorkId, strIpList.c_str(), work.nSrcServerPort, work.strSrcFile.c_str(),
                      tovr_lib::ConvertUnixTimeToStr(work.tFileModify).c_str(),
                      static_cast<unsigned long long>(work.lFileSize), work.strDstPath.c_str(), strFirstIp.c_str(),
                      work.strFirstSrcFile.c_str());
        return RET_CACHE_COMPLETE;
    }
    uint32_t nThread = 0;
    {
        tovr_lib::CAutoLock lock(m_lock);
        // A recorded thread is used only if it is within the current pool. Otherwise the work
        // takes the round's thread and a new entry, e.g. a recorded thread 5 with a pool of 4.
        const bool bKnownThread = bInCache && nCacheThread < m_vecFileWriteThread.size();
        nThread = bKnownThread ? nCacheThread : m_nNowFileWriteThread;
        int nRet = AdmitWork(work, nThread, "CreateTransClient2", "", strIp);
        if (nRet != 0) {
            return nRet;
        }
        if (!bKnownThread) {
            // The cache's lock is taken inside m_lock, following the lock order.
            strCacheId = g_fileTransCache.AddToCache(work.strDstPath, work.lFileSize, nThread);
            if (strCacheId.empty()) {
                // The mapping is undone so the work id stays free and the map matches the refusal.
                m_mapWorkIdThreadId.erase(work.nWorkId);
                tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                              "CFileTransClientManager::CreateTransClient2(file cache is max, work id: %u, src file: "
                              "%s, src ip: %s, src port: %hu, file size: %llu)",
                              work.nWorkId, work.strSrcFile.c_str(), strIp.c_str(), work.nSrcServerPort,
                              static_cast<unsigned long long>(work.lFileSize));
                return RET_CACHE_FULL;
            }
            // Only a new entry takes a turn of the round; joining an existing entry leaves the
            // counter alone.
            m_nNowFileWriteThread = (m_nNowFileWriteThread + 1) % m_vecFileWriteThread.size();
        }
    }
    work.strCacheId = strCacheId;
    EnsureEngineRunning();
    // The second argument marks the work as one of the transit cache.
    Post(nThread, new CFileWriteReqCreate(work, true));
    if (!work.IsQuiet()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CFileTransClientManager::CreateTransClient2(work id: %u, svr ip list: %s, port: %hu, src file: "
                      "%s, modify time: %s, file size: %llu, dst path: %s, first src ip: %s, first src file: %s, in "
                      "cache: %s)",
                      work.nWorkId, strIpList.c_str(), work.nSrcServerPort, work.strSrcFile.c_str(),
                      tovr_lib::ConvertUnixTimeToStr(work.tFileModify).c_str(),
                      static_cast<unsigned long long>(work.lFileSize), work.strDstPath.c_str(), strFirstIp.c_str(),
                      work.strFirstSrcFile.c_str(), bInCache ? "true" : "false");
    }
    return 0;
}
