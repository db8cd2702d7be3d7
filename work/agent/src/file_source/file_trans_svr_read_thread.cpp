// CFileReadThread: the block requests of the destination agents.
#include "file_trans_svr_read_thread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>

#include "agent_clock.h"
#include "file_trans_work_codes.h"
#include "log.h"

using namespace file_work;

std::atomic<bool> g_bEnableMd5Calc(true);
std::atomic<uint64_t> g_lWorkTransmitSize(0);

namespace {
// Buffers a thread used are released after this long without a job.
const int IDLE_RELEASE_SECOND = 30;
// Blocks are sent from where they lie: the encoder writes only the rest of
// a reply, which this always holds.
const uint32_t ENCODE_BUF_INITIAL_SIZE = 1024;
const uint32_t ENCODE_BUF_MIN_GROW_SIZE = 0x80400;
// Jobs taken between two rounds, so that queued requests never wait long
// behind a burst of new ones.
const int JOBS_PER_ROUND = 64;
// OpenRegisteredFile's outcome for a file under a lease being broken.
const int OPEN_LEASED = -1;

bool IsFullRequest(const CFileReadThreadReqRead& req)
{
    return (req.m_nBeginPosHigh & PRE_GET_BIT) == 0 && req.m_nGetSize != 0;
}

uint64_t WorkKeyOf(const CFileReadThreadReqRead& req)
{
    return (static_cast<uint64_t>(req.m_nSrcWorkId) << 32) | req.m_nDstWorkId;
}

uint64_t BeginPosOf(const CFileReadThreadReqRead& req)
{
    return (static_cast<uint64_t>(req.m_nBeginPosHigh & ~PRE_GET_BIT) << 32) | req.m_nBeginPosLow;
}
}  // namespace

void CFileReadThreadReqRead::DoReq(CFileReadThread& readThread)
{
    readThread.QueueBlockRequest(*this);
}

void CFileReadThreadReqForget::DoReq(CFileReadThread& readThread)
{
    readThread.ForgetConnect(m_nConnectId);
}

void CFileReadThreadReqForgetWork::DoReq(CFileReadThread& readThread)
{
    readThread.ForgetWork(m_nWorkId);
}

CFileReadThread::CFileReadThread(CPeerSender& peerSender, CBlockDigestPool& hashPool, FileOpenFn openFile)
    : CFileSvrWorkerThread(THREAD_STACK_SIZE),
      m_peerSender(peerSender),
      m_hashPool(hashPool),
      m_openFile(std::move(openFile)),
      m_encoder("CFileReadThread", ENCODE_BUF_INITIAL_SIZE, ENCODE_BUF_MIN_GROW_SIZE),
      m_nReadAheadConnectId(0),
      m_nReadAheadWorkKey(0),
      m_nNowAppend(0),
      m_nNowConnectId(0)
{}

CFileReadThread::~CFileReadThread()
{
    Stop();
}

void CFileReadThread::AddReq(CFileReadThreadReqBase* pReq)
{
    m_deqReq.Push(pReq);
}

// Takes jobs and serves rounds; sleeps while nothing can be served.
void CFileReadThread::RunLoop()
{
    CPeriodicTimer idleRelease(AgentNow());
    bool bBuffersInUse = false;  // a job ran since the last release
    int64_t nServeWaitMs = SLEEP_MAX_MILLISECOND;
    while (m_nContinueRun) {
        int64_t nWaitMs = nServeWaitMs;
        if (m_mapPeer.empty() && bBuffersInUse) {
            nWaitMs = idleRelease.MilliSecondsLeft(AgentClock().NowMilliSecond(), IDLE_RELEASE_SECOND);
        }
        const bool bJobs = TakeJobs(static_cast<uint32_t>(nWaitMs));
        if (ServeRound(nServeWaitMs) || bJobs) {
            idleRelease.Reset(AgentNow());
            bBuffersInUse = true;
        } else if (m_mapPeer.empty() && bBuffersInUse && idleRelease.Due(AgentNow(), IDLE_RELEASE_SECOND)) {
            bBuffersInUse = false;
            ReleaseIdleBuffers();
        }
    }
    for (auto& entry : m_mapPeer) {
        DropRequests(entry.first, entry.second);
    }
    m_mapPeer.clear();
    DropReadAhead();
}

