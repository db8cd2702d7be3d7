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
// A thread serves many connections in turn, one block of each per round, and
// only those that can take more: a destination that does not read pauses
// its own requests, never those of the others. While all destinations
// together hold the window budget unsent, every connection waits, without
// a give-up time. One that stays without room
// for PEER_ROOM_MAX_WAIT_MS loses its requests:
//
//   jobs ─► per-connection queues ─round─► has room? ─yes─► one step of its first request
//                                                     └no──► waits; 30 s without room: dropped
//
// A full request (neither a pre-get nor a keep-alive) replaces the requests
// of the same work that came before it on the connection: the destination
// asks anew from where it stands (a re-get), and the rest of its old window
// must not make the new one wait. They are dropped when the connection is
// next served, so that a peer without room keeps its requests counted.
//
// Every reply of a request goes out through the gate of its work's
// registration (CWorkGate): once a delete has shut it, nothing more of the
// work reaches a peer, whatever this thread was in the middle of, and a step
// that finds it shut ends its request unanswered. The thread then drops the
// deleted work's requests on every connection (ForgetWork), so that they
// stop counting against their peers.
//
// Every request is reported done (CPeerSender::RequestDone) once it is
// served or dropped, so that the listener reads its connection on.
//
// A request whose file is under another process's lease being broken waits
// apart, with the requests of its connection behind it (their order holds),
// and is tried again at its time (CLeaseRetry), until its file opens or it
// is dropped; it holds no blocks meanwhile, and the thread serves the other
// connections.
//
// A step of a request reads a few consecutive blocks (CBlockBatch), whose
// MD5s run on the digest pool at once (this thread hashing too), and sends
// them in order, from where they were read: one transfer is hashed on
// several cores. While a thread serves one connection only, it reads and
// hashes the batch after the one it sends (the rest of the request, or the
// start of the destination's next request, already on its way), so the next
// step finds its blocks ready instead of waiting for their MD5s.
//
// Thread ownership: everything below belongs to the read thread (its loop),
// except AddReq, which the manager thread calls (the queue locks itself),
// and a stop and Wake, which wake the thread through the queue's event; a
// stop may leave it in a call of a hung file system (CFileSvrWorkerThread).
// The jobs' entry points and the loop's steps check the calling thread at
// their top (TOVR_ASSERT_OWNER_THREAD, every build). The thread sleeps until
// a job comes or a connection may have room again (Wake), until a waiting
// connection's give-up time, or after jobs until its buffers are due for
// release.
#ifndef QUV_FILE_TRANS_SVR_READ_THREAD_H
#define QUV_FILE_TRANS_SVR_READ_THREAD_H

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "block_digest_pool.h"
#include "file_trans_svr_block_batch.h"
#include "file_trans_svr_lease_retry.h"
#include "file_trans_svr_peer_sender.h"
#include "file_trans_svr_served_file.h"
#include "file_trans_svr_work.h"
#include "file_trans_svr_work_gate.h"
#include "file_trans_svr_worker_thread.h"
#include "owned_pointer_queue.h"
#include "packet_encoder.h"

class CFileReadThread;

// Shared by the read threads and the source manager (reload, dump).
extern std::atomic<bool> g_bEnableMd5Calc;
extern std::atomic<uint64_t> g_lWorkTransmitSize;

// A job for a read thread, run and deleted by it.
class CFileReadThreadReqBase {
public:
    virtual ~CFileReadThreadReqBase() = default;
    virtual void DoReq(CFileReadThread& readThread) = 0;
};

// One ReqWorkFileAgentGet. The manager fills the path, identity and gate
// from the work, never from the peer's srcFile. Run as a job it joins the
// queue of its connection.
class CFileReadThreadReqRead : public CFileReadThreadReqBase {
public:
    void DoReq(CFileReadThread& readThread) override;

    uint32_t m_nSrcWorkId = 0;
    uint32_t m_nDstWorkId = 0;
    std::string m_strSrcFile;
    FileIdentity m_identity;
    std::shared_ptr<CWorkGate> m_pGate;  // of the registration asked for
    uint32_t m_nBeginPosHigh = 0;        // bit 31: pre-get
    uint32_t m_nBeginPosLow = 0;
    int32_t m_nGetSize = 0;  // 0: keep-alive
    int32_t m_nGetNum = 0;
    int32_t m_nNowAppend = 0;
    uint32_t m_nNowConnectId = 0;
    uint32_t m_nPacketSize = 0;  // bytes of the peer's packet, reported done with it
};

// The connection has gone: its requests are dropped.
class CFileReadThreadReqForget : public CFileReadThreadReqBase {
public:
    explicit CFileReadThreadReqForget(uint32_t nConnectId) : m_nConnectId(nConnectId) {}
    void DoReq(CFileReadThread& readThread) override;

    uint32_t m_nConnectId;
};

// A work is deleted (its gate shut): the requests of deleted works are
// dropped from every connection.
class CFileReadThreadReqForgetWork : public CFileReadThreadReqBase {
public:
    explicit CFileReadThreadReqForgetWork(uint32_t nWorkId) : m_nWorkId(nWorkId) {}
    void DoReq(CFileReadThread& readThread) override;

    uint32_t m_nWorkId;  // the one deleted, for the log
};

class CFileReadThread : public CFileSvrWorkerThread {
public:
    static const uint32_t THREAD_STACK_SIZE = 1048576;
    // A destination that takes nothing for this long loses its requests; it
    // asks again when it reads again.
    static const int64_t PEER_ROOM_MAX_WAIT_MS = 30000;

    // Consecutive blocks of a request read, hashed and sent in one step:
    // CBlockBatch::MAX_BLOCKS, of at most this many bytes together.
    static const uint32_t BATCH_BYTES = 24 * 1048576;

