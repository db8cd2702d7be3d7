// CFileTransCache: entries, their expiry and the cache directory settings.
#include "file_trans_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "agent_clock.h"
#include "agent_config_keys.h"
#include "config_key.h"
#include "file_trans_cache_dir.h"
#include "ini_file.h"
#include "log.h"
#include "path_entry.h"
#include "string_util.h"
#include "time_util.h"

// The single process-wide cache; its constructor sets defaults, so it can be used before
// SetCfgFile loads any settings.
CFileTransCache g_fileTransCache;

// The starting directory before any configuration, and the fallback when a configured value is
// refused by ReadCacheDir.
const char* const CFileTransCache::DEFAULT_CACHE_DIR = "/data/quv_cache/";

namespace {
// DealAutoDelete runs the access-time sweep when this 1800-second interval is due and the
// unfinished-download sweep on the 60-second one; MilliSecondsToNextPass reports the sooner of the
// two.
const int ACCESS_PASS_INTERVAL_SECOND = 1800;
const int NOT_FINISH_PASS_INTERVAL_SECOND = 60;

// Sort order for the sorting sweeps: oldest tLastAccess first, so eviction starts with the least
// recently used entry.
bool FileCacheTimeAsc(const TransitFileCache* a, const TransitFileCache* b)
{
    return a->tLastAccess < b->tLastAccess;
}

// The canonical spelling with a trailing "/", or empty when it is refused.
std::string ResolveCacheDir(const std::string& strConfigured)
{
    // The trailing "/" added below makes IsUnderDirLocked's prefix test match "/data/quv_cache/a"
    // but not "/data/quv_cache2/a".
    std::string strResolved = file_cache_dir::ResolvePath(strConfigured);
    if (file_cache_dir::IsRefusedCacheDir(strResolved)) {
        return std::string();
    }
    return strResolved + "/";
}

// The cache directory, resolved; one whose emptying would delete the host's
// files gives the default.
std::string ReadCacheDir(const tovr_lib::CIniFile& ini)
{
    tovr_lib::ConfigReading reading = tovr_lib::EvaluateKey(ini, agent_key::CACHE_DIR);
    const std::string strDir = reading.strValue;
    // An empty configured value is not resolved and stays empty, which turns the transit cache off
    // in ResetCacheDirOnce instead of falling back to the default.
    std::string strResolved = strDir.empty() ? std::string() : ResolveCacheDir(strDir);
    // Only a non-empty value that resolving refused falls back to the default; "/" gets its own
    // log and message, any other refusal a shared message.
    if (strResolved.empty() && !strDir.empty()) {
        if (file_cache_dir::ResolvePath(strDir) == "/") {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CFileTransCache::ReloadCfg(the cache dir is /, because we will delete all the file in "
                          "this dict, so do not set to /, we set to the default dict: %s)",
                          CFileTransCache::DEFAULT_CACHE_DIR);
            reading.strProblem = "the value is /, which the start would empty";
        } else {
            reading.strProblem = "the value is a system folder, which the start would empty, or cannot be resolved";
        }
        reading.strProblem += ", the default is used";
        reading.strUsed = CFileTransCache::DEFAULT_CACHE_DIR;
        strResolved = ResolveCacheDir(CFileTransCache::DEFAULT_CACHE_DIR);
    }
    // The reading is reported in both outcomes, after its problem and used fields were set for a
    // fallback.
    tovr_lib::TellReading(ini, agent_key::CACHE_DIR, reading);
    return strResolved;
}
}  // namespace

// Both sweep timers start from the construction time.
CFileTransCache::CFileTransCache()
    : m_nCacheExpireSecond(DEFAULT_EXPIRE_SECOND),
      m_lCacheMaxSize(DEFAULT_MAX_SIZE),
      m_strCacheDir(DEFAULT_CACHE_DIR),
      m_bCacheDirReset(false),
      m_accessPass(AgentNow()),
      m_notFinishPass(AgentNow()),
      m_lCacheNowSize(0),
      m_nLastSerial(0)
{}

// Files stay: the next start empties the directory anyway.
CFileTransCache::~CFileTransCache() = default;

void CFileTransCache::SetCfgFile(const std::string& strCfgFile)
{
    {
        // The inner scope releases the lock before LoadCfg, which takes it again itself.
        tovr_lib::CAutoLock lock(m_lock);
        m_strCfgFile = strCfgFile;
    }
    LoadCfg();
}

