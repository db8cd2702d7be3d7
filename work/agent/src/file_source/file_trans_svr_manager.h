// CFileTransSvrManager: the source side of the agent-to-agent file transfer.
// The work server registers a file (plain, or encrypted with the file's MD5);
// the manager checks it, records a source work, makes sure its listener runs
// and answers with the addresses and port on which the destination agent is
// to connect. The destination then asks for blocks with ReqWorkFileAgentGet;
// each connection is tied to one read thread, which answers with the blocks.
// Works end by a delete request, or when the destination stops asking; the
// listener stops after a keep time without works.
//
//   core thread                 manager thread                digest thread
//   CreateTransSvr --checks--> Create --(MD5 to check)--> CFileSvrDigestJob
//        | early failure:        ^ <-------- posted back ---------'
//        | the core answers      | listener start, reply
//   DeleteTransSvr ----------> Delete: shut the work's gate, reply
//                                 '--(drop its requests)--> read threads
//   listener engine ---------> NetCallback, DealFileClientReq --> ReqFileAgentGet
//
// Every reply of a work to a peer goes through the gate of its registration
// (CWorkGate), which a delete shuts before it is answered: nothing of a
// deleted work reaches a peer once the delete is answered, and the answer
// never waits for a read thread, which may be in a call of a hung file
// system. While a registration is at the digest thread, later creates and
// deletes of its work id wait in m_mapAtDigest and run, in the order they
// came, once it is back: requests of one work id are answered in order. A
// delete does not wait for a digest either: it answers the registration
// (314, its file was not read to the end) and gives its digest up.
//
// Thread ownership:
//   - the core thread runs CreateTransSvr and DeleteTransSvr, which read only
//     atomic settings and the MD5 cache (its own lock) and post requests;
//   - the thread of a reload runs ReloadCfg (a flag); the owner runs
//     SetCfgFile, SetWorkReporter, the test seams, Start and Stop; the
//     read-thread pool and the digest thread are built by Start and torn
//     down by Stop and do not change in between (a Stop that finds one in a
//     system call for its whole wait leaves them all, see Stop);
//   - the listener engine's thread runs the event callback, which posts;
//   - everything else (works, connections, bind addresses, the current
//     request, the listener's life, the reply encoder, the timers) belongs to
//     the manager thread, and other threads reach it only through
//     m_revDataBuffer; the methods that touch it check the calling thread at
//     their top (TOVR_ASSERT_OWNER_THREAD, every build). The thread sleeps on
//     that queue until an entry comes, a stop or reload signals its event,
//     or a timer of its own is due.
//   - read threads send to peers through the CPeerSender side of the manager,
//     which only touches the engine's thread-safe send and receive
//     accounting; the engine thread wakes the read threads when a full peer
//     has room again (the pool is fixed while the listener runs).
//
// Peers are bounded: the listener holds at most file_trans_svr_max_connect
// connections (fewer when the descriptor limit in force leaves less room),
// closes one that sends no valid request within
// file_trans_svr_no_req_close_second, and one that takes nothing of the
// blocks sent to it within file_trans_svr_no_read_close_second (whatever it
// sends meanwhile), releasing what it held unsent,
// stops reading a peer whose requests are not served yet past
// PEER_RECV_BACKLOG_LIMIT (ENGINE_RECV_BACKLOG_LIMIT for all peers), and a
// read thread stops serving a peer that holds PEER_SEND_QUEUE_LIMIT unsent,
// and every peer while all hold file_trans_svr_window_budget_mb unsent.
#ifndef QUV_FILE_TRANS_SVR_MANAGER_H
#define QUV_FILE_TRANS_SVR_MANAGER_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_clock.h"
#include "block_digest_pool.h"
#include "data_buffer_stl_deque.h"
#include "file_trans_svr_digest_thread.h"
#include "file_trans_svr_md5_cache.h"
#include "file_trans_svr_peer_sender.h"
#include "file_trans_svr_read_thread.h"
#include "file_trans_svr_req.h"
#include "file_trans_svr_work.h"
#include "network_server_tovr.h"
#include "packet_encoder.h"
#include "quv_pkt.h"
#include "thread.h"
#include "work_reporter.h"

namespace tovr_lib {
class CIniFile;
}

class CFileTransSvrManager : public tovr_lib::CThread, private CPeerSender {
public:
    static const uint32_t THREAD_STACK_SIZE = 1048576;
    static const uint32_t DEFAULT_CHECK_MD5_MAX_SIZE = 104857600;
    // Block requests are small: a peer may not make the listener buffer more.
    static const uint32_t PEER_PACKET_MAX_SIZE = 65536;
    // Unsent bytes towards one peer above which its read thread pauses.
    static const uint64_t PEER_SEND_QUEUE_LIMIT = 16 * 1048576;
    // Request bytes of one peer, and of all, received and not yet served,
    // above which the listener stops reading (a destination has one or two
    // requests of about a hundred bytes in flight).
    static const uint64_t PEER_RECV_BACKLOG_LIMIT = 65536;
    static const uint64_t ENGINE_RECV_BACKLOG_LIMIT = 1048576;
    // Longer than any step of a working read thread (two batches read and
    // hashed), under load and a sanitizer.
    static const uint32_t STOP_WAIT_MS = 10000;