// Waits up to nWaitMs for the first job, then takes those already queued, a
// round's worth at most. Whether a job ran.
bool CFileReadThread::TakeJobs(uint32_t nWaitMs)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    bool bRan = false;
    for (int i = 0; i < JOBS_PER_ROUND && m_nContinueRun; ++i) {
        const std::unique_ptr<CFileReadThreadReqBase> pReq = m_deqReq.Take(i == 0 ? nWaitMs : 0);
        if (pReq == nullptr) {
            break;
        }
        pReq->DoReq(*this);
        bRan = true;
    }
    return bRan;
}

// bDrop sees each request once, the newest first, so it may remember what
// came after the one it looks at.
template <class Pick>
uint32_t CFileReadThread::DropWhere(uint32_t nConnectId, PeerQueue& peer, Pick bDrop)
{
    uint32_t nDropped = 0;
    std::deque<CFileReadThreadReqRead> deqKept;
    for (auto it = peer.deqReq.rbegin(); it != peer.deqReq.rend(); ++it) {
        if (!bDrop(*it)) {
            deqKept.push_front(*it);
            continue;
        }
        m_peerSender.RequestDone(nConnectId, it->m_nPacketSize);
        ++nDropped;
        if (std::next(it) == peer.deqReq.rend()) {
            peer.cursor = BlockCursor();  // the request under way goes
        }
    }
    peer.deqReq.swap(deqKept);
    return nDropped;
}

void CFileReadThread::QueueBlockRequest(const CFileReadThreadReqRead& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    PeerQueue& peer = m_mapPeer[req.m_nNowConnectId];
    peer.deqReq.push_back(req);
    peer.bNewRequests = true;
}

void CFileReadThread::ForgetConnect(uint32_t nConnectId)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (m_nReadAheadConnectId == nConnectId) {
        DropReadAhead();
    }
    auto it = m_mapPeer.find(nConnectId);
    if (it == m_mapPeer.end()) {
        return;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CFileReadThread::ForgetConnect(the connect is gone, we drop its requests, requests: %u, connect "
                  "id: %u)",
                  static_cast<uint32_t>(it->second.deqReq.size()), nConnectId);
    DropRequests(nConnectId, it->second);
    m_mapPeer.erase(it);
}

// The requests of every deleted work go (their gates are shut), with the
// blocks read ahead for one.
void CFileReadThread::ForgetWork(uint32_t nWorkId)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (m_pReadAheadGate != nullptr && !m_pReadAheadGate->IsOpen()) {
        DropReadAhead();
    }
    uint32_t nDropped = 0;
    for (auto it = m_mapPeer.begin(); it != m_mapPeer.end();) {
        nDropped +=
            DropWhere(it->first, it->second, [](const CFileReadThreadReqRead& req) { return !req.m_pGate->IsOpen(); });
        it = it->second.deqReq.empty() ? m_mapPeer.erase(it) : std::next(it);
    }
    if (nDropped != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                      "CFileReadThread::ForgetWork(the work is deleted, we drop its requests, requests: %u, work id: "
                      "%u)",
                      nDropped, nWorkId);
    }
}

bool CFileReadThread::ServeRound(int64_t& nWaitMs)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const int64_t nowMs = AgentClock().NowMilliSecond();
    nWaitMs = SLEEP_MAX_MILLISECOND;
    bool bServed = false;
    for (auto it = m_mapPeer.begin(); it != m_mapPeer.end() && m_nContinueRun;) {
        const uint32_t nConnectId = it->first;
        PeerQueue& peer = it->second;
        assert(!peer.deqReq.empty());
        const CPeerSender::Room room = m_peerSender.RoomFor(nConnectId);
        if (room == CPeerSender::Room::PEER_FULL) {
            it = GiveUpWhenFullTooLong(nConnectId, peer, nowMs, nWaitMs) ? m_mapPeer.erase(it) : std::next(it);
            continue;
        }
        if (room == CPeerSender::Room::BUDGET_FULL) {
            // No fault of this peer's: it waits without a give-up time, and
            // the thread is woken when the budget has room again.
            peer.nFullSinceMs = -1;
            ++it;
            continue;
        }
        peer.nFullSinceMs = -1;
        if (peer.bNewRequests) {
            DropSuperseded(nConnectId, peer);
        }
        const int64_t nLeaseLeftMs = peer.cursor.lease.MilliSecondsLeft(nowMs);
        if (nLeaseLeftMs > 0) {
            nWaitMs = std::min(nWaitMs, nLeaseLeftMs);
            ++it;
            continue;
        }
        bServed = true;
        const StepEnd end = ServeStep(peer.deqReq.front(), peer.cursor);
        if (end == StepEnd::LEASE_WAIT) {
            WaitForLease(peer.deqReq.front(), peer.cursor, nowMs, nWaitMs);
            ++it;
            continue;
        }
        nWaitMs = 0;
        if (end == StepEnd::MORE) {
            ++it;
            continue;
        }
        m_peerSender.RequestDone(nConnectId, peer.deqReq.front().m_nPacketSize);
        peer.deqReq.pop_front();
        peer.cursor = BlockCursor();
        it = peer.deqReq.empty() ? m_mapPeer.erase(it) : std::next(it);
    }
    return bServed;
}