void CFileTransCache::ReloadCfg()
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CFileTransCache::ReloadCfg");
    LoadCfg();
}

void CFileTransCache::LoadCfg()
{
    tovr_lib::CAutoLock lock(m_lock);
    tovr_lib::CIniFile ini;
    // If the file does not load, every setting keeps its previous value, the defaults on the first
    // load, and the one-time reset below still runs on that directory.
    if (ini.Load(m_strCfgFile) == 0) {
        m_nCacheExpireSecond = tovr_lib::ReadIntKey(ini, agent_key::CACHE_EXPIRE_SECOND);
        m_lCacheMaxSize = tovr_lib::ReadUInt64Key(ini, agent_key::CACHE_MAX_SIZE);
        const std::string strResolved = ReadCacheDir(ini);
        // A directory refused at start stays refused: it was never emptied.
        m_strCacheDir = strResolved == m_strRefusedDir ? std::string() : strResolved;
    }
    // Runs on the first LoadCfg only, whether or not the file loaded.
    if (!m_bCacheDirReset) {
        m_bCacheDirReset = true;
        ResetCacheDirOnce();
    }
}

// An empty cache_dir names no directory: nothing is emptied or created. A
// directory the agent did not make is not emptied, and the transit cache
// stays off (no path lies under an empty cache directory).
void CFileTransCache::ResetCacheDirOnce()
{
    if (m_strCacheDir.empty()) {
        return;
    }
    // Strips the trailing "/" that ResolveCacheDir appended before handing the path to
    // ResetCacheDir.
    const std::string strDir = m_strCacheDir.substr(0, m_strCacheDir.size() - 1);
    int nRet = file_cache_dir::ResetCacheDir(strDir);
    // ENOTEMPTY marks a directory with contents the agent did not make; it is remembered in
    // m_strRefusedDir and m_strCacheDir is cleared, so IsUnderDirLocked matches nothing. Any other
    // error is only logged and the directory stays in use.
    if (nRet == ENOTEMPTY) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CFileTransCache::LoadCfg(the cache dir is not empty and was not made by us, we do not empty "
                      "it and the transit cache is off, dir: %s)",
                      strDir.c_str());
        m_strRefusedDir = m_strCacheDir;
        m_strCacheDir.clear();
    } else if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransCache::LoadCfg(reset the cache dir is error, errno: %d, dir: %s)", nRet,
                      strDir.c_str());
    }
}

// The destination path itself serves as the cache id; an empty return means the file would not fit
// even after eviction.
std::string CFileTransCache::AddToCache(const std::string& strDstPath, uint64_t lFileSize, uint32_t nThreadId)
{
    tovr_lib::CAutoLock lock(m_lock);
    CacheMap::iterator it = m_mapCache.find(strDstPath);
    // The old entry leaves list, map and size total without its file being unlinked, because the
    // new download writes to that same path. Holders of the old entry keep its serial, so their
    // later ReleaseHold finds a different serial and does nothing.
    if (it != m_mapCache.end()) {
        // Replaced: the old entry's file is the new download's file.
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CFileTransCache::AddToCache(the path is in the cache, we replace its entry, complete: %d, "
                      "holds: %u, file size: %llu, local file: %s)",
                      it->second.bTransitOk ? 1 : 0, it->second.nHolds,
                      static_cast<unsigned long long>(it->second.lFileSize), strDstPath.c_str());
        m_lCacheNowSize -= it->second.lFileSize;
        RemoveFromList(&it->second);
        m_mapCache.erase(it);
    }
    // Charged before eviction so DeleteCacheBySizeMax counts the new file: with maximum 100,
    // current 70 and a new 40, the total is 110 and entries go until it is at most 100; if that
    // fails, the 40 is taken back and the request refused.
    m_lCacheNowSize += lFileSize;
    if (m_lCacheNowSize > m_lCacheMaxSize && !DeleteCacheBySizeMax()) {
        m_lCacheNowSize -= lFileSize;
        return std::string();
    }
    // m_listCache holds a pointer to this map element, so map and list are always changed
    // together; the assert checks their sizes match.
    TransitFileCache& entry = m_mapCache[strDstPath];
    entry.strLocalFile = strDstPath;
    entry.tLastAccess = AgentNow();
    entry.bTransitOk = false;
    entry.nThreadId = nThreadId;
    entry.lFileSize = lFileSize;
    entry.bDownloading = true;
    // The directory is recorded per entry, so RemoveEntry checks the file against the directory in
    // force when it was added, even after a reload changed m_strCacheDir.
    entry.strCacheDir = m_strCacheDir;
    // Serials start at 1 and grow with each entry, so 0 never names one; Hold returns 0 to mean no
    // hold.
    entry.nSerial = ++m_nLastSerial;
    entry.nHolds = 0;
    m_listCache.push_back(&entry);
    assert(m_listCache.size() == m_mapCache.size());
    return strDstPath;
}

