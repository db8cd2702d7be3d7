// CFileWriteThread: block requests to the source agent, and the check and
// write of every block that comes back.

#include "agent_clock.h"
#include "asn_parse.h"
#include "file_trans_cache.h"
#include "file_trans_client_config.h"
#include "file_trans_client_dst_file.h"
#include "file_trans_client_write_thread.h"
#include "fs_identity.h"
#include "log.h"
#include "quv_body.h"
#include "time_util.h"
#include "util.h"

using namespace file_client;
using namespace file_work;
using block_pipeline::BlockVerdict;
using block_pipeline::NextStep;

namespace {
// Joins the two 32-bit halves that the packet carries as signed ints into one 64-bit value. Each
// half is first taken as uint32_t, so a negative low half cannot sign-extend into the high bits.
// Example: high 1 and low -1 give 4294967296 | 4294967295 = 8589934591.
uint64_t Compose64(int nHigh, int nLow)
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(nHigh)) << 32) | static_cast<uint32_t>(nLow);
}
}  // namespace

// Asks the source for a full window starting at nNowPos when the window budget has room. When
// there is no room, the work is marked as waiting and may get a keep-alive instead, and nothing
// else is sent.
void CFileWriteThread::ReqFileAgentGet(FileTransClient& work)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // The flag is read before planning, so both branches below see whether the work was already
    // waiting on entry.
    const bool bWaitedBefore = work.bWaitingForRoom;
    block_pipeline::GetRequest get{};
    if (!block_pipeline::PlanFullRequest(work, AgentNow(), m_windowBudget, get)) {
        NoteWaitForRoom(work, bWaitedBefore);
        SendKeepAliveWhenDue(work);
        return;
    }
    // When room comes after a wait, the stall clock is moved forward by the time spent waiting, so
    // it resumes where it stopped. Example: last block at 100, wait since 130, room at 160 gives
    // nLastRspTime 130, so the stall counts 30 seconds, not 60. Zero means no time is recorded and
    // is left alone.
    if (bWaitedBefore && work.nLastRspTime != 0) {
        work.nLastRspTime += AgentNow() - work.tWaitSince;  // a wait for room is no stall of the source
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CFileWriteThread::ReqFileAgentGet(work id: %u, get from pos: %llu, get size: %u, get num: %d, get "
                  "file: %s)",
                  work.nWorkId, static_cast<unsigned long long>(get.lBeginPos), get.nGetSize,
                  static_cast<int>(get.nGetNum), work.strSrcFile.c_str());
    SendGetRequest(work, get);
}

// Asks ahead for the next window while the current one is still arriving. When PlanPreGet
// declines, nothing is sent and, unlike ReqFileAgentGet, no wait or keep-alive is recorded.
void CFileWriteThread::ReqFileAgentPreGet(FileTransClient& work)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    block_pipeline::GetRequest get{};
    if (!block_pipeline::PlanPreGet(work, AgentNow(), m_windowBudget, get)) {
        return;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CFileWriteThread::ReqFileAgentPreGet(work id: %u, get from pos: %llu, get size: %u, get num: %d, "
                  "get file: %s)",
                  work.nWorkId, static_cast<unsigned long long>(get.lBeginPos), get.nGetSize,
                  static_cast<int>(get.nGetNum), work.strSrcFile.c_str());
    SendGetRequest(work, get);
}

