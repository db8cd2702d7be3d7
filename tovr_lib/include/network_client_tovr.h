#ifndef TOVR_LIB_NETWORK_CLIENT_TOVR_H
#define TOVR_LIB_NETWORK_CLIENT_TOVR_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "asn_framing.h"
#include "asn_recv_buffer.h"
#include "event.h"
#include "lock.h"
#include "network_callback.h"
#include "reconnect_backoff.h"
#include "socket.h"
#include "thread.h"

struct epoll_event;

namespace tovr_lib {

class CDataBufferSTLDeque;

// Keeps one TCP connection to one server of an ordered list, with failover:
// it retries the current server at a fixed pace and, after the switch time,
// moves on to the next one (back to the first after the last). A connection
// that breaks soon after it was made counts like a failed attempt, after a
// growing pause (CReconnectBackoff). Received bytes
// are cut into BER packets onto the receive queue (tagged with the socket
// descriptor); packets of the send queue are written in order.
//
//   connecting --ok--> connected --break / flag--> reconnecting --+
//       ^  |                                                       |
//       |  +--(all attempts failed: next server)                   |
//       +----------------------------------------------------------+
//
// Thread ownership: the client thread alone uses the socket, the epoll set,
// the receive buffer and the pending packet (its operations check the
// calling thread: TOVR_ASSERT_OWNER_THREAD). m_lock guards the server list
// and the current index (any thread may edit the list). m_nFlag and the
// timings are atomic words set by any thread and read by the client thread;
// SetFlag and Stop also signal m_wakeEvent, so the connected loop sleeps
// until the socket, the send queue, a flag or the next buffer check needs it.
// The connected descriptor and the peer/local addresses are published to
// other threads (IsConnected, GetRemoteIpPort, GetLocalIpPort) through an
// atomic and m_addrLock, so no other thread touches the socket itself.
class CNetworkClientTovr : public CThread {
public:
    enum NET_FLAG {
        NET_FLAG_CONNECT_NEW_SERVER = 1,   // reconnect, starting at list index 0
        NET_BUFFER_AUTO_ADJUST = 2,        // shrink the receive buffer
        NET_FLAG_CONNECT_NEXT_SERVER = 4,  // reconnect to the next server
    };

    struct ServerInfo {
        std::string strIp;
        uint16_t nPort;
    };

    static const uint32_t kThreadStackSize = 2465792;
    static const uint32_t kReceiveBufInitSize = 8192;
    // An idle receive buffer grown past its initial size is shrunk this often.
    static const uint64_t kBufAdjustSecond = 120;

    CNetworkClientTovr(CDataBufferSTLDeque& revBuffer, CDataBufferSTLDeque& sendBuffer,
                       bool bReConnClearBufData = false);
    virtual ~CNetworkClientTovr();

    using CThread::Start;
    // Own thread: clears the run flag and joins. Running in a caller of
    // Start(false): only clears the run flag.
    virtual int Stop() override;
    // 0 at once when the thread exists. true: runs on a new thread; false:
    // runs in the caller until another thread calls Stop.
    virtual int Start(bool bUseNewThread);

    // Timings in milliseconds, read at the next server attempt.
    void SetConnectFailedSwitchTime(uint32_t nTimeoutMilliSecond);
    void SetConnectTimeout(uint32_t nTimeoutMilliSecond);
    void SetConnectFailedSleepTime(uint32_t nTimeoutMilliSecond);
    void SetServerSwitchSecond(uint32_t nSeconds);

    void SetNetCallback(TovrNetCallback pFun, void* pAppend);

    // -1 for an address that is not dotted IPv4; 0 (no change) when listed.
    int AddServer(const std::string& strIp, uint16_t nPort);
    // 0, or -1 when that address and port are not listed.
    int DelServer(const std::string& strIp, uint16_t nPort);
    void ClearServer();

    // Asks the client thread for a NET_FLAG action at its next pass.
    void SetFlag(uint32_t nFlag);

    bool IsConnected() const;
    // -1 with "" and 0 while disconnected, else 0 or the errno of the query.
    int GetLocalIpPort(std::string& strAddress, uint16_t& nPort);
    int GetRemoteIpPort(std::string& strAddress, uint16_t& nPort);

protected:
    virtual void Run() override;

private:
    // Address of one end of the connection, taken when it is made.
    struct Endpoint {
        int nResult;
        std::string strIp;
        uint16_t nPort;
    };

