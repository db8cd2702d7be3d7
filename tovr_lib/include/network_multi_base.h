#ifndef TOVR_LIB_NETWORK_MULTI_BASE_H
#define TOVR_LIB_NETWORK_MULTI_BASE_H

#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "asn_framing.h"
#include "asn_stream_transfer.h"
#include "connect_deadlines.h"
#include "connect_info.h"
#include "data_buffer_stl_deque.h"
#include "event.h"
#include "lock.h"
#include "network_callback.h"
#include "recv_backlog.h"
#include "thread.h"
#include "time_util.h"
#include "token_bucket.h"

namespace tovr_lib {

// Control entries that engines put on their own send queue (nAppend 0, high
// priority), each pushed with its terminating NUL.
extern const char* const TOVR_SPECIAL_EVENT_NEW_CLIENT;    // "SpecialEventStrNewClient"
extern const char* const TOVR_SPECIAL_EVENT_CLOSE_CLIENT;  // "SpecialEventStrCloseClient"

// The epoll interest of an established connection, from whether it has data
// to send and which directions are paused:
//
//                      neither    send paused   recv paused   both
//   nothing to send    IN         IN            none          none
//   data to send       IN|OUT     IN            OUT           none
uint32_t ConnectionInterest(bool bPendingData, bool bSendPaused, bool bRecvPaused);

// Common base of the engines that serve many TCP connections from one thread
// and one level-triggered epoll set: the listener (CNetworkServerTovr) and the
// outgoing engine (CNetworkMultiClientTovr).
//
// Users talk to a running engine only through its two packet queues (each
// packet tagged with its connection id), PushToConnect, CloseClient and the
// subclass's connect calls. Rate limits per direction are enforced by
// switching epoll interest off while a bucket is empty:
//
//   flowing --transfer finds no token--> starved in this pass
//      ^                                    | refill at the next pass fails
//      |                                    v
//      +------ refill succeeds or ------ paused (interest off, the wait
//              limit switched off          lasts until the next refill)
//
// Under a limit every connection with traffic gets a share of each refill:
// one read or write of a connection takes at most the refill divided by the
// number of connections (never less than a floor), and packets waiting on the
// send queue are moved to their connections even while sending is paused, so
// a connection short of tokens never holds up the others.
//
// Life cycle (one engine thread at most, whatever the callers do):
//
//   stopped --Start--> running --Stop/StopAsync--> stopping --teardown--> stopped
//                         ^                           | Start while stopping:
//                         +---------------------------+ a new run begins on the
//                                                       same thread after teardown
//
// Teardown closes every connection without callbacks; after a stop request
// no callback begins (one already being delivered may finish).
//
// The loop sleeps until its nearest timer: the idle check (every 10 s, or
// the auto-close time when shorter), a paused direction's next refill, the
// close of a connection whose peer takes nothing, or a subclass's own
// deadline. Anything another thread asks for wakes it at
// once: packets, connect and close requests through the send queue's event,
// a stop or a new limit through the engine's wake event.
//
// Thread ownership: the engine thread alone uses the connection table, the
// records, the epoll set, the buckets' tokens and the loop state, and calls
// the callback (with no engine lock held); its operations check the calling
// thread (TOVR_ASSERT_OWNER_THREAD). Other threads push onto the send
// queue (its own lock), call PushToConnect and the send-room queries
// (m_queuedLock guards the per-connection byte counts), CloseClient (m_lock
// guards only the close list; it is never held while the queue's lock is
// taken, a socket is touched or the callback runs) and, as owner, Start,
// Stop, StopAsync and the setters (m_runLock guards the life-cycle state and
// is never held while the callback runs or a thread is joined that could
// wait for it). The rates, enable flags and limits are atomic words read at
// their next use. The receive backlog (CRecvBacklog) locks itself; the set
// of held connections and the connections watched for the stall time
// (CConnectDeadlines) belong to the engine thread.
class CNetworkMultiBase : public CThread {
public:
    static const uint32_t kThreadStackSize = 2465792;
    // An engine's burst of like events (closes, refusals) gives one WARNING
    // per this many milliseconds.
    static const uint64_t kBurstLogMilliSecond = 10000;