void CFileTransCache::SetCacheFileFinish(const std::string& strCacheId, uint64_t lWrittenSize)
{
    tovr_lib::CAutoLock lock(m_lock);
    CacheMap::iterator it = m_mapCache.find(strCacheId);
    if (it == m_mapCache.end()) {
        return;
    }
    // The total swaps the announced size for the bytes actually written: added as 500 and finished
    // at 480, it drops by 20. Once complete, the entry can be held, is checked against disk by
    // GetFromCache and has its file unlinked on removal.
    m_lCacheNowSize = m_lCacheNowSize - it->second.lFileSize + lWrittenSize;
    it->second.lFileSize = lWrittenSize;
    it->second.bTransitOk = true;
    it->second.bDownloading = false;
}

void CFileTransCache::SetDownloading(const std::string& strCacheId, bool bDownloading)
{
    tovr_lib::CAutoLock lock(m_lock);
    CacheMap::iterator it = m_mapCache.find(strCacheId);
    if (it != m_mapCache.end()) {
        it->second.bDownloading = bDownloading;
    }
}

bool CFileTransCache::GetFromCache(std::string& strCacheId, bool& bComplete, uint32_t& nThreadId,
                                   const std::string& strDstPath)
{
    tovr_lib::CAutoLock lock(m_lock);
    // An unfinished entry is reported at once with bComplete false and its downloader's thread id;
    // a complete one is first checked on disk.
    CacheMap::iterator it = m_mapCache.find(strDstPath);
    if (it == m_mapCache.end()) {
        return false;
    }
    TransitFileCache& entry = it->second;
    if (entry.bTransitOk) {
        struct stat st;
        // A missing file, or one whose size differs from the recorded size, drops the entry and
        // reports a miss.
        if (stat(entry.strLocalFile.c_str(), &st) != 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CFileTransCache::GetFromCache(stat the file is error, we delete the cache file, errno: %d, "
                          "last access time: %s, the cache file size: %llu, file path: %s)",
                          errno, tovr_lib::ConvertUnixTimeToStr(entry.tLastAccess).c_str(),
                          static_cast<unsigned long long>(entry.lFileSize), entry.strLocalFile.c_str());
            RemoveEntry(it);
            return false;
        }
        if (static_cast<uint64_t>(st.st_size) != entry.lFileSize) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CFileTransCache::GetFromCache(stat the cache file size in disk is not equal to real size, "
                          "maybe the file is modified in transport in the file svr, we delete the cache file, last "
                          "access time: %s, stat file size: %llu, real size: %llu, file path: %s)",
                          tovr_lib::ConvertUnixTimeToStr(entry.tLastAccess).c_str(),
                          static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(entry.lFileSize),
                          entry.strLocalFile.c_str());
            RemoveEntry(it);
            return false;
        }
    }
    strCacheId = strDstPath;
    bComplete = entry.bTransitOk;
    nThreadId = entry.nThreadId;
    return true;
}

void CFileTransCache::UpdateCacheAccessTime(const std::string& strCacheId)
{
    // An empty id, as returned by a refused AddToCache, is ignored before taking the lock.
    if (strCacheId.empty()) {
        return;
    }
    tovr_lib::CAutoLock lock(m_lock);
    CacheMap::iterator it = m_mapCache.find(strCacheId);
    if (it != m_mapCache.end()) {
        it->second.tLastAccess = AgentNow();
    }
}

uint64_t CFileTransCache::Hold(const std::string& strCacheId)
{
    tovr_lib::CAutoLock lock(m_lock);
    CacheMap::iterator it = m_mapCache.find(strCacheId);
    // Only complete entries can be held. The serial returned ties the hold to this entry, so
    // releasing after the path was re-added cannot lower the newer entry's count.
    if (it == m_mapCache.end() || !it->second.bTransitOk) {
        return 0;
    }
    ++it->second.nHolds;
    return it->second.nSerial;
}

