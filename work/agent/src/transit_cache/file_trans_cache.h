// CFileTransCache: the transit cache through which several file works share
// one download. An entry names a file under the cache directory (its key and
// cache id is the file's own path), whether it has arrived completely, which
// destination write thread receives it, its size and when it was last used.
// The cache keeps no copies; it bounds the total size of its files and removes
// files that go unused, whose download stalls, or that changed on disk.
//
// Contract for the two file-transfer sides:
//   - destination: GetFromCache(path) first; AddToCache(path, size, thread)
//     only when the path is unknown (an empty id means no room: 333); the
//     entry is born downloading. SetDownloading(id, true) when a download
//     of a known incomplete entry starts, false when it ends without the
//     file; UpdateCacheAccessTime as blocks arrive; SetCacheFileFinish(id,
//     size actually written) when the file is complete (and published under
//     its path). Paths given to AddToCache should lie under GetCacheDir()
//     (IsUnderCacheDir tells): the cache unlinks only files under the
//     directory an entry was added under, and keeps any other file.
//   - No pass removes an entry whose download is in flight, and removing an
//     incomplete entry unlinks nothing: its file arrives beside the path and
//     takes the path only once complete.
//   - source: GetFromCache(path) at a registration with 0x400 (an incomplete
//     entry must not be served as complete), then a CTransitCacheHold on the
//     complete entry, kept by the work until it ends; UpdateCacheAccessTime
//     at the registration and at every request of the destination.
//   - No pass removes an entry that a source work holds, nor its file: the
//     work would fail its destination mid-transfer. Once the last hold is
//     given back it is an entry like any other. (A lookup still removes a
//     held entry whose file went or changed size: that is not the file the
//     work registered, which it serves no more anyway.)
//   - agent core: SetCfgFile once at start (which empties the directory),
//     ReloadCfg on every reload, DealAutoDelete(now) on every pass, and it
//     wakes by MilliSecondsToNextPass at the latest.
//
// Time: entry operations stamp with AgentNow(); DealAutoDelete is given now.
//
// Thread ownership: any thread; every operation and pass holds m_lock for
// its whole run, including the stat and unlink calls; while holding it the
// cache calls nothing but the file system and the log, so callers may hold
// locks of their own.
#ifndef QUV_FILE_TRANS_CACHE_H
#define QUV_FILE_TRANS_CACHE_H

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "agent_clock.h"
#include "lock.h"

struct TransitFileCache {
    std::string strLocalFile;  // full path; equal to the entry's key
    time_t tLastAccess;        // added or last touched (AgentNow())
    bool bTransitOk;           // arrived completely
    uint32_t nThreadId;        // destination write thread that receives it
    uint64_t lFileSize;        // announced size; the written size once complete
    bool bDownloading;         // a write thread is receiving it now
    std::string strCacheDir;   // the cache directory it was added under
    uint64_t nSerial;          // tells it from earlier and later entries of its path
    uint32_t nHolds;           // source works serving its file now
};

class CFileTransCache {
public:
    static const char* const DEFAULT_CACHE_DIR;  // "/data/quv_cache/"
    static const int DEFAULT_EXPIRE_SECOND = 604800;
    static const uint64_t DEFAULT_MAX_SIZE = 4294967296ULL;
    static const int NOT_FINISH_TIMEOUT_SECOND = 120;

    CFileTransCache();
    ~CFileTransCache();
    CFileTransCache(const CFileTransCache&) = delete;
    CFileTransCache& operator=(const CFileTransCache&) = delete;

    // Stores the name and loads the settings; the first load in the life of
    // the object empties the cache directory and creates it (0700), when
    // cache_dir names one and the agent made it (else the cache is off).
    void SetCfgFile(const std::string& strCfgFile) EXCLUDES(m_lock);
    void ReloadCfg() EXCLUDES(m_lock);

    // Registers an incoming file, replacing an entry of the same path. The
    // cache id (= strDstPath), or empty when complete entries cannot make room.
    std::string AddToCache(const std::string& strDstPath, uint64_t lFileSize, uint32_t nThreadId) EXCLUDES(m_lock);
    // Marks the entry complete and records the size actually written, so that
    // later lookups compare the disk against what arrived. Unknown ids are
    // ignored; the access time is not changed.
    void SetCacheFileFinish(const std::string& strCacheId, uint64_t lWrittenSize) EXCLUDES(m_lock);
    // Marks whether a download of the entry is in flight; unknown ids are ignored.
    void SetDownloading(const std::string& strCacheId, bool bDownloading) EXCLUDES(m_lock);
    // Finds the entry of strDstPath. A complete entry whose file is missing
    // or has another size is removed (file unlinked) and reported absent.
    // Outputs change only when the result is true.
    bool GetFromCache(std::string& strCacheId, bool& bComplete, uint32_t& nThreadId, const std::string& strDstPath)
        EXCLUDES(m_lock);
    // Stamps the entry with AgentNow(); unknown or empty ids are ignored.
    void UpdateCacheAccessTime(const std::string& strCacheId) EXCLUDES(m_lock);
    // A hold on a complete entry (see CTransitCacheHold): the entry's serial,
    // or 0 when strCacheId names no complete entry. ReleaseHold gives back a
    // hold of that very entry only, not of one that took its path since.
    uint64_t Hold(const std::string& strCacheId) EXCLUDES(m_lock);
    void ReleaseHold(const std::string& strCacheId, uint64_t nSerial) EXCLUDES(m_lock);
    // Runs the idle pass (every 30 minutes) and the stalled-download pass
    // (every minute) when due.
    void DealAutoDelete(time_t now) EXCLUDES(m_lock);
    // Milliseconds from nowMs until DealAutoDelete has a pass to run.
    int64_t MilliSecondsToNextPass(int64_t nowMs) const EXCLUDES(m_lock);