    // State of the connected loop of one Run.
    struct LoopState {
        int epfd;
        int nWakeFd;
        uint64_t nBufCheckTime;  // monotonic seconds of the last buffer check
        bool bWatchWritable;     // EPOLLOUT is on for the socket
        bool bSendDue;           // the next pass sends without waiting
    };
    // What the events of one pass asked for.
    struct PassOutcome {
        bool bSend;
        bool bReconnect;
        bool bStop;
    };

    // The connected loop's steps, in the order of one pass (Run).
    LoopState OpenLoop();
    void CheckBufferDue(uint64_t& nBufCheckTime);
    // -1 when interrupted; the process ends when the wait itself fails.
    int WaitEvents(const LoopState& loop, epoll_event* pEvents, int nMaxEvents);
    PassOutcome HandleEvents(LoopState& loop, const epoll_event* pEvents, int nEvents, int fd);
    // False when the run flag was found cleared.
    bool SendQueued(LoopState& loop, int fd, bool& bReconnect);
    // Acts on the server flags; true when one was set.
    bool TakeServerFlags(bool& bReconnect);
    void Reconnect(LoopState& loop, int fd, bool bBrokenByItself);

    int ConnectToServer();
    // Attempts at one server before the next is tried.
    uint32_t AttemptsPerServer() const;
    // Pause cut short by Stop or a server flag.
    void PauseSliced(uint32_t nMilliSecond);
    // After a broken connection: the growing pause when it was short-lived,
    // and the move to the next server when the server keeps doing it.
    void BackOffAfterBreak();
    bool TakeFlag(uint32_t nFlag);
    // Copies the server at the current index (wrapping it to 0); false when
    // the list is empty. Caller holds m_lock.
    bool CurrentServerLocked(ServerInfo& server) REQUIRES(m_lock);
    void MoveServerIndex(bool bToFirst);
    // Client thread: the live connection is to the server the list names now.
    bool ConnectedToCurrentServer();
    void CloseSocket();
    void PublishConnection();
    int ReceiveData();
    int SendData();
    void AdjustBufSize();
    void EpollMod(int epfd, int fd, uint32_t nEvent, bool bAddOrMod);
    void ReportConnect(TOVR_NET_CALLBACK_TYPE nType, int fd);
    void UnInit();
    bool ShouldRun() const { return m_nContinueRun.load() != 0; }

    const bool m_bReConnectClearBufData;
    CSocket m_sockTcp;
    CLock m_lock;
    CDataBufferSTLDeque& m_revBuffer;
    CDataBufferSTLDeque& m_sendBuffer;
    AsnRecvBuffer m_recvBuf;
    char* m_pSendData;
    uint32_t m_nSendDataLen;
    uint32_t m_nSendDataUsedLen;
    std::vector<ServerInfo> m_vecServer GUARDED_BY(m_lock);
    uint32_t m_nNowUseServerId GUARDED_BY(m_lock);
    std::atomic<uint32_t> m_nFlag;
    CEvent m_wakeEvent;
    std::atomic<bool> m_bUseNewThread;
    TovrNetCallback m_funTovrNetCallback;
    void* m_pTovrNetCallbackAppend;
    TovrNetPacketCompleteFun m_funTovrNetPacketComplete;
    std::atomic<uint32_t> m_nServerConnectFailedSwitchMilliSecond;
    std::atomic<uint32_t> m_nConnectTimeout;
    std::atomic<uint32_t> m_nConnectFailedSleepTime;

    CReconnectBackoff m_backoff;  // client thread only

    // The server now connected to, for log lines (client thread only).
    std::string m_strConnectedIp;
    uint16_t m_nConnectedPort;

    // Published for other threads.
    std::atomic<int> m_nConnectedFd;  // -1 while no socket is held
    CLock m_addrLock;
    Endpoint m_remote GUARDED_BY(m_addrLock);
    Endpoint m_local GUARDED_BY(m_addrLock);
};

}  // namespace tovr_lib

#endif  // TOVR_LIB_NETWORK_CLIENT_TOVR_H