    CFileTransSvrManager();
    ~CFileTransSvrManager() override;

    // Owner, before Start.
    void SetCfgFile(const std::string& strCfgFile) { m_strCfgFile = strCfgFile; }
    void SetWorkReporter(CWorkReporter* pReporter) { m_pReporter = pReporter; }
    // Owner, before Start: how whole-file digests are computed and how the
    // read threads open a served file (a test may hold one back to see what
    // is served, answered or stopped meanwhile).
    void SetFileDigest(FileDigestFn digest) { m_digestFn = std::move(digest); }
    void SetFileOpen(FileOpenFn openFile) { m_openFn = std::move(openFile); }
    // Owner, before Stop: how long Stop waits for a thread that reads files.
    void SetStopWait(uint32_t nWaitMs) { m_nStopWaitMs = nWaitMs; }
    // Any thread: the manager thread wakes and reloads.
    void ReloadCfg();
    // Any thread: the manager thread and the read threads look at their
    // timers again (after a reload, or a step of a test's clock).
    void Wake();
    // Owner: loads the settings, starts the digest and read threads and the
    // manager thread. Stop stops them all, waiting at most STOP_WAIT_MS for
    // those that read files: ETIMEDOUT when one is still in a system call (a
    // read of a hung file system) then. That one, and everything it may
    // touch, is left as it is, for the caller to end the process at once
    // (the destructor waits for it, however long).
    int Start() override;
    int Stop() override;

    // Core thread: checks a registration and queues it. 0 when queued (the
    // manager answers), else the result code, which the caller answers.
    // strMd5 is empty for a plain registration.
    int CreateTransSvr(const ReqWorkFileSrcCreate& req, const std::string& strMd5, int nAppend);
    // Core thread: queues a delete; always 0 (the manager answers).
    int DeleteTransSvr(const ReqWorkFileSrcDelete& req, int nAppend);

    // Any thread: bytes of blocks read and not yet sent, now and at most at
    // once since ResetWindowPeak (a benchmark reads them).
    uint64_t WindowBytes() { return m_networkServer.GetQueuedBytesTotal(); }
    uint64_t WindowPeak() { return m_networkServer.GetQueuedBytesPeak(); }
    void ResetWindowPeak() { m_networkServer.ResetSendQueuePeak(); }

    // Any thread: posts a request object to the manager thread.
    void AddReq(CFileSvrReqBase* pReq);

    // Manager thread: what the request objects run.
    void Create(CFileSvrReqCreate* pReq);
    void Delete(CFileSvrReqDelete* pReq);
    void NetCallback(CFileSvrReqNetCallback* pReq);

protected:
    void Run() override;

private:
    struct PeerConnect {
        uint32_t nThreadIndex = 0;
        std::string strIp;
        uint16_t nPort = 0;
        bool bConfirmed = false;  // it has sent a valid request
    };
    typedef std::map<uint32_t, FileTransSvr> WorkMap;
    typedef std::map<uint32_t, PeerConnect> PeerMap;

    // configuration (file_trans_svr_manager_cfg.cpp)
    void LoadCfg(bool bFirst);
    void LoadBindEth(const tovr_lib::CIniFile& ini, bool bFirst);

    // registration checks of the core thread (file_trans_svr_manager_entry.cpp)
    int CheckSourceFile(CFileSvrReqCreate& create);
    int CheckKnownMd5(CFileSvrReqCreate& create, const std::string& strMd5);

    // manager thread (file_trans_svr_manager.cpp)
    bool DealQueueBatch(uint32_t nWaitMs);
    void DealQueueEntry(char* pData, uint32_t nSize, int nConnectId);
    uint32_t DealTimers();
    int64_t StopListenerWhenIdle(int64_t nowMs);
    std::deque<CFileSvrReqBase*>* HeldBehind(uint32_t nWorkId);
    void ReleaseHeld(uint32_t nWorkId);
    // A delete came while the work id's registration is at the digest
    // thread: the registration is answered and its digest given up. Its flag.
    uint32_t GiveUpDigest(uint32_t nWorkId);
    void SetNowRequest(const CFileSvrReqDelete& req);
    // A work goes, by a delete or the automatic deletion: its gate shuts,
    // its connection closes, the read threads drop its requests.
    void EndWork(WorkMap::iterator it);
    // pszSender: the class the log line of a failure names.
    void ReplyToCreate(const CFileSvrReqCreate& req, int nRet, const char* pszSender);
    int EnterWork(const CFileSvrReqCreate& req);
    bool StartListener(int& nRet);
    void StopListener();
    // Whether the packet went to a read thread (which reports it done).
    bool DealFileClientReq(const char* pData, uint32_t nSize, uint32_t nConnectId);
    int UpdateClientInfo(uint32_t nWorkId, uint32_t nDstWorkId, uint32_t nConnectId);
    void CloseConnect(uint32_t nConnectId);
    void ConfirmPeer(PeerConnect& peer, uint32_t nConnectId);
    // The peer is gone for us: its read thread drops its requests.
    PeerMap::iterator ForgetPeer(PeerMap::iterator it);
    void WakeReadThreads();
    void DealAutoDelete(time_t now);
    void AutoDeleteWork(WorkMap::iterator it);
    time_t NextAutoDeleteDue(time_t now) const;
    void TearDown();
    // Owner: stops the digest and read threads, waiting for all together at
    // most nWaitMs (CFileSvrWorkerThread::WAIT_FOR_EVER: no bound); 0, or
    // ETIMEDOUT when one is left running.
    int StopWorkers(uint32_t nWaitMs);

