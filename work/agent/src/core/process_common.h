// The agent core: the one object that talks to the work server. It decodes and
// dispatches every packet from the server, sends every reply, heartbeat and
// session-key message, watches that the server answers and follows its orders
// to move to another server.
//
// Thread ownership:
//   - the core thread (Run) owns the dispatch state (m_nNowAppend, routing of
//     the current command request, which it hands on as a CmdReplyRoute to
//     replies sent later from other threads, the de-duplication maps, the session keys,
//     the heartbeat bookkeeping) and calls into the executor; its methods
//     check the calling thread at their top (TOVR_ASSERT_OWNER_THREAD,
//     every build);
//   - m_lock guards the encode buffer and every encoding into it and push
//     from it, and m_strRestartShell (a report that shares a final output is
//     encoded apart, without it); the executor calls SendCmdToServerQueryOk
//     from its own thread with its own lock held, so its lock always comes
//     first;
//   - the main thread calls ReloadCfg, which stores whole (atomic) settings;
//   - the network client's thread calls NetConnected, which stores one time
//     (m_nConnectedAt) and wakes the core thread; the core thread alone owns
//     the periodic timers and sleeps until the nearest of them is due or a
//     packet or a wake-up (Wake: a stop, a reload, a connection) comes;
//   - the core thread alone takes packets from the receive queue; during a
//     move it takes them only to look for the new server's answer and puts
//     them back in front, undispatched.
#ifndef QUV_PROCESS_COMMON_H
#define QUV_PROCESS_COMMON_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "agent_clock.h"
#include "cmd_execute_manager.h"
#include "cmd_execute_reply_sink.h"
#include "data_buffer_stl_deque.h"
#include "file_trans_client_manager.h"
#include "file_trans_svr_manager.h"
#include "lock.h"
#include "network.h"
#include "network_callback.h"
#include "quv_pkt.h"
#include "session_key_store.h"
#include "thread.h"
#include "work_reporter.h"

class CProcessCommon : public tovr_lib::CThread, public ICmdReplySink, public CWorkReporter {
public:
    static const uint32_t DEFAULT_PACKET_BUF_SIZE = 0x80000;
    static const int PACKET_VERSION = 4;

    CProcessCommon(tovr_lib::CDataBufferSTLDeque& revDataBuffer, tovr_lib::CDataBufferSTLDeque& sendDataBuffer);
    ~CProcessCommon() override;

    void SetNetwork(tovr_lib::CNetworkClientTovr* pNetwork) { m_pNetwork = pNetwork; }
    void SetCfgFile(const std::string& strCfgFile) { m_strCfgFile = strCfgFile; }
    void SetAgentVersion(const std::string& strVersion) { m_strAgentVersion = strVersion; }
    // The single-instance lock is released before the restart script runs, so
    // that the agent it starts can take it.
    void SetPidFile(const std::string& strPidFile) { m_strPidFile = strPidFile; }
    // Before Start: the time source of the core and its executor (tests).
    void SetClock(const IClock& clock);
    // Any thread: the core thread makes a pass at once.
    void Wake() { m_revDataBuffer.SetEvent(); }

    int Start() override;
    int Stop() override;
    void ReloadCfg();
    void NetConnected(tovr_lib::TOVR_NET_CALLBACK_TYPE nType);

    // ICmdReplySink: what the executor sends through the core.
    void SendCmdToServerSetActionOk(uint32_t nWorkId, const CmdReplyRoute& route) override EXCLUDES(m_lock);
    void SendCmdToServerSetActionFailed(int nRet, uint32_t nWorkId, const CmdReplyRoute& route) override
        EXCLUDES(m_lock);
    void SendCmdToServerQueryOk(const CommonWork& task) override EXCLUDES(m_lock);
    void SendCmdToServerQueryFailed(int nRet, uint32_t nWorkId) override EXCLUDES(m_lock);
    // CWorkReporter: what the file managers send through the core.
    void SendEncodedToServer(const char* pData, uint32_t nLen) override;

    // Replies of command works that only the core's handlers send.
    void SendCmdToServerCreateOk(uint32_t nWorkId);
    void SendCmdToServerCreateFailed(int nRet, uint32_t nWorkId);
    void SendCmdToServerDeleteOk(uint32_t nWorkId);
    void SendCmdToServerDeleteFailed(int nRet, uint32_t nWorkId);

protected:
    void Run() override;

private:
    // lifecycle and main pass (process_common.cpp)
    void LoadCfg();
    void FreeAllRes() EXCLUDES(m_lock);
    void DealAutoAdjustAsnBufSize() EXCLUDES(m_lock);
    void PruneWorkIdMaps(time_t now);
    void RunDueDuties(int& nNewWsRequestsLeft);
    int64_t MilliSecondsToNextDuty() const;
    void DispatchPackets(uint32_t nWaitMs);
    void SendExitAndDrain();