    // The resolved cache directory, ending in "/"; empty when the cache is off.
    std::string GetCacheDir() const EXCLUDES(m_lock);
    // Whether strPath, resolved like the directory, lies strictly below it.
    bool IsUnderCacheDir(const std::string& strPath) const EXCLUDES(m_lock);

    uint64_t GetCacheNowSize() const EXCLUDES(m_lock);
    size_t GetEntryCount() const EXCLUDES(m_lock);

private:
    typedef std::map<std::string, TransitFileCache> CacheMap;

    void LoadCfg() EXCLUDES(m_lock);
    void ResetCacheDirOnce() REQUIRES(m_lock);
    void DeleteCacheByAccessTimeout(time_t now) REQUIRES(m_lock);
    void DeleteCacheByNotFinishTimeout(time_t now) REQUIRES(m_lock);
    bool DeleteCacheBySizeMax() REQUIRES(m_lock);
    // Drops the entry (total, list, map) and, for a complete entry, unlinks
    // its file when it lies under the directory the entry was added under.
    void RemoveEntry(CacheMap::iterator it) REQUIRES(m_lock);
    // Whether a pass may remove the entry now.
    static bool IsRemovable(const TransitFileCache& entry) { return !entry.bDownloading && entry.nHolds == 0; }
    void RemoveFromList(const TransitFileCache* pEntry) REQUIRES(m_lock);
    bool IsUnderCacheDirLocked(const std::string& strPath) const REQUIRES(m_lock);
    // Whether strPath, resolved, lies strictly below strDir (resolved, "/" at the end).
    static bool IsUnderDirLocked(const std::string& strPath, const std::string& strDir);

    mutable tovr_lib::CLock m_lock;
    std::string m_strCfgFile GUARDED_BY(m_lock);
    CacheMap m_mapCache GUARDED_BY(m_lock);
    std::list<TransitFileCache*> m_listCache GUARDED_BY(m_lock);  // one pointer per entry of m_mapCache
    int m_nCacheExpireSecond GUARDED_BY(m_lock);
    uint64_t m_lCacheMaxSize GUARDED_BY(m_lock);
    std::string m_strCacheDir GUARDED_BY(m_lock);       // resolved, ends in "/"; empty: the cache is off
    std::string m_strRefusedDir GUARDED_BY(m_lock);     // someone else's directory, refused at start
    bool m_bCacheDirReset GUARDED_BY(m_lock);           // the start-up emptying has been done
    CPeriodicTimer m_accessPass GUARDED_BY(m_lock);     // unused entries
    CPeriodicTimer m_notFinishPass GUARDED_BY(m_lock);  // stalled downloads
    uint64_t m_lCacheNowSize GUARDED_BY(m_lock);        // sum of lFileSize over the entries
    uint64_t m_nLastSerial GUARDED_BY(m_lock);          // of the newest entry
};

// A source work's hold on the cache entry of the file it serves, from its
// registration to its end: the cache keeps the entry and its file while any
// hold on it lives. The work and the requests of its registration share
// one; the last of them to go gives it back.
//
// Thread ownership: any thread (the cache locks itself).
class CTransitCacheHold {
public:
    // Null when strCacheId names no complete entry of the cache.
    static std::shared_ptr<const CTransitCacheHold> Take(CFileTransCache& cache, const std::string& strCacheId);
    ~CTransitCacheHold() { m_cache.ReleaseHold(m_strCacheId, m_nSerial); }
    CTransitCacheHold(const CTransitCacheHold&) = delete;
    CTransitCacheHold& operator=(const CTransitCacheHold&) = delete;

private:
    CTransitCacheHold(CFileTransCache& cache, const std::string& strCacheId, uint64_t nSerial)
        : m_cache(cache), m_strCacheId(strCacheId), m_nSerial(nSerial)
    {}

    CFileTransCache& m_cache;
    const std::string m_strCacheId;
    const uint64_t m_nSerial;
};

extern CFileTransCache g_fileTransCache;

#endif