    CNetworkMultiBase(CDataBufferSTLDeque& revBuffer, CDataBufferSTLDeque& sendBuffer,
                      unsigned int nReceiveBufDefaultSize);
    // The owner stops the engine before destroying it; each subclass stops it
    // in its own destructor, since its Run is gone by the time this one runs.
    virtual ~CNetworkMultiBase();
    CNetworkMultiBase(const CNetworkMultiBase&) = delete;
    CNetworkMultiBase& operator=(const CNetworkMultiBase&) = delete;

    // Any thread, also while holding a lock that the callback takes: never
    // waits for the engine thread. Running: nothing changes. Stopping (after
    // StopAsync, or while a Stop waits): a new run begins on the same thread
    // once the old one is torn down, so two loops never run at once. Stopped:
    // creates the engine thread. 0, or the error of the thread call.
    virtual int Start() override;
    // Stops the run and waits until it is torn down (every connection closed
    // without callbacks), including a callback that is running at the call.
    // So it must NOT be called while holding a lock that the callback takes
    // (use StopAsync there). Called from the callback itself it acts as
    // StopAsync. When a Start from another thread comes during the wait, the
    // wait ends once the stopped run is torn down, and the engine runs again.
    // 0, or the error of the join.
    virtual int Stop() override;
    // Safe under a lock that the callback takes: asks the run to stop and
    // returns at once. A callback the engine was already delivering at the
    // call may still run (for instance one waiting for that lock); it
    // finishes on the engine thread, which then tears the run down (closing
    // every connection without callbacks). No other callback follows.
    // Packets pushed meanwhile stay on the send queue for the next run, as
    // after Stop.
    void StopAsync();
    // True from Start until a stop request.
    bool IsRunning();

    // Any thread: has the engine thread close the connection after the pass
    // in which it takes the request. Always 0.
    virtual int CloseClient(unsigned int nConnectId);
    // Engine thread at teardown: closes every connection without callbacks.
    virtual void UnInit();
    // Any thread, any lock held: the loop makes a pass at once.
    void WakeLoop();
    // Any thread: how many passes the loop has made (waits that returned),
    // so that a test can tell the passes it caused from others.
    uint64_t Passes() const { return m_nPasses.load(); }
    // Engine thread: run when the new-connection control entry is taken.
    virtual void NewClientEventDeal(int epfd, bool bRecvNoToken);

    // Owner, before Start. The callback runs on the engine thread; it may
    // push packets, call PushToConnect, CloseClient, the connect calls and
    // StopAsync, and take locks of the caller's (a stop under such a lock
    // uses StopAsync). Order: TOVR_CONNECT_NEW_CLIENT and TOVR_CONNECT_OK come
    // before any packet of the connection reaches the receive queue;
    // TOVR_CONNECT_CLOSE comes after every packet received on it (data that
    // arrived before the peer closed or reset is read and queued first). A
    // consumer that hands packets to another thread through the receive queue
    // must hand the CLOSE along the same path to keep that order.
    void SetNetClientCallback(TovrNetCallback pFun, void* pAppend);
    // Owner, before Start: the same events with the peer's address (see
    // TovrNetEvent). Replaces a callback set with SetNetClientCallback, and
    // the other way round.
    void SetNetEventCallback(TovrNetEventCallback pFun, void* pAppend);
    // Any thread: a rate in bytes per second; 0 switches the limit off.
    void SetNetflowSendSpeed(unsigned int nSpeed);
    void SetNetflowRecvSpeed(unsigned int nSpeed);
    void SetNetflowSendGenMilliSecond(unsigned int nGenMilliSecond);
    void SetNetflowRecvGenMilliSecond(unsigned int nGenMilliSecond);
    // Owner, before Start.
    void SetPacketCompleteFun(TovrNetPacketCompleteFun pFun);
    // Owner: seconds without traffic after which a connection is closed (600).
    void SetAutoCloseNoAccessConnectTime(unsigned int nSeconds);
    // Any thread: seconds a connection may have data to send of which its
    // peer takes nothing before it is closed (0, the default: for ever).
    // The time runs from the last byte written to it; packets from the peer
    // do not start it again. A peer that took some bytes meanwhile (its
    // socket acknowledged them), or whose socket takes more while the
    // engine's own rate limit holds it back, gets the time again. The close
    // releases what the connection held unsent (see the queued bytes below).
    // Set it before connections come: one already waiting when it goes from
    // 0 to a time is watched from its next write on.
    void SetSendStallCloseSecond(unsigned int nSeconds);
    // Owner, before Start: the monotonic millisecond clock of the engine's
    // timers (idle checks, the closes above, connect time-outs) and of its
    // rate buckets; tests drive them with a clock of their own.
    void SetClock(MonotonicClockFun funClock);

