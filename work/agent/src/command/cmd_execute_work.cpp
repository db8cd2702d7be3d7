/*
 * Holds the executor's shared status texts, the masking of commands for logs, and two steps on a
 * work record's output buffers. ReplaceStdErrWith overwrites standard error with a status text.
 * FinalizeOutput shrinks both buffers once the work has ended and marks them unchanging.
 * ReplaceStdErrWith checks that mark, because a final buffer may already be shared with queued
 * reports and so gets a fresh buffer instead of being written.
 */
#include "cmd_execute_work.h"

#include <algorithm>
#include <cstring>

namespace cmd_work {

const char* const TEXT_READ_ERROR = "read std out/err from pipe is error\n";
const char* const TEXT_TIMEOUT = "the work is timeout\n";
const char* const TEXT_WAIT_ERROR = "wait the the work is error\n";
const char* const TEXT_DELETED = "the work was delete by the user\n";

std::string CommandForLog(const std::string& strCmd)
{
    // Any command holding "chpasswd" anywhere, such as "echo u:p | chpasswd", is logged as six
    // asterisks; other commands are logged unchanged.
    return strCmd.find("chpasswd") != std::string::npos ? std::string("******") : strCmd;
}

}  // namespace cmd_work

CommonWork::CommonWork()
    : nAppend(0),
      nSrcServerIp(0),
      nSrcServerId(0),
      nErrno(0),
      nWorkId(0),
      nStatus(cmd_work::STATUS_CREATED),
      nPid(0),
      nFdOut{-1, -1},
      nFdErr{-1, -1},
      nCreateTime(0),
      nBeginTime(0),
      nEndTime(0),
      nExitCode(0),
      bNeedWait(false),
      nStartsPending(0),
      bDeleteOnStart(false),
      nNowReportResultCount(0),
      nFlag(0),
      nTimeoutSecond(0),
      nBufOutSize(0),
      nBufErrSize(0),
      nUsedOutSize(0),
      nUsedErrSize(0),
      bOutputFinal(false),
      nPidFd(-1)
{}

void CommonWork::ReplaceStdErrWith(const char* pszText)
{
    // With no buffer, nothing is copied, and the used size drops to 0 so no stale count remains.
    if (!pStdErr) {
        nUsedErrSize = 0;
        return;
    }
    // With a capacity of 10, "the work is timeout\n" (20 bytes) copies 10 bytes, with no
    // terminator.
    const uint32_t nCopy = std::min<uint32_t>(nBufErrSize, static_cast<uint32_t>(strlen(pszText)));
    if (bOutputFinal) {
        // Queued reports may point into the final buffer: the text goes
        // into a buffer of its own. Without memory the old text stays.
        std::shared_ptr<CResultBuffer> pText = CResultBuffer::Allocate(nCopy);
        if (!pText) {
            return;
        }
        pStdErr = pText;
        nBufErrSize = nCopy;
    }
    memcpy(pStdErr->Data(), pszText, nCopy);
    nUsedErrSize = nCopy;
}

namespace {
void ShrinkToUsed(std::shared_ptr<CResultBuffer>& pBuffer, uint32_t& nCapacity, uint32_t nUsed)
{
    if (!pBuffer) {
        return;
    }
    // An output with no bytes loses its buffer, leaving a null pointer and a capacity of 0.
    if (nUsed == 0) {
        pBuffer.reset();
        nCapacity = 0;
        return;
    }
    pBuffer->ShrinkTo(nUsed);
    // The capacity is read back from the buffer rather than set to nUsed, so the record matches
    // whatever the shrink left.
    nCapacity = pBuffer->Capacity();
}
}  // namespace

void CommonWork::FinalizeOutput()
{
    if (bOutputFinal) {
        return;
    }
    ShrinkToUsed(pStdOut, nBufOutSize, nUsedOutSize);
    ShrinkToUsed(pStdErr, nBufErrSize, nUsedErrSize);
    // A second call returns at the check above, so the buffers are never shrunk twice.
    bOutputFinal = true;
}
