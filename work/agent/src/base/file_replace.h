// Replacing a file the agent writes (result files, the rewritten
// configuration) without ever writing through a symbolic link and without
// losing the old content when the write fails.
//
// The bytes go to a new temporary file in the same directory (created
// exclusively, so nothing planted there is followed), which is then renamed
// over the path: a link at the path is replaced, not followed, and a failed
// write (a full disk) leaves the old file as it was.
#ifndef QUV_FILE_REPLACE_H
#define QUV_FILE_REPLACE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

struct FileReplaceOptions {
    mode_t mode = 0640;
    // Give the new file this owner (when the agent runs as root).
    bool bSetOwner = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // Flush the bytes to the disk before the rename.
    bool bSync = false;
};

// 0, or the errno value of the step that failed (the temporary file is removed).
int ReplaceFileContents(const std::string& strPath, const char* pData, size_t nLen, const FileReplaceOptions& options);

#endif
