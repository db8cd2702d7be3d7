#ifndef TOVR_LIB_NETWORK_MULTI_BASE_H
#define TOVR_LIB_NETWORK_MULTI_BASE_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

#include "asn_framing.h"
#include "connect_info.h"
#include "data_buffer_stl_deque.h"
#include "lock.h"
#include "network_callback.h"
#include "thread.h"
#include "token_bucket.h"

namespace tovr_lib {

// Control entries that engines put on their own send queue (nAppend 0, high
// priority), each pushed with its terminating NUL.
extern const char* const TOVR_SPECIAL_EVENT_NEW_CLIENT;    // "SpecialEventStrNewClient"
extern const char* const TOVR_SPECIAL_EVENT_CLOSE_CLIENT;  // "SpecialEventStrCloseClient"

// Common base of the engines that serve many TCP connections from one thread
// and one level-triggered epoll set: the listener (CNetworkServerTovr) and the
// outgoing engine (CNetworkMultiClientTovr).
//
// Users talk to a running engine only through its two packet queues (each
// packet tagged with its connection id), CloseClient and the subclass's
// connect calls. Rate limits per direction are enforced by switching epoll
// interest off while a bucket is empty:
//
//   flowing --transfer finds no token--> starved in this pass
//      ^                                    | refill at the next pass fails
//      |                                    v
//      +------ refill succeeds or ------ paused (interest off, the wait
//              limit switched off          lasts until the next refill)
//
// Thread ownership: the engine thread alone uses the connection table, the
// records, the epoll set, the buckets' tokens and the loop state, and calls
// the callback (with no engine lock held). Other threads push onto the send
// queue (its own lock), call CloseClient (m_lock guards only the close list;
// it is never held while the queue's lock is taken, a socket is touched or
// the callback runs) and, as owner, Start, Stop and the setters. The rate,
// enable flags and idle limit are atomic words read at their next use.
class CNetworkMultiBase : public CThread {
public:
    static const uint32_t kThreadStackSize = 2465792;

    CNetworkMultiBase(CDataBufferSTLDeque& revBuffer, CDataBufferSTLDeque& sendBuffer,
                      unsigned int nReceiveBufDefaultSize);
    // The owner stops the engine before destroying it; each subclass stops it
    // in its own destructor, since its Run is gone by the time this one runs.
    virtual ~CNetworkMultiBase();
    CNetworkMultiBase(const CNetworkMultiBase&) = delete;
    CNetworkMultiBase& operator=(const CNetworkMultiBase&) = delete;

    // 0 when the thread exists already (nothing changes), else CThread::Start.
    virtual int Start() override;
    // Clears the run flag and joins; the thread closes every connection
    // without callbacks on its way out.
    virtual int Stop() override;

    // Any thread: has the engine thread close the connection after the pass
    // in which it takes the request. Always 0.
    virtual int CloseClient(unsigned int nConnectId);
    // Engine thread at teardown: closes every connection without callbacks.
    virtual void UnInit();
    // Engine thread: run when the new-connection control entry is taken.
    virtual void NewClientEventDeal(int epfd, bool bRecvNoToken);

    // Owner, before Start.
    void SetNetClientCallback(TovrNetCallback pFun, void* pAppend);
    // Any thread: a rate in bytes per second; 0 switches the limit off.
    void SetNetflowSendSpeed(unsigned int nSpeed);
    void SetNetflowRecvSpeed(unsigned int nSpeed);
    void SetNetflowSendGenMilliSecond(unsigned int nGenMilliSecond);
    void SetNetflowRecvGenMilliSecond(unsigned int nGenMilliSecond);
    // Owner, before Start.
    void SetPacketCompleteFun(TovrNetPacketCompleteFun pFun);
    // Owner: seconds without traffic after which a connection is closed (600).
    void SetAutoCloseNoAccessConnectTime(unsigned int nSeconds);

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
    std::vector<unsigned int> RealCloseClientVec(int epfd);
    void CloseConnectInner(int epfd, ConnectInfo& info, bool bClosedOrFailed);
    void CloseConnectInfo(ConnectInfo& info);
    int AddSpecialFdToEpoll(ConnectInfo* pInfo, int fd, int epfd);
    int DealNoToken(int epfd, bool bSendNoToken, bool bRecvNoToken, bool& bRemovedSendFlag,
                    bool& bRemovedRecvFlag, ConnectInfo* pSendDataBufInfo);
    bool SendDataBufToAllClient(int epfd, bool& bSendNoToken, bool& bCloseClient,
                                bool bRecvNoToken);
    int SendDataBufToAllClientPrivate(int epfd, bool& bCloseClient, bool bRecvNoToken);
    bool SendAndRecvFdData(int epfd, uint32_t nEvent, ConnectInfo& info, bool& bSendNoToken,
                           bool& bRecvNoToken, bool bRemovedRecvFlag);
    int ReceiveConnectData(ConnectInfo& info);
    int SendConnectBufData(int epfd, ConnectInfo& info);
    void ModifyInfoEpollFlag(int epfd, ConnectInfo& info, uint32_t nEvent);
    void ModifyDataBufFdEpollFlag(int epfd, uint32_t nEvent, ConnectInfo* pSendDataBufInfo);

    // Fills a new record: the receive buffer (all free), nothing pending,
    // last access now.
    void InitConnectInfo(ConnectInfo& info, uint32_t nConnectId, int fd, const std::string& strIp,
                         uint16_t nPort, char* pReceiveBuf);
    // Calls the callback, when one is registered.
    void ReportConnect(uint32_t nConnectId, TOVR_NET_CALLBACK_TYPE nType, int fd);
    // Monotonic seconds: the engine time of idle checks and access times.
    static time_t MonotonicSeconds();

    CDataBufferSTLDeque& m_revBuffer;
    CDataBufferSTLDeque& m_sendBuffer;
    const uint32_t m_nReceiveBufDefaultSize;
    std::map<uint32_t, ConnectInfo> m_mapIdConnectInfo;  // records never move while they exist
    TovrNetCallback m_funTovrNetCallback;
    void* m_pTovrNetCallbackAppend;
    TovrNetPacketCompleteFun m_funTovrNetPacketComplete;
    std::atomic<bool> m_bEnableSendNetFlow;
    CNetflowTokenBucket m_tokenBucketSend;
    std::atomic<bool> m_bEnableRecvNetFlow;
    CNetflowTokenBucket m_tokenBucketRecv;
    time_t m_nNowTime;  // engine time (monotonic s), taken at the start of every pass
    std::atomic<int> m_nAutoCloseConnectTime;
    CLock m_lock;  // guards m_vecNeedCloseConnectId (and subclass lists it names)
    std::vector<unsigned int> m_vecNeedCloseConnectId;

private:
    // Applies fun to every record that is not still connecting.
    template <class Fun>
    void ForEachEstablished(Fun&& fun);
    // How long a paused direction waits for its bucket's next refill.
    static int PausedWaitMilliSecond(const CNetflowTokenBucket& bucket);
};

}  // namespace tovr_lib

#endif
