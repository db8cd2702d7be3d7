// FileTransSvr: one source work, from its registration until it is deleted,
// and FileIdentity, what makes "the same file" for it: the source serves one
// file per work, so a path whose file was replaced, truncated or rewritten
// since the registration no longer names that file.
//
// Ownership: records live in the source manager's work map and belong to the
// manager thread; read requests carry copies of what they need, the gate
// shared (CWorkGate).
#ifndef QUV_FILE_TRANS_SVR_WORK_H
#define QUV_FILE_TRANS_SVR_WORK_H

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "file_trans_svr_work_gate.h"

class CTransitCacheHold;

struct FileIdentity {
    uint64_t nDev = 0;
    uint64_t nIno = 0;
    uint64_t lSize = 0;
    int64_t tModifySec = 0;
    int64_t nModifyNsec = 0;

    static FileIdentity FromStat(const struct stat& st)
    {
        FileIdentity id;
        id.nDev = st.st_dev;
        id.nIno = st.st_ino;
        id.lSize = static_cast<uint64_t>(st.st_size);
        id.tModifySec = st.st_mtim.tv_sec;
        id.nModifyNsec = st.st_mtim.tv_nsec;
        return id;
    }
    bool operator==(const FileIdentity& o) const
    {
        return nDev == o.nDev && nIno == o.nIno && lSize == o.lSize && tModifySec == o.tModifySec &&
               nModifyNsec == o.nModifyNsec;
    }
    bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

struct FileTransSvr {
    std::string strSrcFile;  // the registered source path
    std::string strDstIp;    // dotted destination address; empty: any peer
    uint32_t nFlag = 0;
    uint32_t nWorkId = 0;
    uint32_t nDstWorkId = 0;  // learnt from the destination's requests
    uint32_t nConnectId = 0;  // connection that last asked; 0 = none
    time_t nLastGetTime = 0;  // last request or heartbeat of the destination
    time_t nBeginTime = 0;
    std::string strCacheId;            // transit-cache key with 0x400, else empty
    FileIdentity identity;             // the file registered
    std::shared_ptr<CWorkGate> pGate;  // shut when the work goes
    // Keeps the cache entry of strCacheId, and its file, while the work serves it.
    std::shared_ptr<const CTransitCacheHold> pCacheHold;
};

#endif