// A connection without room waits; after PEER_ROOM_MAX_WAIT_MS without any
// its requests are dropped and it is closed (true), so that what it holds
// unsent no longer counts against the window budget of every other peer.
// Lowers nWaitMs to its give-up time.
bool CFileReadThread::GiveUpWhenFullTooLong(uint32_t nConnectId, PeerQueue& peer, int64_t nowMs, int64_t& nWaitMs)
{
    if (peer.nFullSinceMs < 0 || peer.nFullSinceMs > nowMs) {
        peer.nFullSinceMs = nowMs;
    }
    const int64_t nLeftMs = peer.nFullSinceMs + PEER_ROOM_MAX_WAIT_MS - nowMs;
    if (nLeftMs > 0) {
        nWaitMs = std::min(nWaitMs, nLeftMs);
        return false;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileReadThread::WaitForPeerRoom(the peer reads nothing, we drop the rest of its requests and "
                  "close it, requests: %u, connect id: %u)",
                  static_cast<uint32_t>(peer.deqReq.size()), nConnectId);
    DropRequests(nConnectId, peer);
    m_peerSender.ClosePeer(nConnectId);
    return true;
}

void CFileReadThread::DropRequests(uint32_t nConnectId, PeerQueue& peer)
{
    DropWhere(nConnectId, peer, [](const CFileReadThreadReqRead&) { return true; });
}

// A request of a work with a full request behind it goes. The newest
// request always stays.
void CFileReadThread::DropSuperseded(uint32_t nConnectId, PeerQueue& peer)
{
    peer.bNewRequests = false;
    std::set<uint64_t> setRenewed;  // works with a full request further back
    DropWhere(nConnectId, peer, [&](const CFileReadThreadReqRead& req) {
        const uint64_t nKey = WorkKeyOf(req);
        if (setRenewed.count(nKey) != 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                          "CFileReadThread::DropSuperseded(a newer request of the work replaces this one, work id: %u, "
                          "dst work id: %u, begin pos: %llu, connect id: %u)",
                          req.m_nSrcWorkId, req.m_nDstWorkId, static_cast<unsigned long long>(BeginPosOf(req)),
                          nConnectId);
            return true;
        }
        if (IsFullRequest(req)) {
            setRenewed.insert(nKey);
        }
        return false;
    });
    assert(!peer.deqReq.empty());
}

void CFileReadThread::ReleaseIdleBuffers()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    m_encoder.Reset();
    DropReadAhead();
}

CFileReadThread::StepEnd CFileReadThread::ServeStep(const CFileReadThreadReqRead& req, BlockCursor& cursor)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (!req.m_pGate->IsOpen()) {
        return StepEnd::DONE;  // the work is deleted: nothing more of it is read
    }
    m_nNowAppend = req.m_nNowAppend;
    m_nNowConnectId = req.m_nNowConnectId;
    if (!cursor.bStarted) {
        const StepEnd end = StartRequest(req, cursor);
        if (end != StepEnd::MORE) {
            return end;
        }
    }
    return SendNextBlocks(req, cursor);
}

// The request waits for the lease's holder: its next try is set, and the
// thread's sleep bounded by it. Blocks read ahead for its connection are not
// kept for as long as that may last. The first meeting is logged.
void CFileReadThread::WaitForLease(const CFileReadThreadReqRead& req, BlockCursor& cursor, int64_t nowMs,
                                   int64_t& nWaitMs)
{
    if (m_nReadAheadConnectId == req.m_nNowConnectId) {
        DropReadAhead();
    }
    if (!cursor.lease.Waiting()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::ReqFileAgentGet(src file is under a lease of another process, the request "
                      "waits until it is given up, work id: %u, dst work id: %u, connect id: %u, file: %s)",
                      req.m_nSrcWorkId, req.m_nDstWorkId, req.m_nNowConnectId, req.m_strSrcFile.c_str());
    }
    cursor.lease.Met(nowMs);
    nWaitMs = std::min(nWaitMs, cursor.lease.MilliSecondsLeft(nowMs));
}