// The stall clock of a waiting work stops while it waits: it counts from the
// last block, or from the last request when none came since.
void CFileWriteThread::NoteWaitForRoom(FileTransClient& work, bool bWaitedBefore)
{
    // Only the first refusal of a wait stamps tWaitSince and fixes the stall start. Later refusals
    // keep both, so the shift in ReqFileAgentGet covers the whole wait.
    if (bWaitedBefore) {
        return;
    }
    const time_t now = AgentNow();
    work.tWaitSince = now;
    // With no block yet, the stall clock starts from the last request, or from now when no request
    // was sent either.
    if (work.nLastRspTime == 0) {
        work.nLastRspTime = work.nLastReqTime != 0 ? work.nLastReqTime : now;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CFileWriteThread::ReqFileAgentGet(the window budget is full, the work waits for room, work id: %u, "
                  "now pos: %llu)",
                  work.nWorkId, static_cast<unsigned long long>(work.nNowPos));
}

// An empty get: the source takes it as a keep-alive of the work and its
// connection, and answers nothing.
void CFileWriteThread::SendKeepAliveWhenDue(FileTransClient& work)
{
    const time_t now = AgentNow();
    // KeepAliveDue decides the spacing. tLastKeepAlive is stamped only when one is actually sent.
    if (!block_pipeline::KeepAliveDue(work, now)) {
        return;
    }
    work.tLastKeepAlive = now;
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CFileWriteThread::ReqFileAgentGet(file transit heartbeat, the work waits for room, work id: %u, "
                  "connect id: %u)",
                  work.nWorkId, work.nConnectId);
    // A get at the current position with zero size and zero count, not marked as a pre-get.
    SendGetRequest(work, block_pipeline::GetRequest{work.nNowPos, 0, 0, false});
}

// Builds the get packet for the work's source work and file, and sends it on the work's own
// connection.
void CFileWriteThread::SendGetRequest(FileTransClient& work, const block_pipeline::GetRequest& get)
{
    ReqWorkFileAgentGet req;
    req.dstWorkId = static_cast<int>(work.nWorkId);
    req.srcWorkId = static_cast<int>(work.nSrcWorkId);
    req.srcFile.ReSet(work.strSrcFile.data(), work.strSrcFile.size());
    // The position travels as two 32-bit halves. A pre-get is marked by setting PRE_GET_BIT in the
    // high half, which shares the field with the top bits of the position. Example: position
    // 4294967312 goes as high 1, low 16.
    uint32_t nHigh = static_cast<uint32_t>(get.lBeginPos >> 32);
    if (get.bPreGet) {
        nHigh |= PRE_GET_BIT;
    }
    req.beginPosHigh = static_cast<int>(nHigh);
    req.beginPosLow = static_cast<int>(static_cast<uint32_t>(get.lBeginPos));
    req.getSize = static_cast<int>(get.nGetSize);
    req.getNum = static_cast<int>(get.nGetNum);
    // SendToServerFile sends to m_nNowConnectId. A work whose connection id is 0 therefore sends
    // nothing here.
    m_nNowConnectId = work.nConnectId;
    SendToServerFile(req);
}

// The received packet was decoded ahead into a job. Only a block reply goes on to RspFileAgentGet;
// other kinds are logged and dropped.
void CFileWriteThread::ReceiveFileData(CFileWriteReqReceiveData& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const CBlockReplyJob& job = req.Checked();
    switch (job.Result()) {
    case block_reply::Decoded::BLOCK:
        RspFileAgentGet(job.Reply(), job.HexDigest(), req.m_nSpeed, req.m_nConnectId);
        return;
    case block_reply::Decoded::OTHER: {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::ReceiveFileData(we recevie a data, but we don't know it, the choiceid: %d, "
                      "thread id: %d)",
                      static_cast<int>(job.ChoiceId()), m_nThreadId);
        QuvPacket packet;
        size_t nUsed = 0;
        // The packet is parsed again only when the log level admits object dumps, so the extra
        // parse costs nothing otherwise.
        if (tovr_lib::g_nLogLevel <= tovr_lib::LOG_LEVEL_OBJDBG &&
            tovr_lib::ParseFromBuffer(packet, nUsed, req.m_pData, req.m_nSize) == 0) {
            tovr_lib::LogAsnObj(tovr_lib::LOG_LEVEL_OBJDBG, packet);
        }
        return;
    }
    case block_reply::Decoded::BROKEN:
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "CFileWriteThread::ReceiveFileData(parse from buffer is error)");
        return;
    }
}

