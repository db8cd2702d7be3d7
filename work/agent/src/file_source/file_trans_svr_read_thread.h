// CFileReadThread: serves the block requests of the peer connections that
// the source manager gave it. For each ReqWorkFileAgentGet it opens the file
// registered for the work, checks that it is still the registered file,
// reads up to getNum blocks of getSize bytes from the requested position and
// answers every block with its own RspWorkFileAgentGet (position, file size,
// block MD5, and the permission bits for a request from position 0).
//
// Requests of one connection always go to the same thread, so they are served
// in order.
//
// Thread ownership: everything below belongs to the read thread (Run), except
// AddReq, which the manager thread calls (the queue locks itself), and Stop,
// which wakes the thread through the queue's event. The thread sleeps until a
// job comes, or after jobs until its buffers are due for release.
#ifndef QUV_FILE_TRANS_SVR_READ_THREAD_H
#define QUV_FILE_TRANS_SVR_READ_THREAD_H

#include <atomic>
#include <cstdint>
#include <string>

#include "data_buffer_stl_deque.h"
#include "file_trans_svr_peer_sender.h"
#include "file_trans_svr_work.h"
#include "packet_encoder.h"
#include "thread.h"

class CFileReadThread;

// Shared by the read threads and the source manager (reload, dump).
extern std::atomic<bool> g_bEnableMd5Calc;
extern std::atomic<uint64_t> g_lWorkTransmitSize;

// A job for a read thread, run and deleted by it.
class CFileReadThreadReqBase {
public:
    virtual ~CFileReadThreadReqBase() = default;
    virtual void DoReq(CFileReadThread* pReadThread) = 0;
};

// One ReqWorkFileAgentGet. The manager fills the path and identity from the
// work, never from the peer's srcFile.
class CFileReadThreadReqRead : public CFileReadThreadReqBase {
public:
    void DoReq(CFileReadThread* pReadThread) override;

    uint32_t m_nSrcWorkId = 0;
    uint32_t m_nDstWorkId = 0;
    std::string m_strSrcFile;
    FileIdentity m_identity;
    uint32_t m_nBeginPosHigh = 0;  // bit 31: pre-get
    uint32_t m_nBeginPosLow = 0;
    int32_t m_nGetSize = 0;  // 0: keep-alive
    int32_t m_nGetNum = 0;
    int32_t m_nNowAppend = 0;
    uint32_t m_nNowConnectId = 0;
};

class CFileReadThread : public tovr_lib::CThread {
public:
    static const uint32_t THREAD_STACK_SIZE = 1048576;

    explicit CFileReadThread(CPeerSender& peerSender);
    ~CFileReadThread() override;

    // Manager thread: queues a job; the read thread deletes it after running it.
    void AddReq(CFileReadThreadReqBase* pReq);
    int Stop() override;
    // Read thread: serves one block request.
    void ReqFileAgentGet(const CFileReadThreadReqRead& req);

protected:
    void Run() override;

private:
    // One block request, split along its steps (read thread).
    int OpenRegisteredFile(const CFileReadThreadReqRead& req, int& fd, struct stat& st);
    bool StillTheRegisteredFile(const CFileReadThreadReqRead& req, int fd);
    bool EnsureReadBuffer(int32_t nSize);
    void SendBlocks(const CFileReadThreadReqRead& req, int fd, uint64_t lPos, uint64_t lFileSize, uint32_t nAccessBit);
    bool WaitForPeerRoom(uint32_t nConnectId);
    // Reports whether the connection still has room.
    bool SendFileAgentGetOk(const CFileReadThreadReqRead& req, uint64_t lPos, uint64_t lFileSize,
                            uint32_t nFileAccessBit);
    void SendFileAgentGetFailed(int nRet, const CFileReadThreadReqRead& req, uint32_t nFileAccessBit);
    bool SendToPeer(RspWorkFileAgentGet& rsp);
    void ReleaseIdleBuffers();

    CPeerSender& m_peerSender;
    CPacketEncoder m_encoder;
    // The block reply, whose content is the read buffer (m_nBlockCapacity bytes).
    RspWorkFileAgentGet m_rspBlock;
    uint32_t m_nBlockCapacity;
    tovr_lib::CDataBufferSTLDeque m_deqReq;
    int32_t m_nNowAppend;
    uint32_t m_nNowConnectId;
};

#endif
