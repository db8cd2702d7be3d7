// CPeerSender: how a source read thread hands encoded replies to the peer
// agents' connections, and learns that a connection holds enough unsent data
// that it should stop reading ahead for it (a destination that does not
// read). The source manager implements it over its listener engine.
//
// Threads: both operations are called from the read threads, concurrently.
#ifndef QUV_FILE_TRANS_SVR_PEER_SENDER_H
#define QUV_FILE_TRANS_SVR_PEER_SENDER_H

#include <cstdint>

class CPeerSender {
public:
    // Queues a copy of one encoded packet for the connection (dropped later
    // when the connection has gone). False when the connection is now full.
    virtual bool SendToPeer(uint32_t nConnectId, const char* pData, uint32_t nLen) = 0;
    // Waits up to nTimeoutMs for the connection to have room; true when it
    // has (also when it has gone).
    virtual bool WaitPeerRoom(uint32_t nConnectId, uint32_t nTimeoutMs) = 0;

protected:
    ~CPeerSender() = default;
};

#endif
