// CFileTransClientManager: the destination side of agent-to-agent file
// transfer. The agent core hands it every destination request; it checks
// the request, answers nothing itself (a non-zero result is the core's early
// failure reply) and posts the work to one write thread of a fixed pool,
// which owns it from then on. It owns the one outgoing-connections engine of
// all write threads, maps every connection to the thread that opened it and
// carries received packets and connection events to that thread.
//
//   core thread ──Create/SetAction/Query/Delete──► manager ──post──► write thread i
//   engine thread ──NetCallback──► manager ──post──► owner of the connection
//   manager thread ──packets of m_revDataBuffer──► owner of the connection
//                  └─each packet's decoding and MD5──► digest pool (ahead of its owner)
//
// Thread ownership:
//   - the core thread runs the entry operations; the thread of a reload runs
//     ReloadCfg; the engine thread runs NetCallback; write threads call the
//     registry operations; the manager thread runs Run, whose steps check
//     the calling thread (TOVR_ASSERT_OWNER_THREAD, every build).
//   - m_lock guards both maps and m_nNowFileWriteThread. A write thread holds
//     it while it opens a connection and maps its id, so NetCallback (which
//     takes it) never sees an id before its mapping.
//   - m_engineLock serialises starting and stopping the engine and is never
//     taken by the engine's callback, so the engine is stopped with no lock
//     held that its thread could wait for. Order: m_engineLock, then m_lock,
//     then a write thread's queue lock or the transit cache's lock.
//   - the pool is built by Start before any entry operation can reach it and
//     torn down by Stop (every thread stopped before any is deleted, since
//     the window budget's room callback wakes them all); it does not change
//     in between.
//   - the manager thread sleeps on m_revDataBuffer until a packet comes or
//     the engine's idle stop is due; a stop, a reload (Wake) and the end of
//     the last work signal the queue's event to wake it.
//   - m_tServerLastRunning: when the engine started, then when the last
//     work ended (written under m_lock, or under m_engineLock while no
//     work exists).
#ifndef QUV_FILE_TRANS_CLIENT_MANAGER_H
#define QUV_FILE_TRANS_CLIENT_MANAGER_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "block_digest_pool.h"
#include "data_buffer_stl_deque.h"
#include "file_trans_client_block_budget.h"
#include "file_trans_client_write_thread.h"
#include "lock.h"
#include "network_callback.h"
#include "network_multi_client_tovr.h"
#include "quv_pkt.h"
#include "thread.h"

class CFileTransClientManager : public tovr_lib::CThread, public IFileClientRegistry {
public:
    // Replies about works reach the work server through the reporter.
    explicit CFileTransClientManager(CWorkReporter& reporter);
    ~CFileTransClientManager() override;
    CFileTransClientManager(const CFileTransClientManager&) = delete;
    CFileTransClientManager& operator=(const CFileTransClientManager&) = delete;

    void SetCfgFile(const std::string& strCfgFile) { m_strCfgFile = strCfgFile; }
    // Before Start: the file of the record of part files in flight (empty:
    // none is kept).
    void SetPartRecordFile(const std::string& strFile) { m_strPartRecordFile = strFile; }
    // Loads the settings, removes the part files a killed agent left (first
    // start only), builds and starts the pool, then the manager thread.
    int Start() override;
    // Stops the manager thread, the engine and the pool.
    int Stop() override EXCLUDES(m_lock, m_engineLock);
    void ReloadCfg();
    // Any thread: the manager and its write threads look at their timers
    // again (after a reload, or a step of a test's clock).
    void Wake();

    // Entry operations (core thread): 0, or the result code of the early
    // failure reply.
    int CreateTransClient(const ReqWorkFileDstCreate& req, int nAppend) EXCLUDES(m_lock, m_engineLock);
    int CreateTransClient2(const ReqWorkFileDstCreate2& req, int nAppend) EXCLUDES(m_lock, m_engineLock);
    int SetActionWork(const ReqWorkFileDstSetAction& req, int nAppend) EXCLUDES(m_lock);
    int QueryWork(const ReqWorkFileDstQuery& req, int nAppend) EXCLUDES(m_lock);
    int DeleteWork(const ReqWorkFileDstDelete& req, int nAppend) EXCLUDES(m_lock);

    // IFileClientRegistry (write threads)
    int ConnectAndMap(uint32_t nWorkId, const ConnectFn& connect) override EXCLUDES(m_lock);
    void DeleteWorkId(uint32_t nWorkId) override EXCLUDES(m_lock);

    // Engine thread.
    void NetCallback(uint32_t nConnectId, tovr_lib::TOVR_NET_CALLBACK_TYPE nType, int sockFd) EXCLUDES(m_lock);

    // Any thread: room of blocks in flight across all works (a benchmark
    // reads its peak).
    CBlockBudget& WindowBudget() { return m_windowBudget; }

protected:
    void Run() override;

private:
    void LoadCfg(bool bFirstLoad);
    void PrintAgentInfo() EXCLUDES(m_lock);
    void ForwardReceivedPackets(uint32_t nWaitMs) EXCLUDES(m_lock);
    uint32_t StopEngineWhenIdle() EXCLUDES(m_lock, m_engineLock);
    void EnsureEngineRunning() EXCLUDES(m_engineLock);
    // Under m_lock: the limit (302) and a known work id (323); on success the
    // work is mapped to nThread. pszWho names the operation in the log lines.
    int AdmitWork(const FileTransClient& work, uint32_t nThread, const char* pszWho, const char* pszLast,
                  const std::string& strIp) REQUIRES(m_lock);
    int AdmitAndPost(const FileTransClient& work, const char* pszWho, const char* pszLast, const std::string& strIp)
        EXCLUDES(m_lock, m_engineLock);
    int CreateThroughCache(FileTransClient& work);
    void Post(uint32_t nThread, CFileWriteReqBase* pReq);
    int RouteToOwner(uint32_t nWorkId, int nAppend, uint32_t nRouteIp, uint32_t nRouteId, const char* pszWho,
                     CFileWriteReqBase* (*makeReq)(const FileWorkRequestContext&)) EXCLUDES(m_lock);

    CWorkReporter& m_reporter;
    CBlockBudget m_windowBudget;   // before the pool, which uses it
    CPartFileRecord m_partRecord;  // likewise; set up by the first Start
    std::string m_strPartRecordFile;
    // Decodes and hashes received blocks ahead of their write threads; it
    // runs from Start to Stop, and outlives the requests that use it.
    CBlockDigestPool m_digestPool;
    tovr_lib::CDataBufferSTLDeque m_revDataBuffer;
    tovr_lib::CDataBufferSTLDeque m_sendDataBuffer;
    tovr_lib::CNetworkMultiClientTovr m_networkMultiClient;
    std::string m_strCfgFile;
    tovr_lib::CLock m_engineLock;  // taken before m_lock
    tovr_lib::CLock m_lock;
    std::map<uint32_t, uint32_t> m_mapWorkIdThreadId GUARDED_BY(m_lock);
    std::map<uint32_t, uint32_t> m_mapConnectIdThreadId GUARDED_BY(m_lock);
    std::vector<CFileWriteThread*> m_vecFileWriteThread;  // fixed between Start and Stop
    std::atomic<time_t> m_tServerLastRunning;             // 0 while the engine is stopped
    uint32_t m_nNowFileWriteThread GUARDED_BY(m_lock);
    std::atomic<bool> m_bPrintAgentInfo;
};

void FileTransClientNetCallback(unsigned int nConnectId, tovr_lib::TOVR_NET_CALLBACK_TYPE nType, void* pAppend,
                                int sockFd);

#endif
