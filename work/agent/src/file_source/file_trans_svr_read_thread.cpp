// CFileReadThread: the block requests of the destination agents.
#include "file_trans_svr_read_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "agent_clock.h"
#include "file_trans_work_codes.h"
#include "log.h"
#include "md5.h"

using namespace file_work;

std::atomic<bool> g_bEnableMd5Calc(true);
std::atomic<uint64_t> g_lWorkTransmitSize(0);

namespace {
// Buffers a thread used are released after this long without a job.
const int IDLE_RELEASE_SECOND = 30;
const uint32_t ENCODE_BUF_INITIAL_SIZE = 10;
const uint32_t ENCODE_BUF_MIN_GROW_SIZE = 0x80400;
// Jobs taken between two rounds, so that queued requests never wait long
// behind a burst of new ones.
const int JOBS_PER_ROUND = 64;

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

void CFileReadThreadReqRead::DoReq(CFileReadThread* pReadThread)
{
    if (pReadThread != nullptr) {
        pReadThread->QueueBlockRequest(*this);
    }
}

void CFileReadThreadReqForget::DoReq(CFileReadThread* pReadThread)
{
    if (pReadThread != nullptr) {
        pReadThread->ForgetConnect(m_nConnectId);
    }
}

CFileReadThread::CFileReadThread(CPeerSender& peerSender)
    : tovr_lib::CThread(THREAD_STACK_SIZE),
      m_peerSender(peerSender),
      m_encoder("CFileReadThread", ENCODE_BUF_INITIAL_SIZE, ENCODE_BUF_MIN_GROW_SIZE),
      m_nBlockCapacity(0),
      m_deqReq(true, 0),
      m_nNowAppend(0),
      m_nNowConnectId(0)
{}

CFileReadThread::~CFileReadThread()
{
    Stop();
    uint32_t nSize = 0;
    while (char* pData = m_deqReq.GetFrontAndPop(nSize, 0)) {
        CFileReadThreadReqBase* pReq = nullptr;
        assert(nSize == sizeof(pReq));
        memcpy(&pReq, pData, sizeof(pReq));
        delete pReq;
        tovr_lib::CDataBufferSTLDeque::FreePopData(pData);
    }
}

void CFileReadThread::AddReq(CFileReadThreadReqBase* pReq)
{
    m_deqReq.Push(reinterpret_cast<const char*>(&pReq), sizeof(pReq), tovr_lib::TOVR_DATA_NORMAL_PRI);
}

int CFileReadThread::Stop()
{
    m_nContinueRun = 0;
    m_deqReq.SetEvent();  // an empty queue's get returns at once
    return tovr_lib::CThread::Stop();
}

// Takes jobs and serves rounds; sleeps while nothing can be served.
void CFileReadThread::Run()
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
}

// Waits up to nWaitMs for the first job, then takes those already queued, a
// round's worth at most. Whether a job ran.
bool CFileReadThread::TakeJobs(uint32_t nWaitMs)
{
    bool bRan = false;
    for (int i = 0; i < JOBS_PER_ROUND && m_nContinueRun; ++i) {
        uint32_t nSize = 0;
        char* pData = m_deqReq.GetFrontAndPop(nSize, i == 0 ? nWaitMs : 0);
        if (pData == nullptr) {
            break;
        }
        CFileReadThreadReqBase* pReq = nullptr;
        assert(nSize == sizeof(pReq));
        memcpy(&pReq, pData, sizeof(pReq));
        tovr_lib::CDataBufferSTLDeque::FreePopData(pData);
        pReq->DoReq(this);
        delete pReq;
        bRan = true;
    }
    return bRan;
}

void CFileReadThread::QueueBlockRequest(const CFileReadThreadReqRead& req)
{
    PeerQueue& peer = m_mapPeer[req.m_nNowConnectId];
    peer.deqReq.push_back(req);
    peer.bNewRequests = true;
}

