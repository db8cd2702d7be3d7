#ifndef TOVR_LIB_ASN_STREAM_TRANSFER_H
#define TOVR_LIB_ASN_STREAM_TRANSFER_H

#include <atomic>
#include <cstdint>
#include <string>

#include "asn_framing.h"
#include "asn_recv_buffer.h"

namespace tovr_lib {

class CDataBufferSTLDeque;
class CNetflowTokenBucket;
class CRecvBacklog;

// Largest number of bytes one connection may hold as an incomplete packet;
// 0 means no limit. Written at start and on reloads, read by engine threads.
extern std::atomic<unsigned int> g_nTovrRecvPacketMaxSize;

void SetTovrRecvPacketMaxSize(unsigned int nMaxSize);

// Results shared by the transfer functions and the engines that call them.
enum {
    TOVR_NET_OK = 0,
    TOVR_NET_STOPPED = -1,      // the caller's run flag was found cleared
    TOVR_NET_WOULD_BLOCK = -2,  // the socket took less than offered
    TOVR_NET_NO_TOKEN = -3,     // the token bucket granted nothing (more)
    TOVR_NET_PEER_CLOSED = -4,  // a read returned 0
    TOVR_NET_BAD_STREAM = -5,   // framing violation or packet over the limit
    TOVR_NET_MORE_WORK = -6,    // call again: more data may be waiting
};

// Reads the non-blocking socket `fd` into the connection's receive buffer and
// pushes every complete packet onto `revBuffer` (normal priority, `nAppend`
// as its tag, the measured speed). A positive result is the errno of a failed
// read. The receive buffer is doubled here when a packet outgrows it; its
// packet start time is kept here, on the monotonic millisecond clock, for the
// speed (bytes per second) that goes with each packet.
int ReceiveAsnBufData(const std::atomic<uint32_t>& nContinue, int fd, int nAppend, const std::string& strIp,
                      unsigned short nPort, AsnRecvBuffer& recvBuf, TovrNetPacketCompleteFun pFunTovrNetPacketComplete,
                      CDataBufferSTLDeque& revBuffer, CNetflowTokenBucket* pTokenBucket);

// Limits of one ReceiveAsnBufData call beyond those above.
struct AsnRecvLimits {
    // A packet whose header announces more bytes is a bad stream (-5) as soon
    // as the header has arrived, and no incomplete packet may hold more.
    // 0: only g_nTovrRecvPacketMaxSize applies, as in the call without limits.
    unsigned int nMaxPacketSize = 0;
    // Bytes the call may read before it returns TOVR_NET_MORE_WORK, so one
    // busy connection leaves room for the others of its engine; 0: no cap.
    unsigned int nMaxReadBytes = 0;
    // Counts every packet before it is queued; once the connection is to be
    // held the call reads no more and returns TOVR_NET_MORE_WORK. Null:
    // nothing is counted.
    CRecvBacklog* pBacklog = nullptr;
};

int ReceiveAsnBufData(const std::atomic<uint32_t>& nContinue, int fd, int nAppend, const std::string& strIp,
                      unsigned short nPort, AsnRecvBuffer& recvBuf, TovrNetPacketCompleteFun pFunTovrNetPacketComplete,
                      CDataBufferSTLDeque& revBuffer, CNetflowTokenBucket* pTokenBucket, const AsnRecvLimits& limits);

// Writes the rest of the pending packet `pSendData` (taken from `sendBuffer`,
// an entry of bytes or a gather entry) and releases it with
// sendBuffer.FreePopData once it is written completely. A positive result is
// the errno of a failed write.
int SendAsnBufData(const std::atomic<uint32_t>& nContinue, int fd, unsigned int nConnectId, const std::string& strIp,
                   unsigned short nPort, char*& pSendData, unsigned int& nSendDataLen, unsigned int& nSendDataUsedLen,
                   CDataBufferSTLDeque& sendBuffer, CNetflowTokenBucket* pTokenBucket);

// The same with at most nMaxWriteBytes written (0: no cap); a write that
// used the whole cap before the packet is finished returns
// TOVR_NET_MORE_WORK, so one connection leaves room for the others.
int SendAsnBufData(const std::atomic<uint32_t>& nContinue, int fd, unsigned int nConnectId, const std::string& strIp,
                   unsigned short nPort, char*& pSendData, unsigned int& nSendDataLen, unsigned int& nSendDataUsedLen,
                   CDataBufferSTLDeque& sendBuffer, CNetflowTokenBucket* pTokenBucket, unsigned int nMaxWriteBytes);

}  // namespace tovr_lib

#endif  // TOVR_LIB_ASN_STREAM_TRANSFER_H