    // Any thread: the largest packet this engine accepts from its peers, in
    // bytes, independent of the process-wide SetTovrRecvPacketMaxSize of the
    // work-server link. A packet whose BER header announces more is refused
    // as soon as the header has arrived, and a larger packet is never
    // delivered (the connection is closed with TOVR_CONNECT_CLOSE), so a peer
    // cannot make the engine hold more than about this much for it. 0 (the default) falls back to the process-wide
    // limit. A listener that serves untrusted peers sets it.
    void SetRecvPacketMaxSize(unsigned int nMaxSize);

    // ---- Bytes queued towards a peer -------------------------------------
    // A producer that sends through PushToConnect learns when a connection
    // holds too much unsent data (a peer that does not read) and stops
    // producing until it drains:
    //
    //   while (more blocks) {
    //       if (engine.WaitConnectSendRoom(id, 50) != 0) continue;  // time-out: check own stop flag
    //       engine.PushToConnect(id, block, size);
    //   }
    //
    // The count of a connection covers its packets pushed with PushToConnect
    // that are not yet written: on the send queue or waiting on the
    // connection. A packet leaves the count when its last byte is written or
    // when the engine drops it (connection closed, unknown id, engine torn
    // down). Packets pushed on the send queue directly are not counted; a
    // producer uses one way or the other for a connection.

    // Any thread: per-connection limit in bytes (0, the default: none). The
    // limit is a high-water mark: a push is never refused for it, the
    // producer is told to stop.
    void SetConnectSendQueueLimit(uint64_t nBytes);
    // Any thread: the same high-water mark for the bytes counted for all
    // connections together (0, the default: none). A producer that sees it
    // reached stops for every connection; the room callback runs with
    // connection id 0 when the total is under it again.
    void SetSendQueueTotalLimit(uint64_t nBytes);
    bool IsSendQueueTotalFull();
    // Any thread: the bytes counted for all connections, and the most at
    // once since the last ResetSendQueuePeak.
    uint64_t GetQueuedBytesTotal();
    uint64_t GetQueuedBytesPeak();
    void ResetSendQueuePeak();
    // Any thread: pushes one packet for the connection onto the send queue
    // (normal priority) and counts it. 0: queued, the connection has room
    // left; 1: queued, and the connection is now at or over its limit (wait
    // for room before the next push; the total limit is not looked at);
    // -1: the queue refused it (null, empty, no memory), nothing counted.
    int PushToConnect(unsigned int nConnectId, const void* pData, uint32_t nSize);
    // The same for a packet whose long spans stay where they lie (see
    // CGatherPacket): counted by its size on the wire.
    int PushGatherToConnect(unsigned int nConnectId, std::unique_ptr<CGatherPacket> pPacket);
    // Any thread: the bytes counted for the connection (0 when unknown).
    uint64_t GetConnectQueuedBytes(unsigned int nConnectId);
    // Any thread: the connection is at or over its limit.
    bool IsConnectSendFull(unsigned int nConnectId);
    // Any thread: waits up to nTimeoutMilliSecond until the connection is
    // below its limit. 0: there is room (also for a connection that has
    // closed, whose count is gone, or when no limit is set); -1: time-out.
    int WaitConnectSendRoom(unsigned int nConnectId, uint32_t nTimeoutMilliSecond);
    // Owner, before Start: called whenever a connection that was at or over
    // its limit has room again (or is gone), and with connection id 0 when
    // the total drops under its limit, on the thread that released
    // the bytes (mostly the engine thread) with no engine lock held; it must
    // return quickly. A producer that serves many connections sleeps until
    // then instead of waiting on one connection.
    void SetSendRoomCallback(TovrSendRoomCallback pFun, void* pAppend);