void CFileReadThread::ForgetConnect(uint32_t nConnectId)
{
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

bool CFileReadThread::ServeRound(int64_t& nWaitMs)
{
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
        bServed = true;
        nWaitMs = 0;
        if (!ServeStep(peer.deqReq.front(), peer.cursor)) {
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
    for (const CFileReadThreadReqRead& req : peer.deqReq) {
        m_peerSender.RequestDone(nConnectId, req.m_nPacketSize);
    }
    peer.deqReq.clear();
}

// Walks the queue from its newest request back: a request of a work with a
// full request behind it goes. The newest request always stays.
void CFileReadThread::DropSuperseded(uint32_t nConnectId, PeerQueue& peer)
{
    peer.bNewRequests = false;
    std::set<uint64_t> setRenewed;  // works with a full request further back
    std::deque<CFileReadThreadReqRead> deqKept;
    for (auto it = peer.deqReq.rbegin(); it != peer.deqReq.rend(); ++it) {
        const uint64_t nKey = WorkKeyOf(*it);
        if (setRenewed.count(nKey) != 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                          "CFileReadThread::DropSuperseded(a newer request of the work replaces this one, work id: %u, "
                          "dst work id: %u, begin pos: %llu, connect id: %u)",
                          it->m_nSrcWorkId, it->m_nDstWorkId, static_cast<unsigned long long>(BeginPosOf(*it)),
                          nConnectId);
            m_peerSender.RequestDone(nConnectId, it->m_nPacketSize);
            if (std::next(it) == peer.deqReq.rend()) {
                peer.cursor = BlockCursor();  // the request under way goes
            }
            continue;
        }
        if (IsFullRequest(*it)) {
            setRenewed.insert(nKey);
        }
        deqKept.push_front(*it);
    }
    peer.deqReq.swap(deqKept);
    assert(!peer.deqReq.empty());
}

void CFileReadThread::ReleaseIdleBuffers()
{
    m_encoder.Reset();
    m_rspBlock.content.ReSet("", 0);
    m_nBlockCapacity = 0;
}

bool CFileReadThread::ServeStep(const CFileReadThreadReqRead& req, BlockCursor& cursor)
{
    m_nNowAppend = req.m_nNowAppend;
    m_nNowConnectId = req.m_nNowConnectId;
    if (!cursor.bStarted && !StartRequest(req, cursor)) {
        return true;
    }
    return SendNextBlock(req, cursor);
}

// The checks before the first block; false when they end the request
// (a keep-alive, a failure answered, a pre-get beyond the end).
bool CFileReadThread::StartRequest(const CFileReadThreadReqRead& req, BlockCursor& cursor)
{
    if (req.m_nGetSize == 0) {
        tovr_lib::Log(
            tovr_lib::LOG_LEVEL_DEBUG,
            "CFileReadThread::ReqFileAgentGet(file transit heartbeat, work id: %u, dst work id: %u, file: %s)",
            req.m_nSrcWorkId, req.m_nDstWorkId, req.m_strSrcFile.c_str());
        return false;
    }
    if (req.m_strSrcFile.empty()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::ReqFileAgentGet(src file is empty, work id: %u, dst work id: %u)",
                      req.m_nSrcWorkId, req.m_nDstWorkId);
        SendFileAgentGetFailed(RET_SRC_READ_FAILED, req, 0);
        return false;
    }
    int fd = -1;
    struct stat st;
    int nRet = OpenRegisteredFile(req, fd, st);
    if (nRet != 0) {
        SendFileAgentGetFailed(nRet, req, 0);
        return false;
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
            return false;
        }
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::ReqFileAgentGet(begin pos is error, work id: %u, dst work id: %u, begin pos: "
                      "%llu, file size: %llu)",
                      req.m_nSrcWorkId, req.m_nDstWorkId, static_cast<unsigned long long>(lPos),
                      static_cast<unsigned long long>(lFileSize));
        SendFileAgentGetFailed(RET_BEGIN_POS_BEYOND_END, req, 0);
        return false;
    }
    if (!EnsureReadBuffer(req.m_nGetSize) || req.m_nGetNum > file_work::MAX_GET_NUM) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::ReqFileAgentGet(malloc read buf is error, work id: %u, dst work id: %u, buf "
                      "size: %d, get num: %d)",
                      req.m_nSrcWorkId, req.m_nDstWorkId, req.m_nGetSize, req.m_nGetNum);
        SendFileAgentGetFailed(RET_NO_READ_BUFFER, req, 0);
        return false;
    }
    cursor.bStarted = true;
    cursor.lPos = lPos;
    cursor.lFileSize = lFileSize;
    cursor.nAccessBit = lPos == 0 ? (st.st_mode & 0777) : 0;
    return true;
}

