// CPeerSender: how a source read thread hands encoded replies to the peer
// agents' connections, learns whether a connection can take more now (a
// destination that does not read holds enough unsent data that its requests
// wait, and so does every destination while all of them together hold the
// source's window budget), and tells that a request the connection sent is
// finished, so that
// the listener reads that connection on. The source manager implements it
// over its listener engine.
//
// Threads: every operation is called from the read threads, concurrently.
#ifndef QUV_FILE_TRANS_SVR_PEER_SENDER_H
#define QUV_FILE_TRANS_SVR_PEER_SENDER_H

#include <cstdint>
#include <memory>

#include "gather_packet.h"

class CPeerSender {
public:
    enum class Room {
        ROOM,         // it takes more now (also when it has gone)
        PEER_FULL,    // it holds its own limit unsent: it reads too little
        BUDGET_FULL,  // all peers together hold the window budget
    };

    // Queues a copy of one encoded packet for the connection (dropped later
    // when the connection has gone).
    virtual void SendToPeer(uint32_t nConnectId, const char* pData, uint32_t nLen) = 0;
    // Queues a packet whose long spans are sent from where they lie.
    virtual void SendGatherToPeer(uint32_t nConnectId, std::unique_ptr<tovr_lib::CGatherPacket> pPacket) = 0;
    virtual Room RoomFor(uint32_t nConnectId) = 0;
    // A request packet of nSize bytes from the connection is served or dropped.
    virtual void RequestDone(uint32_t nConnectId, uint32_t nSize) = 0;
    // Closes the connection; what it holds unsent goes with it.
    virtual void ClosePeer(uint32_t nConnectId) = 0;

protected:
    ~CPeerSender() = default;
};

#endif
