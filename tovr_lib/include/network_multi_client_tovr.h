#ifndef TOVR_LIB_NETWORK_MULTI_CLIENT_TOVR_H
#define TOVR_LIB_NETWORK_MULTI_CLIENT_TOVR_H

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "network_multi_base.h"

namespace tovr_lib {

// The multi-connection engine for connections the program opens itself.
// A connect call creates the socket and starts the connect at once, returns
// a new id and hands the record to the engine thread:
//
//   caller: record --m_lock--> m_vecNewClient, "SpecialEventStrNewClient" --> send queue
//   engine: takes the list in --> connecting (EPOLLOUT, m_mapAsyncNewClient)
//           --> TOVR_CONNECT_OK | TOVR_CONNECT_FAILED (error, time-out)
//               | TOVR_CONNECT_CLOSE (CloseClient or idle check first)
//
// After a 0 result of ConnectToServerAsync the outcome is reported exactly
// once for the id, unless the engine stops first (a stop drops connects still
// waiting in the list, except those made after a Start that came during the
// stop: the next run takes them in).
//
// Thread ownership: the connect calls run on application threads and touch
// only the id counter, m_lock with m_vecNewClient and the send queue;
// m_mapAsyncNewClient and everything of the base belong to the engine thread.
class CNetworkMultiClientTovr : public CNetworkMultiBase {
public:
    CNetworkMultiClientTovr(CDataBufferSTLDeque& revBuffer, CDataBufferSTLDeque& sendBuffer,
                            unsigned int nReceiveBufDefaultSize);
    virtual ~CNetworkMultiClientTovr();

    // Starts a non-blocking connect. 0 with a new id (the outcome follows
    // through the callback), or -1 / the socket's error when nothing was
    // created (no callback follows). Never calls the callback itself.
    int ConnectToServerAsync(unsigned int& nConnectId, const std::string& strServerIp, unsigned short nServerPort,
                             unsigned int nConnectTimeoutMilliSecond);
    // Connects and waits up to the time-out (50 ms slices, giving up when
    // nContinueRun becomes 0); on 0 the connection is established and handed
    // to the engine, and no callback follows.
    int ConnectToServer(unsigned int& nConnectId, const std::atomic<uint32_t>& nContinueRun,
                        const std::string& strServerIp, unsigned short nServerPort,
                        unsigned int nConnectTimeoutMilliSecond);

    // Engine thread: takes the waiting records into the table.
    virtual void NewClientEventDeal(int epfd, bool bRecvNoToken) override;
    // Engine thread: finishes a connect in progress on its first event.
    void DealAsyncConnectEvent(int epfd, uint32_t nEvent, ConnectInfo& info, bool bRecvNoToken);
    // Engine thread: fails the connects past their time-out.
    void DealAsyncConnectTimeout(int epfd);
    // Releases the records still waiting in the list (sockets closed).
    void ClearNewClientVec();

protected:
    virtual void Run() override;
    virtual const char* EngineName() const override { return "CNetworkMultiClientTovr"; }
    virtual bool DealOwnEvent(int epfd, ConnectInfo* pInfo, uint32_t nEvent, bool bRecvNoToken) override;
    virtual uint64_t NextOwnDeadlineMs() override;
    virtual void EndPass(int epfd, bool bCloseClient) override;
    virtual void TeardownOwn() override;
    virtual void OnConnectRemoved(uint32_t nConnectId) override;

private:
    int ConnectToServerPrivate(unsigned int& nConnectId, const std::atomic<uint32_t>& nContinueRun, bool bSync,
                               const std::string& strServerIp, unsigned short nServerPort,
                               unsigned int nConnectTimeoutMilliSecond);
    static uint64_t ConnectDeadlineMs(const ConnectInfo& info);
    // A connect is no longer in progress (it ended, or its record closed).
    void ForgetAsyncConnect(uint32_t nConnectId);

    std::vector<ConnectInfo*> m_vecNewClient GUARDED_BY(m_lock);  // owned heap records
    std::map<uint32_t, ConnectInfo*> m_mapAsyncNewClient;         // connects in progress -> table records
    // Monotonic ms of the earliest time-out in m_mapAsyncNewClient (UINT64_MAX:
    // none, and then a pass reads no clock for them); may be early after a
    // connect ends while others are in progress, never late.
    uint64_t m_nNextConnectTimeoutMs;
};

}  // namespace tovr_lib

#endif
