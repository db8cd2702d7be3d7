// The destination file of one work. Blocks are written into a part file
// beside the destination (same folder, hidden, named after the work id),
// through the one descriptor the work opened; only a complete file is
// renamed over the destination path, so a failure leaves whatever stood
// there untouched and nobody ever sees a partial file under the final name.
//
//   block at 0: name fixed → a non-regular entry at the name is refused
//               → part file created exclusively (0600 while it fills)
//   each block: part path still names our file? (gone 320, replaced 322)
//               → size == position? (322) → write whole at the position
//   last block: same check → mode of the source → rename over the name
//   failure:    the part file is removed; the destination is not touched
//
// With flag 0x8000 the part file is created, and renamed, with the
// filesystem identity of "daemon", so the kernel checks daemon's
// permissions on the folder as it is at that moment and the file belongs to
// daemon from its first byte.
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
// The part file of a work whose strDstFile is fixed.
std::string PartFileOf(const FileTransClient& work);

// Creates the part file for the block at 0 (the source's permission bits,
// without setuid, setgid and sticky, are applied when it is published).
// 0 or a result code; nErrno holds the failing call's errno.
int OpenAtStart(FileTransClient& work, uint32_t nSrcAccessBit, int& nErrno);
// Opens the part file of a work that continues at nNowPos without a
// descriptor of its own. 0 or a result code.
int OpenToContinue(FileTransClient& work, int& nErrno);

// Writes one block at nNowPos after checking that the part file is still
// the work's and its size is nNowPos. 0, RET_DST_OPEN_FAILED (gone),
// RET_WRITE_FAILED (replaced or changed by someone, or a write error) or
// RET_NO_SPACE; lDiskSize is the size found.
int WriteBlock(FileTransClient& work, const char* pData, uint32_t nLen, int& nErrno, uint64_t& lDiskSize);

// Renames the complete part file (nNowPos bytes) over the destination name
// after the same check. 0 or a result code.
int Publish(FileTransClient& work, int& nErrno);

void Close(FileTransClient& work);
// Closes and removes the part file when it is still the work's.
void Discard(FileTransClient& work);

// Looks up a user's uid and gid; false when there is no such user.
bool LookupUser(const char* pszUser, uint32_t& nUid, uint32_t& nGid);

}  // namespace dst_file

#endif
