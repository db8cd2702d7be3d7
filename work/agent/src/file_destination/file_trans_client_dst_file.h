// The destination file of one work: named at the block at position 0,
// opened once and written through that one descriptor until the work ends,
// so that a path swapped for a symbolic link or another file between two
// blocks is never written.
//
//   block at 0: name fixed → open existing (no follow) or create exclusively
//               → regular file? → (pre-existing: overwrite from 0, then cut)
//   each block: size on disk == position? → write whole at the position
//   end:        close; on failure remove only what the work created or
//               already overwrote
//
// With flag 0x8000 the open runs with the filesystem identity of "daemon",
// so the kernel checks daemon's permissions on the path as it is at that
// moment and a created file belongs to daemon from its first byte.
//
// Thread ownership: none of its own; called on the work's write thread.
#ifndef QUV_FILE_TRANS_CLIENT_DST_FILE_H
#define QUV_FILE_TRANS_CLIENT_DST_FILE_H

#include <cstdint>
#include <string>

#include "file_trans_client_work.h"

namespace dst_file {

// The file a block at position 0 writes: strDstPath, or inside it when it is
// a directory, under the (first) source file's name.
void FixDstFileName(FileTransClient& work);

// Opens (or creates, mode = the source's permission bits without setuid,
// setgid and sticky) the file for the block at 0. 0 or a result code; nErrno
// holds the failing call's errno.
int OpenAtStart(FileTransClient& work, uint32_t nSrcAccessBit, int& nErrno);
// Opens the file of a work that continues at nNowPos without a descriptor
// of its own. 0 or a result code.
int OpenToContinue(FileTransClient& work, int& nErrno);

// Writes one block at nNowPos after checking that the size on disk is
// nNowPos. 0, RET_WRITE_FAILED (changed by someone, or a write error) or
// RET_NO_SPACE; lDiskSize is the size found.
int WriteBlock(FileTransClient& work, const char* pData, uint32_t nLen, int& nErrno, uint64_t& lDiskSize);

void Close(FileTransClient& work);
// Closes and removes the file when the work created it or overwrote it.
void Discard(FileTransClient& work);

// Looks up a user's uid and gid; false when there is no such user.
bool LookupUser(const char* pszUser, uint32_t& nUid, uint32_t& nGid);

}  // namespace dst_file

#endif