// The checks before the first block; MORE once they pass. A keep-alive, a
// failure answered and a pre-get beyond the end end the request.
CFileReadThread::StepEnd CFileReadThread::StartRequest(const CFileReadThreadReqRead& req, BlockCursor& cursor)
{
    if (req.m_nGetSize == 0) {
        tovr_lib::Log(
            tovr_lib::LOG_LEVEL_DEBUG,
            "CFileReadThread::ReqFileAgentGet(file transit heartbeat, work id: %u, dst work id: %u, file: %s)",
            req.m_nSrcWorkId, req.m_nDstWorkId, req.m_strSrcFile.c_str());
        return StepEnd::DONE;
    }
    if (req.m_strSrcFile.empty()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::ReqFileAgentGet(src file is empty, work id: %u, dst work id: %u)",
                      req.m_nSrcWorkId, req.m_nDstWorkId);
        SendFileAgentGetFailed(RET_SRC_READ_FAILED, req, 0);
        return StepEnd::DONE;
    }
    int fd = -1;
    struct stat st;
    int nRet = OpenRegisteredFile(req, fd, st);
    if (nRet == OPEN_LEASED) {
        return StepEnd::LEASE_WAIT;
    }
    if (nRet != 0) {
        SendFileAgentGetFailed(nRet, req, 0);
        return StepEnd::DONE;
    }
    close(fd);
    const bool bPreGet = (req.m_nBeginPosHigh & PRE_GET_BIT) != 0;
    const uint64_t lPos = BeginPosOf(req);
    const uint64_t lFileSize = static_cast<uint64_t>(st.st_size);
    if (lPos > lFileSize) {
        if (bPreGet) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CFileReadThread::ReqFileAgentGet(pre get, over file size, work id: %u, dst work id: %u, "
                          "begin pos: %llu, file size: %llu, file: %s)",
                          req.m_nSrcWorkId, req.m_nDstWorkId, static_cast<unsigned long long>(lPos),
                          static_cast<unsigned long long>(lFileSize), req.m_strSrcFile.c_str());
            return StepEnd::DONE;
        }
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::ReqFileAgentGet(begin pos is error, work id: %u, dst work id: %u, begin pos: "
                      "%llu, file size: %llu)",
                      req.m_nSrcWorkId, req.m_nDstWorkId, static_cast<unsigned long long>(lPos),
                      static_cast<unsigned long long>(lFileSize));
        SendFileAgentGetFailed(RET_BEGIN_POS_BEYOND_END, req, 0);
        return StepEnd::DONE;
    }
    if (req.m_nGetSize < 0 || req.m_nGetSize > file_work::MAX_GET_SIZE || req.m_nGetNum > file_work::MAX_GET_NUM) {
        RefuseReadBuffer(req);
        return StepEnd::DONE;
    }
    cursor.bStarted = true;
    cursor.lPos = lPos;
    cursor.lFileSize = lFileSize;
    cursor.nAccessBit = lPos == 0 ? (st.st_mode & 0777) : 0;
    return StepEnd::MORE;
}

// Opens the path (see OpenServedFile) and checks that it still names the
// file registered for the work: a replaced, truncated or rewritten file
// would splice two files into one download, and a FIFO or device put in its
// place may never end. 0, 314, or OPEN_LEASED (nothing answered).
int CFileReadThread::OpenRegisteredFile(const CFileReadThreadReqRead& req, int& fd, struct stat& st)
{
    fd = m_openFile(req.m_strSrcFile);
    if (fd < 0 && errno == EWOULDBLOCK) {
        return OPEN_LEASED;
    }
    if (fd < 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::ReqFileAgentGet(open src file is error, work id: %u, dst work id: %u, errno: "
                      "%d)",
                      req.m_nSrcWorkId, req.m_nDstWorkId, errno);
        return RET_SRC_READ_FAILED;
    }
    if (!IsServable(req, fd, st)) {
        close(fd);
        fd = -1;
        return RET_SRC_READ_FAILED;
    }
    return 0;
}

