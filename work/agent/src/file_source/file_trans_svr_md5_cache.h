// Whole-file MD5 digests of source files: computing one over an open file,
// and CFileMd5Cache, which keeps each digest for an hour under the file's
// path together with the identity of the file it was computed for, so that a
// file rewritten even within the same second is hashed again.
//
// Thread ownership: the agent core thread looks digests up at a
// registration, the digest thread stores the ones it computes and the source
// manager thread prunes; m_lock guards the map for each of these, never
// while a file is read. No other lock is taken under it.
#ifndef QUV_FILE_TRANS_SVR_MD5_CACHE_H
#define QUV_FILE_TRANS_SVR_MD5_CACHE_H

#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "file_trans_svr_work.h"
#include "lock.h"

// Asked before each read of a whole-file digest: false gives the digest up.
typedef std::function<bool()> KeepDigestingFn;

// Reads fd from its start to its end in 1 MiB pieces into its digest (32
// lower-case hexadecimal digits), while keepOn says so. 0, ECANCELED when
// keepOn said no, or the errno of a failed read.
int ComputeFileMd5(int fd, std::string& strMd5, const KeepDigestingFn& keepOn);

class CFileMd5Cache {
public:
    static const int KEEP_SECOND = 3600;

    // The digest stored for the path, when it was computed for this file.
    bool Find(const std::string& strPath, const FileIdentity& identity, std::string& strMd5) EXCLUDES(m_lock);
    // Stores (or replaces) the digest of the path, computed at `now`.
    void Store(const std::string& strPath, const FileIdentity& identity, const std::string& strMd5, time_t now)
        EXCLUDES(m_lock);
    // Forgets digests computed KEEP_SECOND or more before now, or after it.
    void Prune(time_t now) EXCLUDES(m_lock);
    size_t Size() EXCLUDES(m_lock);

private:
    struct FileMd5 {
        FileIdentity identity;
        time_t timeLastUsed;  // when the digest was computed
        std::string strMd5;
    };

    tovr_lib::CLock m_lock;
    std::map<std::string, FileMd5> m_mapFileMd5 GUARDED_BY(m_lock);
};

#endif
