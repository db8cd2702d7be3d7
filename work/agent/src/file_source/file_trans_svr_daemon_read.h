// Whether the user "daemon" may read a source file that a registration with
// flag 0x8000 names. The kernel decides, as it would for daemon itself: the
// file is opened with daemon's filesystem identity and groups, so that every
// folder of the path (and of a link's target) must be searchable by daemon,
// and the file readable, by its bits and its access lists alike.
//
// Thread ownership: none; the calling thread takes daemon's identity for the
// opens and has its own back before the call returns.
#ifndef QUV_FILE_TRANS_SVR_DAEMON_READ_H
#define QUV_FILE_TRANS_SVR_DAEMON_READ_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

// 0 when daemon may read strSrcFile and reaches there the very file that
// stRegistered describes (the one the work will serve); else 338, with the
// refusal logged.
int CheckDaemonMayRead(uint32_t nWorkId, const std::string& strSrcFile, const struct stat& stRegistered);

#endif