    // dispatch and replies (process_common_dispatch.cpp)
    // A request the core acts on, and what takes its decoded body.
    struct DispatchEntry {
        Quv::ChoiceIdEnum choiceId;
        void (*pDeal)(CProcessCommon& core, Quv& body);
    };
    // Null for an alternative the core does not act on.
    static const DispatchEntry* FindDispatch(Quv::ChoiceIdEnum choiceId);
    void DealReq(const char* pData, uint32_t nLen);
    void ReqCmdCreate(const ReqWorkCmdCreate& req);
    void ReqCmdSetAction(const ReqWorkCmdSetAction& req);
    void ReqCmdQuery(const ReqWorkCmdQuery& req);
    void ReqCmdDelete(const ReqWorkCmdDelete& req);
    CmdReplyRoute CurrentRoute() const;
    void SendCmdReply(int nChoiceId, int nRet, uint32_t nWorkId, const CmdReplyRoute& route);

    // file works: handlers and the failure replies of the core (process_common_file.cpp)
    void ReqFileSrcCreate(const ReqWorkFileSrcCreate& req, const std::string& strMd5 = std::string());
    void ReqFileSrcDelete(const ReqWorkFileSrcDelete& req);
    void SendFileSrcToServerCreateFailed(int nRet, const ReqWorkFileSrcCreate& req);
    void SendFileSrcToServerCreate2Failed(int nRet, const ReqWorkFileSrcCreate& req);
    void SendFileSrcToServerDeleteFailed(int nRet, const ReqWorkFileSrcDelete& req);
    template <class Rsp, class Req>
    void SendFileFailure(const char* pszWho, int nChoiceId, int nRet, const Req& req);

    // heartbeat, failover and orders to change server (process_common_heartbeat.cpp)
    void ReqHeartbeat();
    void RspHeartbeat(const RspWorkAgentHeartbeat& rsp);
    void DealHeartbeatTimeout();
    void ReqGetNewWs();
    void RspGetNewWs(const RspWorkAgentGetNewWs& rsp);
    void ReqConnectNewServer(const ReqWorkAgentConnectNewServer& req);
    // The request's content is not looked at.
    void ReqInfo(const ReqWorkAgentInfo& req);
    void ReqExit();
    [[noreturn]] void RunRestartShell();

    // the move to another server list (process_common_move.cpp)
    // The new master and slave (bHasSlave false: none) as text, and the
    // server connected to when the move began (empty: none).
    struct ServerMove {
        std::string strNewIp;
        uint16_t nNewPort = 0;
        std::string strSlaveIp;
        uint16_t nSlavePort = 0;
        bool bHasSlave = false;
        std::string strNowIp;
        uint16_t nNowPort = 0;
    };
    void DealConnectToNewServer(uint32_t nNewServerIp, uint16_t nNewServerPort, uint32_t nNewServerSlaveIp,
                                uint16_t nNewServerSlavePort);
    bool PlanServerMove(uint32_t nNewServerIp, uint16_t nNewServerPort, uint32_t nNewServerSlaveIp,
                        uint16_t nNewServerSlavePort, ServerMove& move);
    bool SwitchServerList(const ServerMove& move);
    bool WaitMoveAnswered(const ServerMove& move);
    bool KeepMoveInConfig(const ServerMove& move);
    void ReturnToOldServer(const ServerMove& move, int nAppend);
    void LogNoOldServer(const ServerMove& move);
    bool ConnectedToOneOf(const std::string& strIp, uint16_t nPort, const std::string& strSlaveIp, uint16_t nSlavePort);
    bool WaitConnectedTo(const std::string& strIp, uint16_t nPort, const std::string& strSlaveIp, uint16_t nSlavePort,
                         uint32_t nMaxWaits);
    bool WaitNewServerAnswers(const std::string& strIp, uint16_t nPort, const std::string& strSlaveIp,
                              uint16_t nSlavePort, uint32_t nMaxWaits);
    void SendConnectNewServerFailed(int nAppend);

    // session keys and encrypted requests (process_common_session.cpp)
    bool NeedUpdateSessionKey() const;
    void ReqUpdateSessionKey();
    void DealRspSessionKey(const RspSessionKey& rsp);
    bool OpenSessionKeyAnswer(const RspSessionKey& rsp, uint32_t nAgentId, RspSessionKeyEncData& inner);
    bool CheckNewSessionKey(const RspSessionKeyEncData& inner, const std::string& strNewKey, uint32_t nAgentId);
    bool ConfirmSessionKey(const RspSessionKey& rsp, uint32_t nAgentId, uint32_t nNewSn);
    std::string PublicKeyFilePath() const;
    // Told at start and at each reload: without the key no session key is had.
    void TellUnreadablePublicKey() const;
    bool DecryptEncData(uint32_t nKeySn, const AsnOcts& encData, std::string& strPlain, const char* pszWho);
    template <class Enc, class Inner>
    bool DecryptEncRequest(const Enc& req, Inner& inner, const char* pszWho);
    template <class Enc, class Inner>
    bool OpenEncRequest(const Enc& req, Inner& inner, const char* pszWho);
    void ReqCmdCreateEnc(const ReqWorkCmdCreateEnc& req);
    void ReqCmdSetActionEnc(const ReqWorkCmdSetActionEnc& req);
    void ReqFileSrcCreateEnc(const ReqWorkFileSrcCreateEnc& req);

