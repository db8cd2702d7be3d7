// CFileDigestThread: computes the whole-file MD5 of encrypted registrations
// apart from the read threads, so that a large file's digest never delays
// the blocks that the read threads serve. Each job posts its registration
// back to the source manager with the outcome.
//
// Thread ownership: the queue of jobs is filled by the manager thread
// (AddJob; the queue locks itself); everything else belongs to the digest
// thread, where only its loop and the job it runs use it. A stop wakes the
// thread through the queue's event; a digest running then is given up
// before its next read, so only a read of a hung file system holds the
// thread (CFileSvrWorkerThread); jobs still queued at destruction are
// deleted unrun.
#ifndef QUV_FILE_TRANS_SVR_DIGEST_THREAD_H
#define QUV_FILE_TRANS_SVR_DIGEST_THREAD_H

#include <functional>
#include <string>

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
    const FileDigestFn m_digest;
    COwnedPointerQueue<CFileSvrDigestJob> m_deqJob;
};

#endif