// A block counts only on the connection of the work it names: a source
// cannot feed another work's file.
bool CFileWriteThread::BlockOnItsConnection(FileTransClient& work, uint32_t nConnectId)
{
    // Connection id 0 never matches, since 0 stands for a work without a connection.
    if (work.nConnectId == nConnectId && nConnectId != 0) {
        return true;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileWriteThread::RspFileAgentGet(block of another connection, we drop it, work id: %u, work "
                  "connect id: %u, block connect id: %u)",
                  work.nWorkId, work.nConnectId, nConnectId);
    // The unasked count is charged to the work that owns the connection the block arrived on, not
    // to the work the block names.
    FileTransClient* pOwner = FindWorkByConnect(nConnectId);
    if (pOwner != nullptr) {
        DropUnaskedBlock(*pOwner);
    }
    return false;
}

// A source that keeps sending what was not asked for loses its connection;
// the periodic pass connects again and asks from the current position.
void CFileWriteThread::DropUnaskedBlock(FileTransClient& work)
{
    // Unasked blocks are counted per work. Only the MAX_UNASKED_BLOCKS-th one closes the
    // connection; the ones before it are just dropped.
    ++work.nUnaskedBlocks;
    if (work.nUnaskedBlocks < block_pipeline::MAX_UNASKED_BLOCKS) {
        return;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileWriteThread::RspFileAgentGet(the file svr keeps sending data we did not ask for, we close the "
                  "connect, work id: %u, connect id: %u)",
                  work.nWorkId, work.nConnectId);
    // Reset so the next connection starts its count from zero. A taken block resets it too, in
    // NoteBlockTaken.
    work.nUnaskedBlocks = 0;
    CloseWorkConnect(work);
}

// The path of a block reply: find the running work on its connection, check position and size,
// note the block, check MD5, write, then ask for more or finish. Each step that rejects the block
// has already logged it, and finished the work where needed.
void CFileWriteThread::RspFileAgentGet(const RspWorkFileAgentGet& rsp, const char* pszOurMd5, uint32_t nSpeed,
                                       uint32_t nConnectId)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const uint64_t lBeginMs = tovr_lib::GetMonotonicMilliSecond();
    const char* pContent = rsp.content;
    // A reply without content counts as a block of length 0.
    const uint32_t nLen = pContent != nullptr ? static_cast<uint32_t>(rsp.content.Len()) : 0;
    // Added before any check, so the dumped total also includes blocks that are dropped later.
    m_lAllGetSize += nLen;
    FileTransClient* pWork = WorkOfBlock(rsp, nConnectId);
    if (pWork == nullptr) {
        return;
    }
    FileTransClient& work = *pWork;
    const uint64_t lPos = Compose64(rsp.beginPosHigh, rsp.beginPosLow);
    const uint64_t lTotal = Compose64(rsp.totalSizeHigh, rsp.totalSizeLow);
    if (!TakeBlock(work, lPos, nLen, lTotal)) {
        return;
    }
    NoteBlockTaken(work, nLen, lTotal, nSpeed);
    // Short-circuit order: the block is written only after its MD5 passes. Either failure has
    // already finished the work.
    if (!CheckBlockMd5(work, rsp, pszOurMd5, lPos) || !WriteAcceptedBlock(work, rsp, pContent, nLen, lPos)) {
        return;
    }
    const uint64_t lEndMs = tovr_lib::GetMonotonicMilliSecond();
    // A block handled within the same millisecond adds neither time nor size, so the two sums stay
    // paired for a per-millisecond rate.
    if (lEndMs > lBeginMs) {
        work.nStatDealMSecond += static_cast<uint32_t>(lEndMs - lBeginMs);
        work.nStatDealDataSize += nLen;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CFileWriteThread::RspFileAgentGet(work id: %u, begin pos: %llu, write size: %u, total size: %llu, "
                  "now get num: %u, deal time: %u)",
                  work.nWorkId, static_cast<unsigned long long>(lPos), nLen, static_cast<unsigned long long>(lTotal),
                  work.nNowGetNum + 1, static_cast<uint32_t>(lEndMs - lBeginMs));
    GoOnAfterBlock(work, nLen);
}

// The running work a block reply is for, on its own connection, with no
// error from the source (which ends the work); null when the block goes.
FileTransClient* CFileWriteThread::WorkOfBlock(const RspWorkFileAgentGet& rsp, uint32_t nConnectId)
{
    // The id arrives as a signed int and is reinterpreted bit for bit as uint32_t.
    const uint32_t nWorkId = static_cast<uint32_t>(static_cast<int>(rsp.dstWorkId));
    FileTransClient* pWork = FindWork(nWorkId);
    if (pWork == nullptr) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::RspFileAgentGet(can not find work id, work id: %u)", nWorkId);
        FileTransClient* pOwner = FindWorkByConnect(nConnectId);
        if (pOwner != nullptr) {
            DropUnaskedBlock(*pOwner);
        }
        return nullptr;
    }
    FileTransClient& work = *pWork;
    // A block for a work that is created but not begun, or already finished, is dropped without
    // counting as unasked.
    if (work.nStatus != STATUS_RUNNING) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::RspFileAgentGet(work is not running now, work id: %u, now status: %u)",
                      work.nWorkId, work.nStatus);
        return nullptr;
    }
    if (!BlockOnItsConnection(work, nConnectId)) {
        return nullptr;
    }
    // Set before anything below can finish the work, so replies sent while finishing carry this
    // work's context.
    SetReplyContext(work);
    const int nRet = rsp.ret;
    // A nonzero ret from the source ends the work with that same code.
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::RspFileAgentGet(src svr ret error, work id: %u, ret: %d)", work.nWorkId, nRet);
        FinishWork(work, nRet);
        return nullptr;
    }
    return pWork;
}

