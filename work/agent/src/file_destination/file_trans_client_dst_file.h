// The destination file of one work. Blocks are written into a part file
// beside the destination (same folder, hidden, named after the work id),
// through the one descriptor the work opened; only a complete file is
// renamed over the destination name, so a failure leaves whatever stood
// there untouched and nobody ever sees a partial file under the final name.
//
// The destination's folder is opened once, at the block at 0, and every
// later step names the part file and the destination through that
// descriptor (fstatat, openat, renameat, unlinkat): a folder or link of the
// path swapped by someone meanwhile cannot move any step elsewhere.
//
//   block at 0: name fixed → folder opened (made first with 0x400, 0x2000)
//               → a non-regular entry at the name is refused → part file
//               created exclusively (0600 while it fills; a name taken by a
//               file we did not create is left alone and the next free one
//               used) → recorded (CPartFileRecord)
//   each block: the part name still names our file? (gone 320, replaced
//               322) → size == position? (322) → write whole at the position
//   last block: same check → owner, group and mode of the file it replaces
//               (a new file: the source's bits) → renamed over the name →
//               record dropped
//   failure:    the part file is removed; the destination is not touched
//
// With flag 0x8000 the agent writes only where "daemon" may write: the
// folder is opened, for its path only, as daemon (the kernel checks daemon
// may search every component of the path, reading none), an existing file is opened for writing as daemon
// at the block at 0 and again when it is replaced (the kernel checks), and
// the agent then replaces it as itself, so daemon needs no right on the
// folder; a new file is created, and renamed, as daemon, so the kernel
// checks daemon may create in the folder and the file belongs to daemon
// from its first byte.
//
// Thread ownership: none of its own; called on the work's write thread.
#ifndef QUV_FILE_TRANS_CLIENT_DST_FILE_H
#define QUV_FILE_TRANS_CLIENT_DST_FILE_H

#include <cstdint>
#include <string>

#include "file_trans_client_part_record.h"
#include "file_trans_client_work.h"

namespace dst_file {

// The file a work writes inside the directory strDstDir: the name part of
// strSrcFile, the text after its last "/" or "\" (a source's path may be
// written either way). A name part of "", "." or ".." names no file there,
// and its open fails.
std::string FileInDir(const std::string& strDstDir, const std::string& strSrcFile);
// The file a block at position 0 writes: strDstPath, or inside it when it is
// a directory, under the (first) source file's name (FileInDir).
void FixDstFileName(FileTransClient& work);
// The part file of a work whose strDstFile is fixed.
std::string PartFileOf(const FileTransClient& work);

// Opens the folder, creates and records the part file for the block at 0
// (the source's permission bits, without setuid, setgid and sticky, are
// what a new file gets when it is published). 0 or a result code; nErrno
// holds the failing call's errno.
int OpenAtStart(FileTransClient& work, CPartFileRecord& record, uint32_t nSrcAccessBit, int& nErrno);
// 0 when the work holds its part file open to continue at nNowPos, else
// RET_DST_OPEN_FAILED.
int OpenToContinue(const FileTransClient& work, int& nErrno);

// Writes one block at nNowPos after checking that the part file is still
// the work's and its size is nNowPos. 0, RET_DST_OPEN_FAILED (gone),
// RET_DST_WRITE_FAILED (replaced or changed by someone, or a write error) or
// RET_DST_NO_SPACE; lDiskSize is the size found.
int WriteBlock(FileTransClient& work, const char* pData, uint32_t nLen, int& nErrno, uint64_t& lDiskSize);

// Renames the complete part file (nNowPos bytes) over the destination name
// after the same check; it takes the owner, group and permission bits of
// the regular file it replaces, with 0x8000 less setuid, and setgid where
// group-execute is set (a new file: "daemon"'s owner and group with 0x8000,
// else the agent's, and the source's bits). 0 or a result code.
int Publish(FileTransClient& work, CPartFileRecord& record, int& nErrno);

// Closes the part file and the folder.
void Close(FileTransClient& work);
// Removes the part file when it is still the work's, and closes.
void Discard(FileTransClient& work, CPartFileRecord& record);

}  // namespace dst_file

#endif
