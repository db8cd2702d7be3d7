#ifndef TOVR_LIB_CONNECT_INFO_H
#define TOVR_LIB_CONNECT_INFO_H

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>

#include "asn_recv_buffer.h"

namespace tovr_lib {

// A packet taken from an engine's send queue that waits on its connection
// behind the packet being written; released with FreePopData.
struct BufDeq {
    char* pBuf;
    uint32_t nSize;
};

// The record of one connection of a multi-connection engine, owned by the
// engine thread. Constructing or destroying a record touches only the address
// string and the deque: the socket, the receive buffer and the packets are
// released by the engine (CNetworkMultiBase::CloseConnectInfo), so a record
// can be copied field by field when it moves into the engine's table.
//
// Send side of a connection, oldest first:
//
//   pSendData (being written, nSendDataUsedLen of nSendDataLen done)
//      <- deqSend.front() <- ... <- deqSend.back() <- send queue
struct ConnectInfo {
    uint32_t nConnectId = 0;          // never 0 for a connection; 0 marks the loop's special records
    int sockFd = -1;                  // non-blocking socket
    bool bNeedTestConnected = false;  // an asynchronous connect is still in progress
    uint64_t lBeginTime = 0;          // monotonic ms when the connect started; 0 when accepted
    uint32_t nConnectTimeout = 0;     // connect time-out in ms; 0 when accepted
    std::string strIp;                // peer address, dotted IPv4
    uint16_t nPort = 0;               // peer port
    AsnRecvBuffer recvBuf;            // grown by ReceiveAsnBufData, shrunk back when idle
    char* pSendData = nullptr;        // packet being written; null when none
    uint32_t nSendDataLen = 0;
    uint32_t nSendDataUsedLen = 0;
    time_t nLastAccessTime = 0;  // engine time (s) of the last traffic
    std::deque<BufDeq> deqSend;  // packets behind pSendData
    uint32_t nWantedEvents = 0;  // epoll interest the engine asked for last
    bool bRecvHeld = false;      // not read until its user processes its backlog
    // While it has data to send and a stall time is set: the bytes its
    // socket held unacknowledged at the last write that moved bytes (or
    // found it waiting), or when its peer last got the time again.
    uint32_t nSendStalledOutq = 0;

    bool HasPendingData() const { return pSendData != nullptr || !deqSend.empty(); }
};

}  // namespace tovr_lib

#endif