    // destination file works (process_common_file_dst.cpp)
    void ReqFileDstCreate(const ReqWorkFileDstCreate& req);
    void ReqFileDstCreate2(const ReqWorkFileDstCreate2& req);
    void ReqFileDstSetAction(const ReqWorkFileDstSetAction& req);
    void ReqFileDstQuery(const ReqWorkFileDstQuery& req);
    void ReqFileDstDelete(const ReqWorkFileDstDelete& req);
    void ReqFileDstCreateEnc(const ReqWorkFileDstCreateEnc& req);
    void ReqFileDstSetActionEnc(const ReqWorkFileDstSetActionEnc& req);
    void ReqFileDstCreate2Enc(const ReqWorkFileDstCreate2Enc& req);
    template <class Rsp, class Req>
    void SendFileDstFailed(int nChoiceId, int nRet, const Req& req, const char* pszWho, bool bQuiet);

    // the one path of every message to the work server
    // A non-zero nReplaceKey makes the packet replace the unsent packet queued
    // with the same key (ReplaceKeyOf).
    template <class T>
    void SendToServer(T& msg, int nChoiceId, int nAppend, uint64_t nReplaceKey = 0, size_t nSizeHint = 0)
        EXCLUDES(m_lock);
    // Encodes into a queue block of nSizeHint bytes and queues it; false when
    // the encoding did not fit (the caller then takes the shared buffer).
    bool SendInOwnBlock(QuvPacket& packet, size_t nSizeHint, uint64_t nReplaceKey);
    // Queues a report of a final output whose octets stay in the work's
    // buffers: the queue entry shares them instead of carrying a copy.
    void SendReportSharingOutput(RspWorkCmdQuery& rsp, const CommonWork& task, uint64_t nReplaceKey);
    // m_lock held: a buffer grown for one large packet goes back to its size.
    void ShrinkEncodeBuffer() REQUIRES(m_lock);
    template <class T>
    char* PacketObjToBuffer(uint32_t& nLen, T& value) REQUIRES(m_lock);
    void PushEncoded(const char* pData, uint32_t nLen, uint64_t nReplaceKey);
    // The key under which a message about one work replaces its older copy.
    static uint64_t ReplaceKeyOf(int nChoiceId, uint32_t nWorkId);

    tovr_lib::CDataBufferSTLDeque& m_revDataBuffer;
    tovr_lib::CDataBufferSTLDeque& m_sendDataBuffer;
    tovr_lib::CNetworkClientTovr* m_pNetwork;
    std::string m_strCfgFile;
    std::string m_strPidFile;
    CCmdExecuteManager m_taskManager;
    CFileTransClientManager m_fileTransClientManager;
    CFileTransSvrManager m_fileTransSvrManager;
    tovr_lib::CLock m_lock;

    int m_nNowAppend;
    char* m_pPacketBuf GUARDED_BY(m_lock);
    uint32_t m_nPacketBufSize GUARDED_BY(m_lock);

    std::atomic<int> m_nHeartbeatSecond;
    std::atomic<int> m_nServerHeartbeatRespondSecond;
    bool m_bRespondHeartbeatOk;
    std::atomic<uint32_t> m_nRespondHeartbeatFailedCount;
    uint32_t m_nRespondHeartbeatFailedNowCount;
    std::atomic<uint32_t> m_nWorkHistoryKeepSecond;
    std::string m_strRestartShell GUARDED_BY(m_lock);
    std::atomic<int> m_nAsnBufferAutoAdjustSecond;
    std::atomic<int> m_nConnectTimeoutSecond;
    std::string m_strAgentVersion;
    uint32_t m_nNowSrcServerIp;
    uint32_t m_nNowSrcServerId;
    const IClock* m_pClock;
    // Core thread: the periodic duties (see RunDueDuties).
    CPeriodicTimer m_heartbeatTimer;
    CPeriodicTimer m_respondCheckTimer;
    CPeriodicTimer m_bufferAdjustTimer;
    CPeriodicTimer m_pruneTimer;
    // Set by the network thread when a connection is made; 0 when none is new.
    std::atomic<time_t> m_nConnectedAt;
    bool m_bHeartbeat;
    uint32_t m_nGetNewWsRequestsSent;
    std::map<uint32_t, time_t> m_mapCreatedWorkId;
    std::map<uint32_t, time_t> m_mapDeletedWorkId;
    std::atomic<uint32_t> m_nPublicKeyVersion;
    std::atomic<int> m_nSessionKeyUpdateSecond;
    CSessionKeyStore m_sessionKeys;
};

// Connection callback registered with the network client; the context is the core.
void GNetConnected(unsigned int nConnectId, tovr_lib::TOVR_NET_CALLBACK_TYPE nType, void* pAppend, int fd);

#include "process_common_send.h"

#endif
