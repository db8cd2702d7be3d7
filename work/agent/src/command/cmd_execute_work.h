// CommonWork: the record of one command work, from its create request until
// the executor forgets it.
//
// Ownership: the agent core fills a record on its stack (the request's
// members only) and hands it to CCmdExecuteManager::AddNewWork, which copies
// those members into a heap record of its own. From then on the record, its
// pipe ends, its process descriptor and its two buffers belong to the
// executor and are touched only under the executor's lock; once the output
// is final, queued reports share the buffers (see CResultBuffer).
#ifndef QUV_CMD_EXECUTE_WORK_H
#define QUV_CMD_EXECUTE_WORK_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "asn_framing.h"
#include "cmd_execute_result_buffer.h"

// Names shared by the executor's files (states, flag bits, result codes).
namespace cmd_work {

const uint32_t STATUS_CREATED = 0;
const uint32_t STATUS_RUNNING = 1;
const uint32_t STATUS_FINISHED = 2;
const uint32_t STATUS_DELETED = 3;

const uint32_t FLAG_QUIET = 0x1;
const uint32_t FLAG_NO_STDOUT = 0x2;
const uint32_t FLAG_NO_STDERR = 0x4;
const uint32_t FLAG_NO_DELETE_REPLY = 0x40;

const int RET_NO_SUCH_WORK = 300;
const int RET_NO_RECORD = 301;
const int RET_TOO_MANY_WORKS = 302;
const int RET_PIPE_FAILED = 304;
const int RET_FORK_FAILED = 305;
const int RET_NO_RESULT_BUFFER = 306;
const int RET_BAD_ACTION = 309;
const int RET_WORK_ID_EXISTS = 323;
const int RET_TIMEOUT = 324;
const int RET_WAIT_FAILED = 325;
const int RET_UNKNOWN_END = 326;
const int RET_DELETED_RUNNING = 327;

// Bytes of a report other than its two outputs (envelope, tags, lengths and
// the integer members), rounded up generously.
const uint32_t REPORT_OVERHEAD_MAX = 4096;
// Largest capacity of one output buffer: a report carries both buffers whole
// and must stay one packet under the framing limit, or a conforming server
// drops the connection and the agent would send the same packet again.
const uint32_t MAX_RESULT_BUFFER_SIZE = (tovr_lib::TOVR_MAX_ASN_PACKET_SIZE - REPORT_OVERHEAD_MAX) / 2;

// Texts the executor writes at the start of a work's standard-error buffer.
extern const char* const TEXT_READ_ERROR;
extern const char* const TEXT_TIMEOUT;
extern const char* const TEXT_WAIT_ERROR;
extern const char* const TEXT_DELETED;

// The command as it may appear in a log line or a dump: a command that
// carries a password change never shows.
std::string CommandForLog(const std::string& strCmd);

}  // namespace cmd_work

// Where a reply to one command request goes: the request's append and the
// routing of the server that sent it. Taken on the core thread when the
// request is handled, so a reply sent later from another thread still
// answers that request.
struct CmdReplyRoute {
    int32_t nAppend;
    uint32_t nSrcServerIp;
    uint32_t nSrcServerId;
};

struct CommonWork {
    CommonWork();
    // A record owns raw descriptors and buffers: never copied.
    CommonWork(const CommonWork&) = delete;
    CommonWork& operator=(const CommonWork&) = delete;

    // Replaces the start of the standard-error buffer with the first
    // min(capacity, length) bytes of the text; the used size becomes that
    // count. A final buffer is not written: the text gets a buffer of its own.
    void ReplaceStdErrWith(const char* pszText);
    // The output is final (the work has ended): each buffer shrinks to the
    // bytes in use, so a kept result costs no more than its size, and from
    // now on the buffers never change and may be shared. Again: nothing.
    void FinalizeOutput();

    int32_t nAppend;
    uint32_t nSrcServerIp;
    uint32_t nSrcServerId;
    int32_t nErrno;
    uint32_t nWorkId;
    uint32_t nStatus;
    pid_t nPid;
    int32_t nFdOut[2];  // [0] read end kept by the agent, [1] write end for the child
    int32_t nFdErr[2];
    time_t nCreateTime;
    time_t nBeginTime;
    time_t nEndTime;
    int32_t nExitCode;
    bool bNeedWait;  // SIGKILL sent, child not reaped yet
    // Set-action requests posted to the start thread and not yet run while the
    // work is created: such a record is neither freed nor cleaned up. A
    // delete that comes meanwhile only sets bDeleteOnStart: the start then
    // ends the work as deleted, as if the delete had followed it.
    uint32_t nStartsPending;
    bool bDeleteOnStart;
    uint32_t nNowReportResultCount;
    uint32_t nFlag;
    int32_t nTimeoutSecond;
    uint32_t nBufOutSize;
    uint32_t nBufErrSize;
    std::string strExecUser;
    std::string strCmd;
    // nBufOutSize and nBufErrSize bytes, never zero-terminated; null before
    // the start, without capture, and once a final output is empty.
    std::shared_ptr<CResultBuffer> pStdOut;
    std::shared_ptr<CResultBuffer> pStdErr;
    uint32_t nUsedOutSize;
    uint32_t nUsedErrSize;
    bool bOutputFinal;  // set by FinalizeOutput
    // Readable once the child has ended, so the executor wakes for the reap
    // at once; -1 when closed or where the kernel has none.
    int32_t nPidFd;
};

#endif