    // ---- Bytes received and not yet processed -----------------------------
    // Every packet the engine puts on the receive queue counts for its
    // connection until the user says it has processed it. The engine stops
    // reading a connection whose count reaches nPerConnect, or that has any
    // count while the whole engine holds nTotal or more, and reads it again
    // once ReleaseReceived brings it back under (see CRecvBacklog):
    //
    //   packet = receive queue pop; ...handle it...; engine.ReleaseReceived(id, size);
    //
    // Every packet popped with a connection id must be released exactly
    // once, also one that is dropped, or its connection is never read again.
    // Owner: 0 switches a bound off (both 0, the default: nothing counted).
    void SetRecvBacklogLimits(uint64_t nPerConnect, uint64_t nTotal);
    // Any thread: nSize bytes of the connection's packets are processed.
    void ReleaseReceived(uint32_t nConnectId, uint32_t nSize);
    // Any thread: the bytes counted for a connection, and for the engine.
    uint64_t GetRecvBacklogBytes(uint32_t nConnectId);
    uint64_t GetRecvBacklogBytes();

protected:
    // The shared engine loop; each subclass's Run calls it after its own
    // checks. The hooks below add the subclass's descriptors and events.
    void RunEngineLoop();

    // Class name used in the loop's fatal log lines.
    virtual const char* EngineName() const = 0;
    // Registers the subclass's own descriptors right after epoll_create.
    virtual void RegisterOwnFds(int epfd);
    // Start of every pass, before the wait.
    virtual void BeginPass(int epfd);
    // Before every wait: the monotonic ms of the subclass's nearest timer,
    // UINT64_MAX when none.
    virtual uint64_t NextOwnDeadlineMs();
    // Offers one event to the subclass; true when it took it (its own
    // descriptor or a connection it still manages itself).
    virtual bool DealOwnEvent(int epfd, ConnectInfo* pInfo, uint32_t nEvent, bool bRecvNoToken);
    // End of every pass, after the send-queue pass.
    virtual void EndPass(int epfd, bool bCloseClient);
    // Teardown of the subclass's own state, after the epoll set is closed
    // and before UnInit.
    virtual void TeardownOwn();
    // Every close through CloseConnectInner ends here before the record is
    // erased, so a subclass never keeps a pointer to a closed record.
    virtual void OnConnectRemoved(uint32_t nConnectId);

    // Operations of the engine thread.
    void AutoCloseNoAccessConnect(int epfd);
    void ShrinkReceiveBuffer(ConnectInfo& info);
    std::vector<unsigned int> RealCloseClientVec(int epfd);
    void CloseConnectInner(int epfd, ConnectInfo& info, bool bClosedOrFailed);
    void CloseConnectInfo(ConnectInfo& info);
    int AddSpecialFdToEpoll(ConnectInfo* pInfo, int fd, int epfd);
    // The same for one of the loop's own descriptors; a failure ends the
    // process, logged with pszWhat naming the descriptor.
    void AddLoopFdOrExit(ConnectInfo* pInfo, int fd, int epfd, const char* pszWhat);
    int DealNoToken(int epfd, bool bSendNoToken, bool bRecvNoToken, bool& bRemovedSendFlag, bool& bRemovedRecvFlag);
    // Sets the interest of the established connections (from nFirstId on, only
    // those with data to send when bPendingOnly) after a pause changed.
    void ApplyPauses(int epfd, uint32_t nFirstId, bool bPendingOnly, const char* pszWhy, bool bSendPaused,
                     bool bRecvPaused);
    // The send-queue pass; under a send limit, while sending is paused
    // (bSendRemoved) or out of tokens, entries only move to their
    // connections.
    bool SendDataBufToAllClient(int epfd, bool& bSendNoToken, bool& bCloseClient, bool bRecvNoToken, bool bSendRemoved);
    int SendDataBufToAllClientPrivate(int epfd, bool& bSendNoToken, bool& bCloseClient, bool bRecvNoToken,
                                      bool bSendRemoved);
    // Handles a control entry or an entry for an unknown or connecting id
    // (null), else returns the entry's connection.
    ConnectInfo* TakeSendQueueEntry(int epfd, char* pData, uint32_t nSize, int nAppend, bool& bCloseClient,
                                    bool bRecvNoToken);
    // Appends an entry behind the connection's pending packets.
    void QueueOnConnect(int epfd, ConnectInfo& info, char* pData, uint32_t nSize, bool bRecvNoToken, bool bSendRemoved);
    bool SendAndRecvFdData(int epfd, uint32_t nEvent, ConnectInfo& info, bool& bSendNoToken, bool& bRecvNoToken,
                           bool bRemovedRecvFlag);
    int ReceiveConnectData(ConnectInfo& info);
    // Engine thread: stops reading a connection whose backlog is over a
    // bound; reads again those that a release brought back under.
    void HoldIfBacklogged(int epfd, ConnectInfo& info);
    void ResumeReleasedConnects(int epfd);
    AsnRecvLimits RecvLimits(uint32_t nMaxReadBytes);
    // Queues what is left in a closing connection's socket.
    void DrainBeforeClose(ConnectInfo& info);
    int SendConnectBufData(int epfd, ConnectInfo& info);
    // One SendAsnBufData of at most nBudget bytes (reduced by what was
    // written) for the connection's pending packet; a packet written
    // completely leaves the connection's queued-bytes count.
    int WritePendingPacket(ConnectInfo& info, uint32_t& nBudget);
    // Each pass shares a rate-limited direction's refill among the
    // connections that have events in it.
    void ComputePassShares(const struct epoll_event* pEvents, int nEvents);
    static uint32_t ShareOfPass(bool bLimit, const CNetflowTokenBucket& bucket, int nConnects);
    // Sets a connection's interest; EPOLLIN stays off while it is held.
    void ModifyInfoEpollFlag(int epfd, ConnectInfo& info, uint32_t nEvent);
    // Registers a new connection with this interest (EPOLLIN off while it is
    // held); 0 or the errno.
    int AddConnectToEpoll(int epfd, ConnectInfo& info, uint32_t nEvent);
    int SetConnectInterest(int epfd, int nOp, ConnectInfo& info, uint32_t nEvent);