// Whether the block is the one the work waits for; one that is not is
// dropped, and one that shows the source changed ends the work.
bool CFileWriteThread::TakeBlock(FileTransClient& work, uint64_t lPos, uint32_t nLen, uint64_t lTotal)
{
    // SOURCE_CHANGED ends the work. UNASKED counts toward closing the connection. OTHER_POSITION
    // is only dropped and does not count toward the unasked limit.
    switch (block_pipeline::CheckBlock(work, lPos, nLen, lTotal)) {
    case BlockVerdict::SOURCE_CHANGED:
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::RspFileAgentGet(the src file is changed, work id: %u, total size: %llu, our "
                      "total size: %llu, announced size: %llu)",
                      work.nWorkId, static_cast<unsigned long long>(lTotal),
                      static_cast<unsigned long long>(work.nTotalSize),
                      static_cast<unsigned long long>(work.lFileSize));
        FinishWork(work, RET_SRC_CHANGED);
        return false;
    case BlockVerdict::UNASKED:
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::RspFileAgentGet(ret data is not what we asked for, work id: %u, ret pos: "
                      "%llu, size: %u, total size: %llu, asked up to: %llu)",
                      work.nWorkId, static_cast<unsigned long long>(lPos), nLen,
                      static_cast<unsigned long long>(lTotal), static_cast<unsigned long long>(work.lInGetSize));
        DropUnaskedBlock(work);
        return false;
    case BlockVerdict::OTHER_POSITION:
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::RspFileAgentGet(ret data begin pos not equal now pos, work id: %u, ret pos: "
                      "%llu, now pos: %llu)",
                      work.nWorkId, static_cast<unsigned long long>(lPos),
                      static_cast<unsigned long long>(work.nNowPos));
        return false;
    case BlockVerdict::ACCEPT:
        break;
    }
    return true;
}

// Only a block taken shows that the source serves the work: anything else
// leaves the reconnect count to end the work.
void CFileWriteThread::NoteBlockTaken(FileTransClient& work, uint32_t nLen, uint64_t lTotal, uint32_t nSpeed)
{
    // A taken block resets both counters, so only consecutive failures or unasked blocks lead to
    // ending the work or closing the connection.
    work.nRetryConnectCount = 0;
    work.nUnaskedBlocks = 0;
    const time_t now = AgentNow();
    // Both clocks restart, so the stall and request timers count from this block.
    work.nLastReqTime = now;
    work.nLastRspTime = now;
    // The total is taken from the source on every accepted block. CheckBlock has already compared
    // it with the work's known sizes.
    work.nTotalSize = lTotal;
    work.lStatSpeedSum += nSpeed;
    work.nStatDataSize += nLen;
    ++work.nStatPacketNum;
    // Only a master touches the transit cache entry's access time.
    if (work.nTransType == TRANS_MASTER) {
        g_fileTransCache.UpdateCacheAccessTime(work.strCacheId);
    }
}

// A block of nLen bytes is written: the file is published and the work ends,
// or the next window is asked for when due.
void CFileWriteThread::GoOnAfterBlock(FileTransClient& work, uint32_t nLen)
{
    // AfterBlockWritten decides the next step from the new position and the window budget. WAIT
    // sends nothing now.
    switch (block_pipeline::AfterBlockWritten(work, nLen, m_windowBudget)) {
    case NextStep::FINISH:
        // On failure PublishFile has already finished the work with its error code, so
        // FinishWork(0) must not follow.
        if (!PublishFile(work)) {
            return;
        }
        if (!work.IsQuiet()) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                          "CFileWriteThread::RspFileAgentGet(the file is transport finish, work id: %u, total size: "
                          "%llu)",
                          work.nWorkId, static_cast<unsigned long long>(work.nTotalSize));
        }
        FinishWork(work, 0);
        break;
    case NextStep::PRE_GET:
        ReqFileAgentPreGet(work);
        break;
    case NextStep::FULL_REQUEST:
        ReqFileAgentGet(work);
        break;
    case NextStep::WAIT:
        break;
    }
}

