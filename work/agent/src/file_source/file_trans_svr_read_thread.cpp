// CFileReadThread: the block requests of the destination agents.
#include "file_trans_svr_read_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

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
const uint32_t PEER_ROOM_WAIT_MS = 50;
// A destination that reads nothing for this long loses the rest of its
// request; it asks again when it reads again.
const uint64_t PEER_ROOM_MAX_WAIT_MS = 30000;

uint64_t BeginPosOf(const CFileReadThreadReqRead& req)
{
    return (static_cast<uint64_t>(req.m_nBeginPosHigh & ~PRE_GET_BIT) << 32) | req.m_nBeginPosLow;
}
}  // namespace

void CFileReadThreadReqRead::DoReq(CFileReadThread* pReadThread)
{
    if (pReadThread != nullptr) {
        pReadThread->ReqFileAgentGet(*this);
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

// Sleeps until a job comes; after jobs, until its buffers are due for release.
void CFileReadThread::Run()
{
    CPeriodicTimer idleRelease(AgentNow());
    bool bBuffersInUse = false;  // a job ran since the last release
    while (m_nContinueRun) {
        const int64_t nWaitMs = bBuffersInUse
                                    ? idleRelease.MilliSecondsLeft(AgentClock().NowMilliSecond(), IDLE_RELEASE_SECOND)
                                    : SLEEP_MAX_MILLISECOND;
        uint32_t nSize = 0;
        char* pData = m_deqReq.GetFrontAndPop(nSize, static_cast<uint32_t>(nWaitMs));
        if (pData != nullptr) {
            CFileReadThreadReqBase* pReq = nullptr;
            assert(nSize == sizeof(pReq));
            memcpy(&pReq, pData, sizeof(pReq));
            tovr_lib::CDataBufferSTLDeque::FreePopData(pData);
            pReq->DoReq(this);
            delete pReq;
            idleRelease.Reset(AgentNow());
            bBuffersInUse = true;
            continue;
        }
        if (bBuffersInUse && idleRelease.Due(AgentNow(), IDLE_RELEASE_SECOND)) {
            bBuffersInUse = false;
            ReleaseIdleBuffers();
        }
    }
}

void CFileReadThread::ReleaseIdleBuffers()
{
    m_encoder.Reset();
    m_rspBlock.content.ReSet("", 0);
    m_nBlockCapacity = 0;
}

void CFileReadThread::ReqFileAgentGet(const CFileReadThreadReqRead& req)
{
    m_nNowAppend = req.m_nNowAppend;
    m_nNowConnectId = req.m_nNowConnectId;
    if (req.m_nGetSize == 0) {
        tovr_lib::Log(
            tovr_lib::LOG_LEVEL_DEBUG,
            "CFileReadThread::ReqFileAgentGet(file transit heartbeat, work id: %u, dst work id: %u, file: %s)",
            req.m_nSrcWorkId, req.m_nDstWorkId, req.m_strSrcFile.c_str());
        return;
    }
    if (req.m_strSrcFile.empty()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::ReqFileAgentGet(src file is empty, work id: %u, dst work id: %u)",
                      req.m_nSrcWorkId, req.m_nDstWorkId);
        SendFileAgentGetFailed(RET_SRC_READ_FAILED, req, 0);
        return;
    }
    int fd = -1;
    struct stat st;
    int nRet = OpenRegisteredFile(req, fd, st);
    if (nRet != 0) {
        SendFileAgentGetFailed(nRet, req, 0);
        return;
    }
    const bool bPreGet = (req.m_nBeginPosHigh & PRE_GET_BIT) != 0;
    const uint64_t lPos = BeginPosOf(req);
    const uint64_t lFileSize = static_cast<uint64_t>(st.st_size);
    if (lPos > lFileSize) {
        close(fd);
        if (bPreGet) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CFileReadThread::ReqFileAgentGet(pre get, over file size, work id: %u, dst work id: %u, "
                          "begin pos: %llu, file size: %llu, file: %s)",
                          req.m_nSrcWorkId, req.m_nDstWorkId, static_cast<unsigned long long>(lPos),
                          static_cast<unsigned long long>(lFileSize), req.m_strSrcFile.c_str());
            return;
        }
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::ReqFileAgentGet(begin pos is error, work id: %u, dst work id: %u, begin pos: "
                      "%llu, file size: %llu)",
                      req.m_nSrcWorkId, req.m_nDstWorkId, static_cast<unsigned long long>(lPos),
                      static_cast<unsigned long long>(lFileSize));
        SendFileAgentGetFailed(RET_BEGIN_POS_BEYOND_END, req, 0);
        return;
    }
    if (!EnsureReadBuffer(req.m_nGetSize) || req.m_nGetNum > file_work::MAX_GET_NUM) {
        close(fd);
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileReadThread::ReqFileAgentGet(malloc read buf is error, work id: %u, dst work id: %u, buf "
                      "size: %d, get num: %d)",
                      req.m_nSrcWorkId, req.m_nDstWorkId, req.m_nGetSize, req.m_nGetNum);
        SendFileAgentGetFailed(RET_NO_READ_BUFFER, req, 0);
        return;
    }
    const uint32_t nAccessBit = lPos == 0 ? (st.st_mode & 0777) : 0;
    SendBlocks(req, fd, lPos, lFileSize, nAccessBit);
    close(fd);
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

void CFileReadThread::SendBlocks(const CFileReadThreadReqRead& req, int fd, uint64_t lPos, uint64_t lFileSize,
                                 uint32_t nAccessBit)
{
    const uint64_t lBeginPos = lPos;
    int nSent = 0;
    bool bPeerFull = false;
    for (int32_t i = 0; i < req.m_nGetNum; ++i) {
        if (bPeerFull && !WaitForPeerRoom(req.m_nNowConnectId)) {
            break;
        }
        ssize_t n = pread(fd, static_cast<char*>(m_rspBlock.content), static_cast<size_t>(req.m_nGetSize),
                          static_cast<off_t>(lPos));
        if (n < 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CFileReadThread::ReqFileAgentGet(read src file is error, work id: %u, dst work id: %u, "
                          "errno: %d, begin pos: %llu, read size: %d, get num: %d)",
                          req.m_nSrcWorkId, req.m_nDstWorkId, errno, static_cast<unsigned long long>(lPos),
                          req.m_nGetSize, req.m_nGetNum);
            SendFileAgentGetFailed(RET_SRC_READ_FAILED, req, 0);
            return;
        }
        if (!StillTheRegisteredFile(req, fd)) {
            SendFileAgentGetFailed(RET_SRC_READ_FAILED, req, 0);
            return;
        }
        if (n == 0) {
            if (i == 0) {
                tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                              "CFileReadThread::ReqFileAgentGet(src file is empty, work id: %u, dst work id: %u, "
                              "begin pos: %llu, file size: %llu, need read size: %d, get num: %d, connect id: %u)",
                              req.m_nSrcWorkId, req.m_nDstWorkId, static_cast<unsigned long long>(lPos),
                              static_cast<unsigned long long>(lFileSize), req.m_nGetSize, req.m_nGetNum,
                              req.m_nNowConnectId);
                SendFileAgentGetFailed(0, req, nAccessBit);
            }
            break;
        }
        if (n != req.m_nGetSize) {
            // The last, short block: the content takes its length.
            m_rspBlock.content.ReSet(static_cast<const char*>(m_rspBlock.content), static_cast<size_t>(n));
            m_nBlockCapacity = static_cast<uint32_t>(n);
        }
        bPeerFull = !SendFileAgentGetOk(req, lPos, lFileSize, nAccessBit);
        ++nSent;
        lPos += static_cast<uint64_t>(n);
        if (n != req.m_nGetSize) {
            break;
        }
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CFileReadThread::ReqFileAgentGet(request done, work id: %u, dst work id: %u, begin pos: %llu, "
                  "blocks: %d, end pos: %llu, connect id: %u)",
                  req.m_nSrcWorkId, req.m_nDstWorkId, static_cast<unsigned long long>(lBeginPos), nSent,
                  static_cast<unsigned long long>(lPos), req.m_nNowConnectId);
}

// Stops reading ahead while the destination does not read. False when the
// thread stops or the destination stayed full too long.
bool CFileReadThread::WaitForPeerRoom(uint32_t nConnectId)
{
    for (uint64_t nWaited = 0; m_nContinueRun; nWaited += PEER_ROOM_WAIT_MS) {
        if (m_peerSender.WaitPeerRoom(nConnectId, PEER_ROOM_WAIT_MS)) {
            return true;
        }
        if (nWaited >= PEER_ROOM_MAX_WAIT_MS) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CFileReadThread::WaitForPeerRoom(the peer reads nothing, we drop the rest of its request, "
                          "connect id: %u)",
                          nConnectId);
            return false;
        }
    }
    return false;
}

bool CFileReadThread::SendFileAgentGetOk(const CFileReadThreadReqRead& req, uint64_t lPos, uint64_t lFileSize,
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
    return SendToPeer(rsp);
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

// True while the connection has room for more.
bool CFileReadThread::SendToPeer(RspWorkFileAgentGet& rsp)
{
    uint32_t nLen = 0;
    const char* pData = m_encoder.Encode(nLen, rsp, m_nNowAppend);
    if (pData == nullptr) {
        return true;
    }
    return m_peerSender.SendToPeer(m_nNowConnectId, pData, nLen);
}