// Opens the path without following a final link and checks that it still
// names the file registered for the work: a replaced, truncated or rewritten
// file would splice two files into one download. 0 or 314.
int CFileReadThread::OpenRegisteredFile(const CFileReadThreadReqRead& req, int& fd, struct stat& st)
{
    fd = open(req.m_strSrcFile.c_str(), O_RDONLY | O_NOFOLLOW | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::ReqFileAgentGet(open src file is error, work id: %u, dst work id: %u, errno: "
                      "%d)",
                      req.m_nSrcWorkId, req.m_nDstWorkId, errno);
        return RET_SRC_READ_FAILED;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !StillTheRegisteredFile(req, fd)) {
        close(fd);
        fd = -1;
        return RET_SRC_READ_FAILED;
    }
    return 0;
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

// Blocks are read straight into the reply's content, so a block costs no
// allocation and no copy before its encoding while the block size stays.
// False for a size no request may ask for, or when memory is short.
bool CFileReadThread::EnsureReadBuffer(int32_t nSize)
{
    if (nSize < 0 || nSize > file_work::MAX_GET_SIZE) {
        return false;
    }
    if (m_nBlockCapacity == static_cast<uint32_t>(nSize)) {
        return true;
    }
    std::unique_ptr<char[]> pFill(new (std::nothrow) char[static_cast<size_t>(nSize) + 1]);
    if (pFill == nullptr) {
        return false;
    }
    m_rspBlock.content.ReSet(pFill.get(), static_cast<size_t>(nSize));
    m_nBlockCapacity = static_cast<uint32_t>(nSize);
    return true;
}

// One block at the cursor; true when the request is done. The file is
// opened and checked for every block, so no descriptor is held while a
// connection waits for room, and a file changed meanwhile is not served on.
bool CFileReadThread::SendNextBlock(const CFileReadThreadReqRead& req, BlockCursor& cursor)
{
    if (cursor.nSent >= req.m_nGetNum) {
        return true;
    }
    if (!EnsureReadBuffer(req.m_nGetSize)) {
        SendFileAgentGetFailed(RET_NO_READ_BUFFER, req, 0);
        return true;
    }
    int fd = -1;
    struct stat st;
    const int nRet = OpenRegisteredFile(req, fd, st);
    if (nRet != 0) {
        SendFileAgentGetFailed(nRet, req, 0);
        return true;
    }
    const ssize_t n = pread(fd, static_cast<char*>(m_rspBlock.content), static_cast<size_t>(req.m_nGetSize),
                            static_cast<off_t>(cursor.lPos));
    const int nErrno = errno;
    // A file rewritten in place while it was read would splice old and new.
    const bool bUnchanged = n < 0 || StillTheRegisteredFile(req, fd);
    close(fd);
    if (!bUnchanged) {
        SendFileAgentGetFailed(RET_SRC_READ_FAILED, req, 0);
        return true;
    }
    if (n < 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::ReqFileAgentGet(read src file is error, work id: %u, dst work id: %u, "
                      "errno: %d, begin pos: %llu, read size: %d, get num: %d)",
                      req.m_nSrcWorkId, req.m_nDstWorkId, nErrno, static_cast<unsigned long long>(cursor.lPos),
                      req.m_nGetSize, req.m_nGetNum);
        SendFileAgentGetFailed(RET_SRC_READ_FAILED, req, 0);
        return true;
    }
    if (n == 0) {
        if (cursor.nSent == 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                          "CFileReadThread::ReqFileAgentGet(src file is empty, work id: %u, dst work id: %u, "
                          "begin pos: %llu, file size: %llu, need read size: %d, get num: %d, connect id: %u)",
                          req.m_nSrcWorkId, req.m_nDstWorkId, static_cast<unsigned long long>(cursor.lPos),
                          static_cast<unsigned long long>(cursor.lFileSize), req.m_nGetSize, req.m_nGetNum,
                          req.m_nNowConnectId);
            SendFileAgentGetFailed(0, req, cursor.nAccessBit);
        }
        return true;
    }
    if (n != req.m_nGetSize) {
        // The last, short block: the content takes its length.
        m_rspBlock.content.ReSet(static_cast<const char*>(m_rspBlock.content), static_cast<size_t>(n));
        m_nBlockCapacity = static_cast<uint32_t>(n);
    }
    SendFileAgentGetOk(req, cursor.lPos, cursor.lFileSize, cursor.nAccessBit);
    ++cursor.nSent;
    cursor.lPos += static_cast<uint64_t>(n);
    const bool bDone = n != req.m_nGetSize || cursor.nSent >= req.m_nGetNum;
    if (bDone) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                      "CFileReadThread::ReqFileAgentGet(request done, work id: %u, dst work id: %u, blocks: %d, end "
                      "pos: %llu, connect id: %u)",
                      req.m_nSrcWorkId, req.m_nDstWorkId, cursor.nSent, static_cast<unsigned long long>(cursor.lPos),
                      req.m_nNowConnectId);
    }
    return bDone;
}

