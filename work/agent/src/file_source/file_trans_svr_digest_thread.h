// CFileDigestThread: computes the whole-file MD5 of encrypted registrations
// apart from the read threads, so that a large file's digest never delays
// the blocks that the read threads serve. Each job posts its registration
// back to the source manager with the outcome.
//
// A job whose file is under another process's lease being broken waits
// apart and is run again at its retry time (the thread sleeps no longer
// than that); the jobs behind it go on meanwhile.
//
// Thread ownership: the queue of jobs is filled by the manager thread
// (AddJob; the queue locks itself); everything else (the jobs waiting for a
// lease included) belongs to the digest thread, where only its loop and the
// job it runs use it. A stop wakes the thread through the queue's event; a
// digest running then is given up before its next read, so only a read of a
// hung file system holds the thread (CFileSvrWorkerThread); jobs still
// queued or waiting for a lease at the stop are deleted unrun.
#ifndef QUV_FILE_TRANS_SVR_DIGEST_THREAD_H
#define QUV_FILE_TRANS_SVR_DIGEST_THREAD_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_trans_svr_md5_cache.h"
#include "file_trans_svr_worker_thread.h"
#include "owned_pointer_queue.h"

class CFileSvrDigestJob;

// Computes the digest of an open file while keepOn says so: 0, ECANCELED
// when it was given up, or the errno of a failed read.
typedef std::function<int(int fd, std::string& strMd5, const KeepDigestingFn& keepOn)> FileDigestFn;

class CFileDigestThread : public CFileSvrWorkerThread {
public:
    static const uint32_t THREAD_STACK_SIZE = 1048576;

    explicit CFileDigestThread(FileDigestFn digest = ComputeFileMd5);
    ~CFileDigestThread() override;

    // Manager thread: queues a job; the digest thread deletes it after running it.
    void AddJob(CFileSvrDigestJob* pJob);

protected:
    void RunLoop() override;
    void WakeLoop() override { m_deqJob.Wake(); }

private:
    // Runs a job; one that met a lease waits in m_vecLeased.
    void RunJob(std::unique_ptr<CFileSvrDigestJob> pJob, const KeepDigestingFn& threadRuns);
    // Runs the waiting jobs that are due; the milliseconds until the next is.
    int64_t RetryLeased(const KeepDigestingFn& threadRuns);

    const FileDigestFn m_digest;
    COwnedPointerQueue<CFileSvrDigestJob> m_deqJob;
    std::vector<std::unique_ptr<CFileSvrDigestJob>> m_vecLeased;
};

#endif