void CFileTransCache::ReleaseHold(const std::string& strCacheId, uint64_t nSerial)
{
    tovr_lib::CAutoLock lock(m_lock);
    CacheMap::iterator it = m_mapCache.find(strCacheId);
    // A missing entry or a serial mismatch, meaning the entry was replaced or removed, makes the
    // release do nothing.
    if (it != m_mapCache.end() && it->second.nSerial == nSerial) {
        assert(it->second.nHolds > 0);
        --it->second.nHolds;
    }
}

void CFileTransCache::DealAutoDelete(time_t now)
{
    tovr_lib::CAutoLock lock(m_lock);
    if (m_accessPass.Due(now, ACCESS_PASS_INTERVAL_SECOND)) {
        DeleteCacheByAccessTimeout(now);
    }
    if (m_notFinishPass.Due(now, NOT_FINISH_PASS_INTERVAL_SECOND)) {
        DeleteCacheByNotFinishTimeout(now);
    }
}

int64_t CFileTransCache::MilliSecondsToNextPass(int64_t nowMs) const
{
    tovr_lib::CAutoLock lock(m_lock);
    return std::min(m_accessPass.MilliSecondsLeft(nowMs, ACCESS_PASS_INTERVAL_SECOND),
                    m_notFinishPass.MilliSecondsLeft(nowMs, NOT_FINISH_PASS_INTERVAL_SECOND));
}

void CFileTransCache::DeleteCacheByAccessTimeout(time_t now)
{
    // Sorted by access time; itList moves past the current element before RemoveEntry erases it
    // from the list, so the loop never steps from an erased element.
    m_listCache.sort(FileCacheTimeAsc);
    for (auto itList = m_listCache.begin(); itList != m_listCache.end();) {
        TransitFileCache* pEntry = *itList++;
        // An access time ahead of now, as after the clock steps back, is clamped so the entry's
        // age counts from now rather than staying negative.
        if (pEntry->tLastAccess > now) {
            pEntry->tLastAccess = now;
        }
        // Any removable entry, complete or not, idle for at least m_nCacheExpireSecond goes: with
        // an expiry of 86400 and a last access 90000 seconds ago, it is removed.
        if (IsRemovable(*pEntry) && now - pEntry->tLastAccess >= m_nCacheExpireSecond) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                          "CFileTransCache::DeleteCacheByAccessTimeout(last access time: %s, file size: %llu, local "
                          "file: %s)",
                          tovr_lib::ConvertUnixTimeToStr(pEntry->tLastAccess).c_str(),
                          static_cast<unsigned long long>(pEntry->lFileSize), pEntry->strLocalFile.c_str());
            RemoveEntry(m_mapCache.find(pEntry->strLocalFile));
        }
    }
}

void CFileTransCache::DeleteCacheByNotFinishTimeout(time_t now)
{
    // Every list element is checked, so no sort is needed; only incomplete removable entries idle
    // for NOT_FINISH_TIMEOUT_SECOND or more are dropped.
    for (auto itList = m_listCache.begin(); itList != m_listCache.end();) {
        TransitFileCache* pEntry = *itList++;
        if (pEntry->bTransitOk || !IsRemovable(*pEntry)) {
            continue;
        }
        if (pEntry->tLastAccess > now) {
            pEntry->tLastAccess = now;
        }
        if (now - pEntry->tLastAccess >= NOT_FINISH_TIMEOUT_SECOND) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                          "CFileTransCache::DeleteCacheByNotFinishTimeout(last access time: %s, file size: %llu, "
                          "local file: %s)",
                          tovr_lib::ConvertUnixTimeToStr(pEntry->tLastAccess).c_str(),
                          static_cast<unsigned long long>(pEntry->lFileSize), pEntry->strLocalFile.c_str());
            RemoveEntry(m_mapCache.find(pEntry->strLocalFile));
        }
    }
}

// Least recently used complete entries go first; a file still arriving is
// never removed to make room, and neither is one being served.
bool CFileTransCache::DeleteCacheBySizeMax()
{
    m_listCache.sort(FileCacheTimeAsc);
    for (auto itList = m_listCache.begin(); itList != m_listCache.end();) {
        TransitFileCache* pEntry = *itList++;
        if (!pEntry->bTransitOk || !IsRemovable(*pEntry)) {
            continue;
        }
        // Tested before each removal, so only as many entries go as the excess needs: at 110
        // against 100, with the oldest complete entries of 5 and 8, both go and the total ends at
        // 97.
        if (m_lCacheNowSize <= m_lCacheMaxSize) {
            break;
        }
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CFileTransCache::DeleteCacheBySizeMax(last access time: %s, file size: %llu, local file: %s)",
                      tovr_lib::ConvertUnixTimeToStr(pEntry->tLastAccess).c_str(),
                      static_cast<unsigned long long>(pEntry->lFileSize), pEntry->strLocalFile.c_str());
        RemoveEntry(m_mapCache.find(pEntry->strLocalFile));
    }
    // False tells AddToCache the new file does not fit even after eviction.
    return m_lCacheNowSize <= m_lCacheMaxSize;
}

