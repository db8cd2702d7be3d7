// CFileWriteThread: one of the destination side's fixed pool of write
// threads. It owns a set of destination works, opens their connections to
// source agents through the manager's engine, requests, checks and writes
// their blocks, times out, retries and forgets them, and sends every reply
// about them to the work server.
//
// Work states:
//
//   create ─► 0 created ─set-action─► 1 running ─last block / error─► 2 finished
//      │         │ (not begun: forgotten)   │ time limit 324, stall 318,       │
//      │         │                          │ no connection 317                │
//      └ transit-cache create ─► 1 running (master or slave)     result repeated,
//                                                                then forgotten
//
// Thread ownership: this thread alone touches m_mapWork, m_mapWorkMasterSlave,
// the encoder, the reply context, the counters, the pass timer and every
// work's descriptor; the request handlers and the loop's steps check the
// calling thread at their top (TOVR_ASSERT_OWNER_THREAD, every build). It
// sleeps until a request or a wake-up (Wake, Stop) signals m_dataEventReq,
// or until its periodic pass may find a work due.
// m_lock guards only the request queue; AddReq runs on the manager's,
// the agent core's and the engine's threads. This thread takes the manager's
// lock (through the registry) never while holding m_lock, and the window
// budget's lock (which it never holds while calling out) likewise.
#ifndef QUV_FILE_TRANS_CLIENT_WRITE_THREAD_H
#define QUV_FILE_TRANS_CLIENT_WRITE_THREAD_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "agent_clock.h"
#include "data_buffer_stl_deque.h"
#include "event.h"
#include "file_trans_client_block_pipeline.h"
#include "file_trans_client_part_record.h"
#include "file_trans_client_requests.h"
#include "file_trans_client_work.h"
#include "lock.h"
#include "network_multi_client_tovr.h"
#include "packet_encoder.h"
#include "quv_pkt.h"
#include "thread.h"
#include "work_reporter.h"

// What a write thread needs of its manager: the two maps of works and
// connections, and the lock that orders connection ids before their events.
class IFileClientRegistry {
public:
    // Opens a connection: 0 and its id, or the engine's error.
    typedef std::function<int(uint32_t& nConnectId)> ConnectFn;

    virtual ~IFileClientRegistry() {}
    // Runs connect with the registry's lock held and maps the id it opened
    // to the thread of nWorkId before the lock goes, so that the engine's
    // event for the id never finds it unmapped. connect's result.
    virtual int ConnectAndMap(uint32_t nWorkId, const ConnectFn& connect) = 0;
    virtual void DeleteWorkId(uint32_t nWorkId) = 0;
};

// Two FIFO queues; the high one is served first.
template <class T>
class CTwoPriorityQueue {
public:
    void push(const T& item, int nLow) { (nLow != 0 ? m_deqReqLow : m_deqReqHigh).push_back(item); }
    size_t size() const { return m_deqReqHigh.size() + m_deqReqLow.size(); }
    bool empty() const { return m_deqReqHigh.empty() && m_deqReqLow.empty(); }
    T& front() { return m_deqReqHigh.empty() ? m_deqReqLow.front() : m_deqReqHigh.front(); }
    void pop() { m_deqReqHigh.empty() ? m_deqReqLow.pop_front() : m_deqReqHigh.pop_front(); }

private:
    std::deque<T> m_deqReqHigh;
    std::deque<T> m_deqReqLow;
};

class CFileWriteThread : public tovr_lib::CThread {
public:
    CFileWriteThread(int nThreadId, tovr_lib::CDataBufferSTLDeque& sendDataBuffer, CWorkReporter& reporter,
                     tovr_lib::CNetworkMultiClientTovr& networkMultiClient, IFileClientRegistry& parent,
                     CBlockBudget& windowBudget, CPartFileRecord& partRecord);
    ~CFileWriteThread() override;

    // Any thread: queues a request (received data behind everything else).
    void AddReq(CFileWriteReqBase* pReq) EXCLUDES(m_lock);
    // Any thread: the thread looks at its works' timers, and at its works
    // waiting for room in the window budget, again.
    void Wake() { m_dataEventReq.SetEvent(); }
    int Stop() override;
    int ThreadId() const { return m_nThreadId; }

    // Request handlers, on this thread.
    void CreateTransClient(const FileTransClient& req);
    void CreateTransClient2(const FileTransClient& req);
    void SetActionWork(const FileWorkRequestContext& ctx);
    void QueryWork(const FileWorkRequestContext& ctx);
    void DeleteWork(const FileWorkRequestContext& ctx);
    void NetConnectCallback(uint32_t nConnectId, tovr_lib::TOVR_NET_CALLBACK_TYPE nType);
    void ReceiveFileData(CFileWriteReqReceiveData& req);
    void PrintAgentInfo();

protected:
    void Run() override;

private:
    typedef std::list<FileTransClient*> WorkList;