// The MD5 was computed ahead on the digest pool, unless no pool thread took
// the block in time, the block was too small to hand over, or checks were
// off then (a reload turned them on since): it is computed here.
bool CFileWriteThread::CheckBlockMd5(FileTransClient& work, const RspWorkFileAgentGet& rsp, const char* pszOurMd5,
                                     uint64_t lPos)
{
    // No check when checks are off or the source sent no MD5. Either case accepts the block.
    const std::string strSvrMd5 = OctsToString(rsp.md5);
    if (!g_bEnableMd5Check || strSvrMd5.empty()) {
        return true;
    }
    const uint32_t nLen = static_cast<uint32_t>(rsp.content.Len());
    // 32 hex digits plus the terminating null.
    char szOurMd5[33];
    if (pszOurMd5 == nullptr) {
        Md5HexOf(rsp.content, nLen, szOurMd5);
        pszOurMd5 = szOurMd5;
    }
    if (strSvrMd5 == pszOurMd5) {
        return true;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileWriteThread::RspFileAgentGet(md5 is not equal, work id: %u, begin pos: %llu, get size: %u, svr "
                  "calc md5: %s, our calc md5: %s)",
                  work.nWorkId, static_cast<unsigned long long>(lPos), nLen, strSvrMd5.c_str(), pszOurMd5);
    FinishWork(work, RET_BLOCK_MD5_MISMATCH);
    return false;
}

bool CFileWriteThread::WriteAcceptedBlock(FileTransClient& work, const RspWorkFileAgentGet& rsp, const char* pContent,
                                          uint32_t nLen, uint64_t lPos)
{
    int nErrno = 0;
    int nCode = 0;
    // Only a block at position 0 with no open descriptor opens the file from the start, using the
    // source's access bits. Every other block reopens the file to continue.
    if (lPos == 0 && work.nDstFd < 0) {
        nCode = dst_file::OpenAtStart(work, m_partRecord, static_cast<uint32_t>(static_cast<int>(rsp.srcFileAccessBit)),
                                      nErrno);
    } else {
        nCode = dst_file::OpenToContinue(work, nErrno);
    }
    // A missing daemon user is logged here by name and skips LogFileFailure.
    if (nCode == RET_NO_DAEMON_USER) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::RspFileAgentGet(can not find message of user %s, work id: %u)", DAEMON_USER,
                      work.nWorkId);
        FinishWork(work, nCode);
        return false;
    }
    uint64_t lDiskSize = 0;
    // The write runs only when the open succeeded. An open failure falls through to LogFileFailure
    // with its own code.
    if (nCode == 0) {
        nCode = dst_file::WriteBlock(work, pContent, nLen, nErrno, lDiskSize);
    }
    if (nCode == 0) {
        return true;
    }
    LogFileFailure(work, nCode, nErrno, lDiskSize);
    FinishWork(work, nCode);
    return false;
}

// The last block is written: the file takes the destination name only when
// the part file is still the one written.
bool CFileWriteThread::PublishFile(FileTransClient& work)
{
    int nErrno = 0;
    const int nCode = dst_file::Publish(work, m_partRecord, nErrno);
    if (nCode == 0) {
        return true;
    }
    // The recorded position stands in for the disk size in the log.
    LogFileFailure(work, nCode, nErrno, work.nNowPos);
    FinishWork(work, nCode);
    return false;
}

void CFileWriteThread::LogFileFailure(const FileTransClient& work, int nCode, int nErrno, uint64_t lDiskSize)
{
    // Open failures log errno and the path. Any other failure with errno 0 means the file on disk
    // no longer matches the recorded size. A failure with errno set is logged as a write error.
    if (nCode == RET_DST_OPEN_FAILED) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::RspFileAgentGet(create or open dst file is error, work id: %u, errno: %d, dst "
                      "file: %s)",
                      work.nWorkId, nErrno, work.strDstFile.c_str());
    } else if (nErrno == 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::RspFileAgentGet(the dst file is exception, someone modify it? work id: %u, it "
                      "in the disk now size: %llu, our record now size: %llu)",
                      work.nWorkId, static_cast<unsigned long long>(lDiskSize),
                      static_cast<unsigned long long>(work.nNowPos));
    } else {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::RspFileAgentGet(write file is error, no space or read only or exception? work "
                      "id: %u, errno: %d)",
                      work.nWorkId, nErrno);
    }
}