void CFileTransCache::RemoveEntry(CacheMap::iterator it)
{
    assert(it != m_mapCache.end());
    const TransitFileCache& entry = it->second;
    // The file is unlinked only when it lies under the directory recorded on the entry; otherwise
    // it stays on disk but the entry is still dropped.
    if (!entry.bTransitOk) {
        // Nothing of it stands at its path yet.
    } else if (IsUnderDirLocked(entry.strLocalFile, entry.strCacheDir)) {
        unlink(entry.strLocalFile.c_str());
    } else {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransCache::RemoveEntry(the file is not under the cache dir, we keep it, cache dir: %s, "
                      "file: %s)",
                      entry.strCacheDir.c_str(), entry.strLocalFile.c_str());
    }
    // The size is subtracted in every case, including when the file was kept.
    m_lCacheNowSize -= it->second.lFileSize;
    RemoveFromList(&it->second);
    m_mapCache.erase(it);
    assert(m_listCache.size() == m_mapCache.size());
}

void CFileTransCache::RemoveFromList(const TransitFileCache* pEntry)
{
    // AddToCache pushes each entry once, so this removes exactly that entry's pointer.
    m_listCache.remove(const_cast<TransitFileCache*>(pEntry));
}

std::string CFileTransCache::GetCacheDir() const
{
    tovr_lib::CAutoLock lock(m_lock);
    // Returned as a copy under the lock, so a concurrent reload cannot change it while a caller
    // reads it.
    return m_strCacheDir;
}

bool CFileTransCache::IsUnderCacheDir(const std::string& strPath) const
{
    tovr_lib::CAutoLock lock(m_lock);
    return IsUnderCacheDirLocked(strPath);
}

// The final name is not resolved: unlinking a link removes the link only.
bool CFileTransCache::IsUnderCacheDirLocked(const std::string& strPath) const
{
    return IsUnderDirLocked(strPath, m_strCacheDir);
}

// Rejects names that are empty, "." or "..", and relative paths; only the folder part is resolved,
// the name is re-appended, and the result must start with strDir and be longer than it.
bool CFileTransCache::IsUnderDirLocked(const std::string& strPath, const std::string& strDir)
{
    // Split as the download that writes there splits it.
    const std::string strName = path_entry::EntryOf(strPath);
    if (strName.empty() || strName == "." || strName == "..") {
        return false;
    }
    if (strPath.empty() || strPath[0] != '/') {
        return false;
    }
    std::string strResolved = file_cache_dir::ResolvePath(path_entry::FolderOf(strPath));
    if (strResolved.empty()) {
        return false;
    }
    // A root folder gets no extra slash, so "/x" stays "/x" rather than "//x".
    strResolved = (strResolved == "/" ? "/" : strResolved + "/") + strName;
    // An empty strDir, as after an empty or refused cache_dir, matches no path.
    return !strDir.empty() && strResolved.size() > strDir.size() && strResolved.compare(0, strDir.size(), strDir) == 0;
}

uint64_t CFileTransCache::GetCacheNowSize() const
{
    tovr_lib::CAutoLock lock(m_lock);
    return m_lCacheNowSize;
}

size_t CFileTransCache::GetEntryCount() const
{
    tovr_lib::CAutoLock lock(m_lock);
    return m_mapCache.size();
}

std::shared_ptr<const CTransitCacheHold> CTransitCacheHold::Take(CFileTransCache& cache, const std::string& strCacheId)
{
    // Returns null when the entry is missing or incomplete; otherwise the hold keeps the cache, id
    // and serial it was taken with.
    const uint64_t nSerial = cache.Hold(strCacheId);
    if (nSerial == 0) {
        return nullptr;
    }
    return std::shared_ptr<const CTransitCacheHold>(new CTransitCacheHold(cache, strCacheId, nSerial));
}