    // connections and life cycle (file_trans_client_write_thread.cpp)
    void RunQueuedRequests() EXCLUDES(m_lock);
    void RetryWorksWaitingForRoom();
    FileTransClient& AddWork(const FileTransClient& req, uint32_t nStatus);
    int ConnectToFileServerAsync(FileTransClient& work);
    void CloseWorkConnect(FileTransClient& work);
    void DealConnectFailedWork(FileTransClient& work);
    void FinishWork(FileTransClient& work, int nCode);
    void ForgetWork(uint32_t nWorkId);
    void OnConnectOk(FileTransClient& work);
    void OnConnectFailed(FileTransClient& work, uint32_t nConnectId);
    void StartRunningWork(FileTransClient& work);
    void HandOverMaster(FileTransClient& master, uint32_t nOldConnectId);
    void DealReGetAndAutoDelete();
    time_t NextWorkDue() const;
    bool DealFinishedWork(FileTransClient& work, time_t now);
    void DealRunningWork(FileTransClient& work, time_t now);
    void ReconnectWork(FileTransClient& work);
    FileTransClient* FindWork(uint32_t nWorkId);
    FileTransClient* FindWorkByConnect(uint32_t nConnectId);
    WorkList* MasterSlaveList(const FileTransClient& work);
    void SetReplyContext(const FileTransClient& work);
    void SetReplyContext(const FileWorkRequestContext& ctx);
    FileTransClient* WorkOfRequest(const FileWorkRequestContext& ctx, const char* pszWho,
                                   void (CFileWriteThread::*sendFailed)(int));

    // blocks (file_trans_client_write_thread_blocks.cpp)
    void ReqFileAgentGet(FileTransClient& work);
    void ReqFileAgentPreGet(FileTransClient& work);
    void SendGetRequest(FileTransClient& work, const block_pipeline::GetRequest& get);
    void NoteWaitForRoom(FileTransClient& work, bool bWaitedBefore);
    void SendKeepAliveWhenDue(FileTransClient& work);
    // pszOurMd5: the content's MD5 computed ahead, or null.
    void RspFileAgentGet(const RspWorkFileAgentGet& rsp, const char* pszOurMd5, uint32_t nSpeed, uint32_t nConnectId);
    FileTransClient* WorkOfBlock(const RspWorkFileAgentGet& rsp, uint32_t nConnectId);
    bool BlockOnItsConnection(FileTransClient& work, uint32_t nConnectId);
    bool TakeBlock(FileTransClient& work, uint64_t lPos, uint32_t nLen, uint64_t lTotal);
    void NoteBlockTaken(FileTransClient& work, uint32_t nLen, uint64_t lTotal, uint32_t nSpeed);
    void GoOnAfterBlock(FileTransClient& work, uint32_t nLen);
    void DropUnaskedBlock(FileTransClient& work);
    bool CheckBlockMd5(FileTransClient& work, const RspWorkFileAgentGet& rsp, const char* pszOurMd5, uint64_t lPos);
    bool WriteAcceptedBlock(FileTransClient& work, const RspWorkFileAgentGet& rsp, const char* pContent, uint32_t nLen,
                            uint64_t lPos);
    bool PublishFile(FileTransClient& work);
    void LogFileFailure(const FileTransClient& work, int nCode, int nErrno, uint64_t lDiskSize);

    // replies (file_trans_client_write_thread_reply.cpp)
    void SendFileDstToServerCreateOk();
    void SendFileDstToServerCreateFailed(int nRet);
    void SendFileDstToServerSetActionOk();
    void SendFileDstToServerSetActionFailed(int nRet);
    void SendFileDstToServerQueryOk(const FileTransClient& work);
    void SendFileDstToServerQueryFailed(int nRet);
    void SendFileDstToServerDeleteOk();
    void SendFileDstToServerDeleteFailed(int nRet);
    template <class T>
    void SendSimpleReply(int nRet);
    template <class T>
    void SendToServerMain(T& msg, int nAppend);
    template <class T>
    void SendToServerFile(T& msg);

    const int m_nThreadId;
    tovr_lib::CDataBufferSTLDeque& m_sendDataBuffer;
    CWorkReporter& m_reporter;  // replies to the work server
    tovr_lib::CNetworkMultiClientTovr& m_networkMultiClient;
    IFileClientRegistry& m_parent;
    CBlockBudget& m_windowBudget;   // shared by the pool
    CPartFileRecord& m_partRecord;  // shared by the pool
    std::map<uint32_t, FileTransClient> m_mapWork;
    std::map<std::string, WorkList> m_mapWorkMasterSlave;
    CPacketEncoder m_encoder;
    tovr_lib::CLock m_lock;
    tovr_lib::CEvent m_dataEventReq;
    CTwoPriorityQueue<CFileWriteReqBase*> m_deqReq GUARDED_BY(m_lock);
    uint32_t m_nNowWorkId;
    int m_nNowAppend;
    uint32_t m_nNowRouteSrcServerIp;
    uint32_t m_nNowRouteSrcServerId;
    uint32_t m_nNowConnectId;
    uint64_t m_lWorkAllCount;
    uint32_t m_nWorkFailedCount;
    uint64_t m_lAllGetSize;
    time_t m_timeLastTaskEnd;
    CWorkPassTimer m_passTimer;
};

// Opens the destination state dump "../log/file_client_info" for appending;
// null (logged under pszWho) when it cannot be opened.
FILE* OpenFileClientInfo(const char* pszWho);

#endif
