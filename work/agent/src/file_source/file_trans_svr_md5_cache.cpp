// Whole-file digests and their cache: see file_trans_svr_md5_cache.h.
#include "file_trans_svr_md5_cache.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "md5.h"

namespace {
// One piece per pread; the buffer is allocated once for each call of ComputeFileMd5.
const size_t READ_PIECE_SIZE = 1048576;
}

// pread with its own offset leaves the descriptor's file offset unused and unmoved; short reads
// are fine because nPos advances by what was read.
int ComputeFileMd5(int fd, std::string& strMd5, const KeepDigestingFn& keepOn)
{
    std::vector<char> vecBuf(READ_PIECE_SIZE);
    tovr_lib::MD5 md5;
    off_t nPos = 0;
    for (;;) {
        // Asked before every piece, so a cancellation takes effect after at most one more piece.
        if (!keepOn()) {
            return ECANCELED;
        }
        ssize_t n = pread(fd, vecBuf.data(), vecBuf.size(), nPos);
        if (n < 0) {
            // An interrupted read is tried again at the same position, after keepOn has been asked
            // again.
            if (errno == EINTR) {
                continue;
            }
            // On a failed read strMd5 is left untouched.
            return errno;
        }
        if (n == 0) {
            break;
        }
        md5.update(vecBuf.data(), static_cast<tovr_lib::MD5::size_type>(n));
        nPos += n;
    }
    strMd5 = md5.finalize().hexdigest();
    return 0;
}

bool CFileMd5Cache::Find(const std::string& strPath, const FileIdentity& identity, std::string& strMd5)
{
    tovr_lib::CAutoLock lock(m_lock);
    auto it = m_mapFileMd5.find(strPath);
    // A stored digest whose identity differs counts as a miss; the entry stays until Store
    // replaces it or Prune removes it.
    if (it == m_mapFileMd5.end() || it->second.identity != identity) {
        return false;
    }
    strMd5 = it->second.strMd5;
    return true;
}

void CFileMd5Cache::Store(const std::string& strPath, const FileIdentity& identity, const std::string& strMd5,
                          time_t now)
{
    tovr_lib::CAutoLock lock(m_lock);
    // operator[] creates the entry or overwrites the one already there, so each path has at most
    // one digest.
    FileMd5& entry = m_mapFileMd5[strPath];
    entry.identity = identity;
    entry.timeLastUsed = now;
    entry.strMd5 = strMd5;
}

void CFileMd5Cache::Prune(time_t now)
{
    tovr_lib::CAutoLock lock(m_lock);
    for (auto it = m_mapFileMd5.begin(); it != m_mapFileMd5.end();) {
        time_t t = it->second.timeLastUsed;
        // Find does not renew timeLastUsed, so a digest expires KEEP_SECOND after it was computed
        // however often it is used. With now 10000, t 6400 goes (3600 old) and t 6401 stays; a t
        // later than now goes too.
        if (t > now || now - t >= KEEP_SECOND) {
            it = m_mapFileMd5.erase(it);
        } else {
            ++it;
        }
    }
}

size_t CFileMd5Cache::Size()
{
    tovr_lib::CAutoLock lock(m_lock);
    return m_mapFileMd5.size();
}