// Stats the open file into st: a regular file, still the one registered.
bool CFileReadThread::IsServable(const CFileReadThreadReqRead& req, int fd, struct stat& st)
{
    if (fstat(fd, &st) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::ReqFileAgentGet(stat src file is error, work id: %u, dst work id: %u, errno: "
                      "%d)",
                      req.m_nSrcWorkId, req.m_nDstWorkId, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::ReqFileAgentGet(src file is not a regular file any more, work id: %u, dst "
                      "work id: %u, mode: %o, file: %s)",
                      req.m_nSrcWorkId, req.m_nDstWorkId, static_cast<unsigned>(st.st_mode), req.m_strSrcFile.c_str());
        return false;
    }
    return StillTheRegisteredFile(req, fd);
}

// A file rewritten in place keeps its inode but not its modification time:
// checked again after each block is read, so no block of a changed file is
// sent, whether the change came before the request or during the read.
bool CFileReadThread::StillTheRegisteredFile(const CFileReadThreadReqRead& req, int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && FileIdentity::FromStat(st) == req.m_identity) {
        return true;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileReadThread::ReqFileAgentGet(src file is not the registered one any more, work id: %u, dst "
                  "work id: %u, registered size: %llu, file: %s)",
                  req.m_nSrcWorkId, req.m_nDstWorkId, static_cast<unsigned long long>(req.m_identity.lSize),
                  req.m_strSrcFile.c_str());
    return false;
}

int CFileReadThread::BlocksThisStep(const CFileReadThreadReqRead& req, int nSent) const
{
    const int nByBytes = std::max(1, static_cast<int>(BATCH_BYTES / std::max<uint32_t>(req.m_nGetSize, 1)));
    return std::min({CBlockBatch::MAX_BLOCKS, req.m_nGetNum - nSent, nByBytes});
}

// The blocks of one step at the cursor.
CFileReadThread::StepEnd CFileReadThread::SendNextBlocks(const CFileReadThreadReqRead& req, BlockCursor& cursor)
{
    if (cursor.nSent >= req.m_nGetNum) {
        return StepEnd::DONE;
    }
    StepEnd end = StepEnd::DONE;
    std::unique_ptr<CBlockBatch> pBatch = BlocksOfStep(req, cursor, end);
    if (pBatch == nullptr) {
        return end;
    }
    if (!SendBlocks(req, cursor, *pBatch)) {
        return StepEnd::DONE;
    }
    if (pBatch->ReadErrno() != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::ReqFileAgentGet(read src file is error, work id: %u, dst work id: %u, "
                      "errno: %d, begin pos: %llu, read size: %d, get num: %d)",
                      req.m_nSrcWorkId, req.m_nDstWorkId, pBatch->ReadErrno(),
                      static_cast<unsigned long long>(cursor.lPos), req.m_nGetSize, req.m_nGetNum);
        SendFileAgentGetFailed(RET_SRC_READ_FAILED, req, 0);
        return StepEnd::DONE;
    }
    const bool bDone = pBatch->EndsFile() || cursor.nSent >= req.m_nGetNum;
    if (bDone) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                      "CFileReadThread::ReqFileAgentGet(request done, work id: %u, dst work id: %u, blocks: %d, end "
                      "pos: %llu, connect id: %u)",
                      req.m_nSrcWorkId, req.m_nDstWorkId, cursor.nSent, static_cast<unsigned long long>(cursor.lPos),
                      req.m_nNowConnectId);
    }
    return bDone ? StepEnd::DONE : StepEnd::MORE;
}