    // openFile: how the thread opens a served file (a test may hold an open
    // back, as a hung file system would).
    CFileReadThread(CPeerSender& peerSender, CBlockDigestPool& hashPool, FileOpenFn openFile);
    ~CFileReadThread() override;

    // Manager thread: queues a job; the read thread deletes it after running it.
    void AddReq(CFileReadThreadReqBase* pReq);
    // Any thread: a connection may have room again.
    void Wake() { m_deqReq.Wake(); }

    // Read thread, from jobs: a block request joins its connection's queue;
    // a connection that has gone, or a deleted work, loses its requests.
    void QueueBlockRequest(const CFileReadThreadReqRead& req);
    void ForgetConnect(uint32_t nConnectId);
    void ForgetWork(uint32_t nWorkId);

protected:
    void RunLoop() override;
    void WakeLoop() override { m_deqReq.Wake(); }

private:
    // Where the first request of a connection stands.
    struct BlockCursor {
        bool bStarted = false;
        uint64_t lPos = 0;
        uint64_t lFileSize = 0;
        uint32_t nAccessBit = 0;
        int32_t nSent = 0;
        CLeaseRetry lease;  // its file met a lease
    };
    // How a step of a request ended.
    enum class StepEnd {
        MORE,        // blocks still to send
        DONE,        // answered, finished or dropped
        LEASE_WAIT,  // its file is under a lease being broken: tried again later
    };
    // One connection's requests, in order; the first is under way.
    struct PeerQueue {
        std::deque<CFileReadThreadReqRead> deqReq;
        BlockCursor cursor;
        int64_t nFullSinceMs = -1;  // since when it has had no room; -1: it has room
        bool bNewRequests = false;  // requests came since superseded ones were dropped
    };

    // The loop's steps (read thread).
    bool TakeJobs(uint32_t nWaitMs);
    // One step of every connection with room: whether any was served, and
    // in nWaitMs the longest the thread may sleep (0: more to serve).
    bool ServeRound(int64_t& nWaitMs);
    bool GiveUpWhenFullTooLong(uint32_t nConnectId, PeerQueue& peer, int64_t nowMs, int64_t& nWaitMs);
    // Drops the requests bDrop picks, walked from the newest back, each
    // reported done; the number dropped.
    template <class Pick>
    uint32_t DropWhere(uint32_t nConnectId, PeerQueue& peer, Pick bDrop);
    void DropRequests(uint32_t nConnectId, PeerQueue& peer);
    void DropSuperseded(uint32_t nConnectId, PeerQueue& peer);

    // One block request, step by step.
    StepEnd ServeStep(const CFileReadThreadReqRead& req, BlockCursor& cursor);
    StepEnd StartRequest(const CFileReadThreadReqRead& req, BlockCursor& cursor);
    StepEnd SendNextBlocks(const CFileReadThreadReqRead& req, BlockCursor& cursor);
    void WaitForLease(const CFileReadThreadReqRead& req, BlockCursor& cursor, int64_t nowMs, int64_t& nWaitMs);
    int BlocksThisStep(const CFileReadThreadReqRead& req, int nSent) const;
    std::unique_ptr<CBlockBatch> BlocksOfStep(const CFileReadThreadReqRead& req, const BlockCursor& cursor,
                                              StepEnd& end);
    bool SendBlocks(const CFileReadThreadReqRead& req, BlockCursor& cursor, CBlockBatch& batch);
    // Blocks read before their step came (see above).
    void ReadAhead(const CFileReadThreadReqRead& req, const BlockCursor& cursor, const CBlockBatch& batch, int fd);
    std::unique_ptr<CBlockBatch> TakeReadAhead(const CFileReadThreadReqRead& req, const BlockCursor& cursor);
    void DropReadAhead();
    int OpenRegisteredFile(const CFileReadThreadReqRead& req, int& fd, struct stat& st);
    bool IsServable(const CFileReadThreadReqRead& req, int fd, struct stat& st);
    bool StillTheRegisteredFile(const CFileReadThreadReqRead& req, int fd);
    // False when the work's gate is shut (the block was not sent).
    bool SendFileAgentGetOk(const CFileReadThreadReqRead& req, uint64_t lPos, uint64_t lFileSize,
                            uint32_t nFileAccessBit, const std::shared_ptr<char>& pBuf, uint32_t nLen,
                            const char* pszMd5);
    void SendFileAgentGetFailed(int nRet, const CFileReadThreadReqRead& req, uint32_t nFileAccessBit);
    void RefuseReadBuffer(const CFileReadThreadReqRead& req);
    void SendToPeer(const CFileReadThreadReqRead& req, RspWorkFileAgentGet& rsp);
    void ReleaseIdleBuffers();

    CPeerSender& m_peerSender;
    CBlockDigestPool& m_hashPool;
    const FileOpenFn m_openFile;
    CPacketEncoder m_encoder;
    // The block reply, whose content is a view of the block's buffer while
    // it is encoded.
    RspWorkFileAgentGet m_rspBlock;
    // Blocks read ahead, for one connection and registration.
    std::unique_ptr<CBlockBatch> m_pReadAhead;
    uint32_t m_nReadAheadConnectId;
    uint64_t m_nReadAheadWorkKey;
    std::shared_ptr<CWorkGate> m_pReadAheadGate;
    COwnedPointerQueue<CFileReadThreadReqBase> m_deqReq;
    int32_t m_nNowAppend;
    uint32_t m_nNowConnectId;
    std::map<uint32_t, PeerQueue> m_mapPeer;  // connections with requests
};

#endif
