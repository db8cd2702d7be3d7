#include "cmd_execute_result_files.h"

#include "file_replace.h"
#include "log.h"

namespace {
// The thread sleeps until a post or a stop signals it.
const uint32_t WAIT_FOREVER_MS = 0xFFFFFFFFu;

void WriteLastResultFiles(const ResultFilesContent& content)
{
    FileReplaceOptions options;
    options.mode = 0640;  // command output: owner and group only
    const int nOutRet = ReplaceFileContents("../log/last_out", DataOf(content.pOut), content.nOut, options);
    const int nErrRet = ReplaceFileContents("../log/last_err", DataOf(content.pErr), content.nErr, options);
    if (nOutRet != 0 || nErrRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "WriteLastResultFiles(write result files is error, work id: %u, last_out errno: %d, last_err "
                      "errno: %d; a file not written keeps its previous content)",
                      content.nWorkId, nOutRet, nErrRet);
        return;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "WriteLastResultFiles(result files are written, work id: %u)",
                  content.nWorkId);
}
}  // namespace

CResultFilesWriter::CResultFilesWriter() : tovr_lib::CThread(THREAD_STACK_SIZE), m_bPending(false) {}

CResultFilesWriter::~CResultFilesWriter()
{
    Stop();
}

int CResultFilesWriter::Start()
{
    const int nRet = m_event.Init();
    return nRet != 0 ? nRet : tovr_lib::CThread::Start();
}

int CResultFilesWriter::Stop()
{
    m_nContinueRun = 0;
    m_event.SetEvent();
    const int nRet = tovr_lib::CThread::Stop();
    tovr_lib::CAutoLock guard(m_lock);
    m_bPending = false;
    m_pending = ResultFilesContent();
    return nRet;
}

void CResultFilesWriter::Post(ResultFilesContent content)
{
    {
        tovr_lib::CAutoLock guard(m_lock);
        m_pending = std::move(content);
        m_bPending = true;
    }
    m_event.SetEvent();
}

bool CResultFilesWriter::TakePending(ResultFilesContent& content)
{
    tovr_lib::CAutoLock guard(m_lock);
    if (!m_bPending) {
        return false;
    }
    content = std::move(m_pending);
    m_pending = ResultFilesContent();
    m_bPending = false;
    return true;
}

void CResultFilesWriter::Run()
{
    while (m_nContinueRun) {
        m_event.WaitForSingleObject(WAIT_FOREVER_MS);
        ResultFilesContent content;
        while (m_nContinueRun && TakePending(content)) {
            WriteLastResultFiles(content);
        }
    }
}