    // CPeerSender, for the read threads
    void SendToPeer(uint32_t nConnectId, const char* pData, uint32_t nLen) override;
    void SendGatherToPeer(uint32_t nConnectId, std::unique_ptr<tovr_lib::CGatherPacket> pPacket) override;
    Room RoomFor(uint32_t nConnectId) override;
    void RequestDone(uint32_t nConnectId, uint32_t nSize) override;
    // Any thread: the engine closes it and reports the close to this thread.
    void ClosePeer(uint32_t nConnectId) override { m_networkServer.CloseClient(nConnectId); }
    static void OnPeerSendRoom(uint32_t nConnectId, void* pManager);

    // replies to the work server (file_trans_svr_manager_reply.cpp)
    // The class a failure's log line names: the manager, or the agent core
    // for a registration its checks refused (the MD5 check included).
    static const char* const MANAGER_NAME;
    static const char* const CORE_NAME;
    void SendFileSrcToServerCreateOk(uint32_t nServerIp, uint16_t nServerPort);
    void SendFileSrcToServerCreateFailed(int nRet, const char* pszSender);
    void SendFileSrcToServerCreate2Ok(const std::vector<uint32_t>& vecBindEth, uint16_t nServerPort, time_t tFileModify,
                                      uint64_t lFileSize);
    void SendFileSrcToServerCreate2Failed(int nRet, const char* pszSender);
    void SendFileSrcToServerDeleteOk();
    void SendFileSrcToServerDeleteFailed(int nRet);
    template <class T>
    void SendFailed(const char* pszSender, const char* pszWho, int nRet);
    template <class T>
    void SendToServerMain(T& elem);

    // state dump (file_trans_svr_manager_dump.cpp)
    void PrintAgentInfo();

    CWorkReporter* m_pReporter;
    tovr_lib::CDataBufferSTLDeque m_revDataBuffer;   // requests (id 0) and peer packets, in order
    tovr_lib::CDataBufferSTLDeque m_sendDataBuffer;  // the listener's packets to peers
    tovr_lib::CNetworkServerTovr m_networkServer;
    std::string m_strCfgFile;
    CPacketEncoder m_encoder;
    CFileMd5Cache m_md5Cache;
    std::atomic<uint32_t> m_nCheckMd5MaxSize;
    CPeriodicTimer m_md5PruneTimer;
    WorkMap m_mapWork;
    PeerMap m_mapConnectIdThreadId;
    std::vector<uint32_t> m_vecBindEth;
    std::string m_strBindIp;
    uint16_t m_nBindPort;
    uint32_t m_nNowWorkId;
    int32_t m_nNowAppend;
    uint32_t m_nNowRouteSrcServerIp;
    uint32_t m_nNowRouteSrcServerId;
    uint32_t m_nMaxFileReadThread;
    uint32_t m_nWorkMaxConcurrent;
    int32_t m_nSvrThreadKeepTimeoutSecond;
    int32_t m_nNotGetKeepSecondBeforeAutoDelete;
    int32_t m_nMaxSendSpeed;
    uint32_t m_nMaxConnect;
    uint32_t m_nNoReqCloseSecond;
    uint32_t m_nNoReadCloseSecond;  // a peer that takes nothing of its blocks for this long is closed
    uint64_t m_lWindowBudget;       // bytes read and not yet sent, all peers together
    time_t m_tServerLastRunning;    // 0 while the listener is stopped
    // The MD5s of the blocks the read threads send; it runs from Start to Stop.
    CBlockDigestPool m_blockHashPool;
    std::vector<CFileReadThread*> m_vecFileReadThread;
    uint32_t m_nNowFileReadThread;
    FileDigestFn m_digestFn;
    FileOpenFn m_openFn;
    uint32_t m_nStopWaitMs;
    std::unique_ptr<CFileDigestThread> m_pDigestThread;
    // A registration at the digest thread (a copy, to answer it when a
    // delete gives it up), and the requests of its work id that came after
    // it, owned, in order.
    struct AtDigest {
        std::unique_ptr<CFileSvrReqCreate> pCreate;
        std::deque<CFileSvrReqBase*> held;
    };
    std::map<uint32_t, AtDigest> m_mapAtDigest;  // by work id
    std::atomic<bool> m_bPrintAgentInfo;
    std::atomic<bool> m_bLoadCfg;
    std::atomic<uint64_t> m_lWorkAllCount;
    time_t m_timeLastTaskEnd;
    CWorkPassTimer m_autoDeletePass;
};

#endif