void CFileReadThread::SendFileAgentGetOk(const CFileReadThreadReqRead& req, uint64_t lPos, uint64_t lFileSize,
                                         uint32_t nFileAccessBit)
{
    RspWorkFileAgentGet& rsp = m_rspBlock;
    const uint32_t nBufSize = static_cast<uint32_t>(rsp.content.Len());
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CFileReadThread::SendFileAgentGetOk(work id: %u, size: %u, append: %d)",
                  req.m_nSrcWorkId, nBufSize, m_nNowAppend);
    g_lWorkTransmitSize += nBufSize;
    rsp.ret = 0;
    rsp.dstWorkId = static_cast<int>(req.m_nDstWorkId);
    rsp.srcWorkId = static_cast<int>(req.m_nSrcWorkId);
    rsp.srcFileAccessBit = static_cast<int>(nFileAccessBit);
    if (g_bEnableMd5Calc) {
        tovr_lib::MD5 md5;
        md5.update(static_cast<const char*>(rsp.content), nBufSize);
        rsp.md5.ReSet(md5.finalize().hexdigest().c_str());
    } else {
        rsp.md5.ReSet("", 0);
    }
    rsp.beginPosHigh = static_cast<int>(static_cast<uint32_t>(lPos >> 32));
    rsp.beginPosLow = static_cast<int>(static_cast<uint32_t>(lPos));
    rsp.totalSizeHigh = static_cast<int>(static_cast<uint32_t>(lFileSize >> 32));
    rsp.totalSizeLow = static_cast<int>(static_cast<uint32_t>(lFileSize));
    SendToPeer(rsp);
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
    SendToPeer(rsp);
}

void CFileReadThread::SendToPeer(RspWorkFileAgentGet& rsp)
{
    uint32_t nLen = 0;
    const char* pData = m_encoder.Encode(nLen, rsp, m_nNowAppend);
    if (pData != nullptr) {
        m_peerSender.SendToPeer(m_nNowConnectId, pData, nLen);
    }
}
