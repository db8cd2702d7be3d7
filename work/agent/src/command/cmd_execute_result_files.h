// The result files "../log/last_out" and "../log/last_err": the output of
// the work last reported as finished, replaced whole (never written through
// a link, a failed write keeps the previous file and is logged).
//
// CResultFilesWriter writes them on a thread of its own, so that writing
// many MiB never keeps the executor from reading the pipes of other works.
// It holds the output by reference: a final output never changes, and the
// work may be freed meanwhile.
//
// Thread ownership: any thread posts; m_lock guards the pending content; the
// writer thread alone writes the files.
#ifndef QUV_CMD_EXECUTE_RESULT_FILES_H
#define QUV_CMD_EXECUTE_RESULT_FILES_H

#include <cstdint>
#include <memory>

#include "cmd_execute_result_buffer.h"
#include "event.h"
#include "lock.h"
#include "thread.h"

// What the files are to show: the final output of one work.
struct ResultFilesContent {
    uint32_t nWorkId = 0;
    std::shared_ptr<CResultBuffer> pOut;
    uint32_t nOut = 0;
    std::shared_ptr<CResultBuffer> pErr;
    uint32_t nErr = 0;
};

class CResultFilesWriter : public tovr_lib::CThread {
public:
    static const uint32_t THREAD_STACK_SIZE = 1048576;

    CResultFilesWriter();
    ~CResultFilesWriter() override;

    int Start() override;
    // A content not written yet is dropped: the agent is ending.
    int Stop() override;
    // The files are to show this content; it replaces one not written yet.
    void Post(ResultFilesContent content);

protected:
    void Run() override;

private:
    bool TakePending(ResultFilesContent& content);

    tovr_lib::CLock m_lock;
    tovr_lib::CEvent m_event;
    bool m_bPending GUARDED_BY(m_lock);
    ResultFilesContent m_pending GUARDED_BY(m_lock);
};

#endif
