// Opening a file the source serves, for a block request's steps and for the
// whole-file digest of a registration. The path was checked when it was
// registered, but what it names may change after: a FIFO put in its place
// would make a plain open wait for a writer, for ever, and hold the thread
// that opened it. So the open never waits, and the caller serves what it
// opened only when that is a regular file.
#ifndef QUV_FILE_TRANS_SVR_SERVED_FILE_H
#define QUV_FILE_TRANS_SVR_SERVED_FILE_H

#include <functional>
#include <string>

// Opens a served file for reading: a descriptor, or -1 with errno.
typedef std::function<int(const std::string& strPath)> FileOpenFn;

// Read-only, without following a final link and without waiting.
int OpenServedFile(const std::string& strPath);

#endif