// The step's blocks: those read ahead for it, or read now. The file is
// opened and checked for every step, so no descriptor is held while a
// connection waits for room, and a file changed meanwhile is not served on:
// a file rewritten in place while it was read would splice old and new.
// Null, with how the step ended, when it sends nothing: the request ended
// (answered), or waits for a lease without holding the blocks read ahead.
std::unique_ptr<CBlockBatch> CFileReadThread::BlocksOfStep(const CFileReadThreadReqRead& req, const BlockCursor& cursor,
                                                           StepEnd& end)
{
    end = StepEnd::DONE;
    std::unique_ptr<CBlockBatch> pBatch = TakeReadAhead(req, cursor);
    int fd = -1;
    struct stat st;
    const int nRet = OpenRegisteredFile(req, fd, st);
    if (nRet == OPEN_LEASED) {
        end = StepEnd::LEASE_WAIT;
        return nullptr;
    }
    if (nRet != 0) {
        SendFileAgentGetFailed(nRet, req, 0);
        return nullptr;
    }
    if (pBatch == nullptr) {
        pBatch.reset(new CBlockBatch(m_hashPool, g_bEnableMd5Calc));
        if (!pBatch->Read(fd, cursor.lPos, req.m_nGetSize, BlocksThisStep(req, cursor.nSent))) {
            close(fd);
            RefuseReadBuffer(req);
            return nullptr;
        }
    }
    if (m_mapPeer.size() == 1) {
        ReadAhead(req, cursor, *pBatch, fd);  // nothing else for this thread to serve
    }
    const bool bUnchanged = StillTheRegisteredFile(req, fd);
    close(fd);
    if (!bUnchanged) {
        DropReadAhead();
        SendFileAgentGetFailed(RET_SRC_READ_FAILED, req, 0);
        return nullptr;
    }
    return pBatch;
}

// The blocks after a batch, read and hashed now, while the batch is sent:
// the rest of this request, or the start of the next one, which the
// destination is about to send. Failures are left to the step that needs
// the blocks, which reads again.
void CFileReadThread::ReadAhead(const CFileReadThreadReqRead& req, const BlockCursor& cursor, const CBlockBatch& batch,
                                int fd)
{
    if (batch.EndsFile() || batch.ReadErrno() != 0) {
        return;
    }
    uint64_t lPos = batch.Pos();
    for (int i = 0; i < batch.Blocks(); ++i) {
        lPos += batch.LengthOf(i);
    }
    // The next request is taken to ask for as many blocks as this one.
    const int nSentAfter = cursor.nSent + batch.Blocks();
    const int nWant = BlocksThisStep(req, nSentAfter < req.m_nGetNum ? nSentAfter : 0);
    std::unique_ptr<CBlockBatch> pAhead(new CBlockBatch(m_hashPool, g_bEnableMd5Calc));
    if (nWant > 0 && pAhead->Read(fd, lPos, req.m_nGetSize, nWant) && pAhead->ReadErrno() == 0) {
        m_pReadAhead = std::move(pAhead);
        m_nReadAheadConnectId = req.m_nNowConnectId;
        m_nReadAheadWorkKey = WorkKeyOf(req);
        m_pReadAheadGate = req.m_pGate;
    }
}

void CFileReadThread::DropReadAhead()
{
    m_pReadAhead.reset();
    m_pReadAheadGate.reset();
}

// The blocks read ahead when this step asks for them (same connection,
// registration, work, position and block size, and no more than it wants);
// blocks read ahead for anything else are dropped.
std::unique_ptr<CBlockBatch> CFileReadThread::TakeReadAhead(const CFileReadThreadReqRead& req,
                                                            const BlockCursor& cursor)
{
    std::unique_ptr<CBlockBatch> pBatch = std::move(m_pReadAhead);
    std::shared_ptr<CWorkGate> pGate = std::move(m_pReadAheadGate);
    if (pBatch != nullptr && m_nReadAheadConnectId == req.m_nNowConnectId && pGate == req.m_pGate &&
        m_nReadAheadWorkKey == WorkKeyOf(req) && pBatch->Pos() == cursor.lPos &&
        pBatch->BlockSize() == req.m_nGetSize && pBatch->Blocks() <= req.m_nGetNum - cursor.nSent) {
        return pBatch;
    }
    return nullptr;
}

// Sends the blocks read in order, each once its MD5 is there (this thread
// runs the MD5s no pool thread has taken yet); false when the request ends
// here (the end of the file at its first block, or the work deleted).
bool CFileReadThread::SendBlocks(const CFileReadThreadReqRead& req, BlockCursor& cursor, CBlockBatch& batch)
{
    for (int i = 0; i < batch.Blocks(); ++i) {
        const char* pszMd5 = batch.Md5Of(i);
        const uint32_t nLen = batch.LengthOf(i);
        if (nLen == 0) {
            if (cursor.nSent == 0) {
                tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                              "CFileReadThread::ReqFileAgentGet(src file is empty, work id: %u, dst work id: %u, "
                              "begin pos: %llu, file size: %llu, need read size: %d, get num: %d, connect id: %u)",
                              req.m_nSrcWorkId, req.m_nDstWorkId, static_cast<unsigned long long>(cursor.lPos),
                              static_cast<unsigned long long>(cursor.lFileSize), req.m_nGetSize, req.m_nGetNum,
                              req.m_nNowConnectId);
                SendFileAgentGetFailed(0, req, cursor.nAccessBit);
            }
            return false;
        }
        if (!SendFileAgentGetOk(req, cursor.lPos, cursor.lFileSize, cursor.nAccessBit, batch.BufferOf(i), nLen,
                                pszMd5)) {
            return false;
        }
        ++cursor.nSent;
        cursor.lPos += nLen;
    }
    return true;
}