    // Fills a new record: the receive buffer (all free), nothing pending,
    // last access now.
    void InitConnectInfo(ConnectInfo& info, uint32_t nConnectId, int fd, const std::string& strIp, uint16_t nPort,
                         const AsnRecvBuffer& recvBuf);
    // Calls the callback, when one is registered and the run is not
    // stopping.
    void ReportConnect(uint32_t nConnectId, TOVR_NET_CALLBACK_TYPE nType, int fd, const std::string& strIp,
                       uint16_t nPort);
    // Any thread: a push's count, and its answer (0, or 1 at the
    // connection's limit).
    uint64_t CountQueuedBytes(unsigned int nConnectId, uint32_t nSize);
    int RoomAfterPush(uint64_t nQueued) const;
    // Engine thread: a counted packet of the connection was written or
    // dropped; the connection was closed; the run is torn down.
    void ReleaseQueuedBytes(uint32_t nConnectId, uint32_t nSize);
    void ForgetQueuedBytes(uint32_t nConnectId);
    void ForgetAllQueuedBytes();
    void ReportSendRoom(uint32_t nConnectId);
    // Engine thread: a write left the connection with data to send (its
    // clock starts unless it runs), or moved bytes (the clock stops);
    // closes the connections whose peers took nothing for the stall time.
    void NoteSendStalled(ConnectInfo& info);
    void NoteSendProgress(ConnectInfo& info);
    void CloseSendStalled(int epfd);
    // m_queuedLock held: nBytes fewer counted in all; whether that brought
    // the total under its limit.
    bool SubtractQueuedTotalLocked(uint64_t nBytes) REQUIRES(m_queuedLock);
    // The engine's clock (see SetClock) in ms, and in the seconds of idle
    // checks and access times.
    uint64_t NowMs() const { return m_funClock(); }
    time_t MonotonicSeconds() const;

    MonotonicClockFun m_funClock;
    CDataBufferSTLDeque& m_revBuffer;
    CDataBufferSTLDeque& m_sendBuffer;
    const uint32_t m_nReceiveBufDefaultSize;
    std::map<uint32_t, ConnectInfo> m_mapIdConnectInfo;  // records never move while they exist
    TovrNetCallback m_funTovrNetCallback;
    TovrNetEventCallback m_funTovrNetEventCallback;
    void* m_pTovrNetCallbackAppend;
    TovrNetPacketCompleteFun m_funTovrNetPacketComplete;
    std::atomic<bool> m_bEnableSendNetFlow;
    CNetflowTokenBucket m_tokenBucketSend;
    std::atomic<bool> m_bEnableRecvNetFlow;
    CNetflowTokenBucket m_tokenBucketRecv;
    time_t m_nNowTime;  // engine time (monotonic s), taken at the start of every pass
    std::atomic<int> m_nAutoCloseConnectTime;
    uint32_t m_nRecvShare;     // engine thread: bytes one read call may take in this pass
    uint32_t m_nSendShare;     // engine thread: bytes one connection may write in this pass
    uint32_t m_nRecvRunOutId;  // engine thread: the connection whose read emptied the bucket last
    uint32_t m_nSendRunOutId;  // engine thread: the same for writing
    CLock m_lock;              // guards m_vecNeedCloseConnectId (and subclass lists it names)
    std::vector<unsigned int> m_vecNeedCloseConnectId GUARDED_BY(m_lock);

private:
    static void* LoopThreadMain(void* pParam);
    // The engine thread: one run after another while runs are wanted.
    void LoopThreadBody();
    bool IsLoopThread();
    // m_queuedLock held: waits on m_queuedCond for at most nMilliSecond.
    void WaitQueuedCond(uint64_t nMilliSecond) REQUIRES(m_queuedLock);

