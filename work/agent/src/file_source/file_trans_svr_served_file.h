// Opening a file the source serves, for a block request's steps and for the
// whole-file digest of a registration. The path was checked when it was
// registered, but what it names may change after: a FIFO put in its place
// would make a plain open wait for a writer, for ever, and hold the thread
// that opened it. So the path is first opened without opening the file
// (O_PATH), and only a regular file is then opened for reading, through that
// descriptor. Nor does that open wait while another process's lease on the
// file is being broken (up to /proc/sys/fs/lease-break-time, 45 s by
// default, and the holder may take the lease again at once): it asks the
// kernel to break the lease and fails at once, and the caller tries again
// later (CLeaseRetry) without holding its thread meanwhile.
#ifndef QUV_FILE_TRANS_SVR_SERVED_FILE_H
#define QUV_FILE_TRANS_SVR_SERVED_FILE_H

#include <functional>
#include <string>

// Opens a served file for reading: a descriptor, or -1 with errno.
typedef std::function<int(const std::string& strPath)> FileOpenFn;

// A final link is not followed (-1, ELOOP). A regular file comes back open
// read-only, its reads blocking as a file's do; under a lease being broken,
// -1 with EWOULDBLOCK. Anything else comes back as its O_PATH descriptor,
// which reads nothing: the caller looks at what it got (fstat) and serves
// only a regular file.
int OpenServedFile(const std::string& strPath);

// Opens, with nFlags, the file an O_PATH descriptor names, whatever its path
// names by now: -1 with errno.
int ReopenThroughDescriptor(int fdPath, int nFlags);

#endif