bool CFileReadThread::SendFileAgentGetOk(const CFileReadThreadReqRead& req, uint64_t lPos, uint64_t lFileSize,
                                         uint32_t nFileAccessBit, const std::shared_ptr<char>& pBuf, uint32_t nLen,
                                         const char* pszMd5)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CFileReadThread::SendFileAgentGetOk(work id: %u, size: %u, append: %d)",
                  req.m_nSrcWorkId, nLen, m_nNowAppend);
    RspWorkFileAgentGet& rsp = m_rspBlock;
    rsp.ret = 0;
    rsp.dstWorkId = static_cast<int>(req.m_nDstWorkId);
    rsp.srcWorkId = static_cast<int>(req.m_nSrcWorkId);
    rsp.srcFileAccessBit = static_cast<int>(nFileAccessBit);
    rsp.content.SetView(pBuf.get(), nLen);
    rsp.md5.ReSet(pszMd5 != nullptr ? pszMd5 : "");
    rsp.beginPosHigh = static_cast<int>(static_cast<uint32_t>(lPos >> 32));
    rsp.beginPosLow = static_cast<int>(static_cast<uint32_t>(lPos));
    rsp.totalSizeHigh = static_cast<int>(static_cast<uint32_t>(lFileSize >> 32));
    rsp.totalSizeLow = static_cast<int>(static_cast<uint32_t>(lFileSize));
    std::unique_ptr<tovr_lib::CGatherPacket> pPacket = m_encoder.EncodeSharing(rsp, m_nNowAppend, rsp.content, pBuf);
    rsp.content.Clear();
    if (pPacket == nullptr) {
        return true;  // the encoder logged it; the request goes on
    }
    return req.m_pGate->Pass([&] {
        g_lWorkTransmitSize += nLen;
        m_peerSender.SendGatherToPeer(m_nNowConnectId, std::move(pPacket));
    });
}

// A block size no request may ask for, or no memory for the blocks: 334.
void CFileReadThread::RefuseReadBuffer(const CFileReadThreadReqRead& req)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileReadThread::ReqFileAgentGet(malloc read buf is error, work id: %u, dst work id: %u, buf size: "
                  "%d, get num: %d)",
                  req.m_nSrcWorkId, req.m_nDstWorkId, req.m_nGetSize, req.m_nGetNum);
    SendFileAgentGetFailed(RET_NO_READ_BUFFER, req, 0);
}

void CFileReadThread::SendFileAgentGetFailed(int nRet, const CFileReadThreadReqRead& req, uint32_t nFileAccessBit)
{
    tovr_lib::Log(nRet != 0 ? tovr_lib::LOG_LEVEL_WARNING : tovr_lib::LOG_LEVEL_DEBUG,
                  "CFileReadThread::SendFileAgentGetFailed(ret: %d, work id: %u, append: %d)", nRet, req.m_nSrcWorkId,
                  m_nNowAppend);
    RspWorkFileAgentGet rsp;
    rsp.ret = nRet;
    rsp.dstWorkId = static_cast<int>(req.m_nDstWorkId);
    rsp.srcWorkId = static_cast<int>(req.m_nSrcWorkId);
    rsp.srcFileAccessBit = static_cast<int>(nFileAccessBit);
    SendToPeer(req, rsp);
}

void CFileReadThread::SendToPeer(const CFileReadThreadReqRead& req, RspWorkFileAgentGet& rsp)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    uint32_t nLen = 0;
    const char* pData = m_encoder.Encode(nLen, rsp, m_nNowAppend);
    if (pData != nullptr) {
        req.m_pGate->Pass([&] { m_peerSender.SendToPeer(m_nNowConnectId, pData, nLen); });
    }
}