    // Life cycle, guarded by m_runLock (see the diagram above).
    CLock m_runLock;
    pthread_cond_t m_runCond;                       // signalled when a run ends or the thread exits
    pthread_t m_hLoopThread GUARDED_BY(m_runLock);  // joinable handle, 0 when none
    bool m_bThreadAlive GUARDED_BY(m_runLock);      // the engine thread has not left LoopThreadBody
    bool m_bRunWanted GUARDED_BY(m_runLock);        // Start's request, cleared by Stop/StopAsync
    uint64_t m_nRunsBegun GUARDED_BY(m_runLock);    // runs begun
    uint64_t m_nRunsEnded GUARDED_BY(m_runLock);    // runs torn down

    std::atomic<unsigned int> m_nRecvPacketMaxSize;
    CEvent m_wakeEvent;  // in the run's epoll set; any thread signals it

    // Bytes queued towards each peer, guarded by m_queuedLock.
    CLock m_queuedLock;
    pthread_cond_t m_queuedCond;  // signalled when a connection drops below the limit or goes
    std::map<uint32_t, uint64_t> m_mapQueuedBytes GUARDED_BY(m_queuedLock);
    uint64_t m_nQueuedTotal GUARDED_BY(m_queuedLock);  // the sum of m_mapQueuedBytes
    uint64_t m_nQueuedPeak GUARDED_BY(m_queuedLock);
    std::atomic<uint64_t> m_nConnectSendQueueLimit;
    std::atomic<uint64_t> m_nSendQueueTotalLimit;
    TovrSendRoomCallback m_funSendRoom;
    void* m_pSendRoomAppend;

    // Connections with data to send, from the last write that moved bytes
    // or left them waiting; the period is the stall time.
    CConnectDeadlines m_sendStalled;

    CRecvBacklog m_recvBacklog;
    std::set<uint32_t> m_setRecvHeld;        // engine thread: connections not read for their backlog
    std::atomic<uint32_t> m_nRecvHeldCount;  // its size, for the releasing threads
    std::atomic<bool> m_bResumeWanted;       // a release may let a held connection go
    std::atomic<uint64_t> m_nPasses{0};      // written by the engine thread only

    // Applies fun to every record that is not still connecting, starting at
    // nFirstId (or the next id) and wrapping round.
    template <class Fun>
    void ForEachEstablishedFrom(uint32_t nFirstId, Fun&& fun);
    // State of one run of the engine loop. The records of the loop's own
    // descriptors are registered with epoll by address: it never moves.
    struct EngineLoop {
        int epfd = -1;
        ConnectInfo sendQueueInfo;
        ConnectInfo wakeInfo;
        time_t nLastIdleCheck = 0;
        bool bSendNoToken = false;  // that direction ran out of tokens in this pass
        bool bRecvNoToken = false;
        bool bRemovedSendFlag = false;  // that direction is paused
        bool bRemovedRecvFlag = false;
    };
    // The loop's steps, in the order of one pass (RunEngineLoop).
    void OpenEngineLoop(EngineLoop& loop);
    int BeginEnginePass(EngineLoop& loop);
    bool HandleEngineEvents(EngineLoop& loop, const struct epoll_event* pEvents, int nEvents);
    // How long the loop may sleep: until the idle check's second begins, the
    // paused wait (negative: none) or the subclass's deadline.
    int WaitMilliSecond(time_t nIdleCheckSecond, int nPausedWait);
    // How long a paused direction waits for its bucket's next refill.
    static int PausedWaitMilliSecond(const CNetflowTokenBucket& bucket);
};

}  // namespace tovr_lib

#endif
