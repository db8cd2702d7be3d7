/*
 * Moves ASN packets between a non-blocking socket and the engine's data queues. On receive, a
 * CRecvCall repeats one cycle until a step yields a result: grow a full buffer, read as much as
 * the read budget and the token bucket allow, cut whole packets with the completeness function,
 * queue them with a measured speed, then decide whether to read again. On send, one call writes
 * part of the pending packet, plain or gather, within its tokens and optional byte cap. Tokens are
 * granted before a system call, and any that the call does not use are returned to the bucket.
 */
#include "asn_stream_transfer.h"

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "data_buffer_stl_deque.h"
#include "fatal_exit.h"
#include "log.h"
#include "recv_backlog.h"
#include "time_util.h"
#include "token_bucket.h"

namespace tovr_lib {

// Process-wide size limit for a waiting incomplete packet; 0 means no limit. It is read with
// relaxed order because it guards no other data.
std::atomic<unsigned int> g_nTovrRecvPacketMaxSize(0);

void SetTovrRecvPacketMaxSize(unsigned int nMaxSize)
{
    g_nTovrRecvPacketMaxSize.store(nMaxSize, std::memory_order_relaxed);
}

namespace {

// Packets cut in one call before it yields to the other connections (-6).
const int kPacketsPerCall = 50;
// Pieces of a gather packet offered to one write; the rest go in the next.
const int kMaxGatherIov = 16;

// Asks the bucket for up to nWanted tokens, refilling once when it is empty.
unsigned int GrantTokens(CNetflowTokenBucket* pTokenBucket, unsigned int nWanted)
{
    // With no bucket every request is granted in full.
    if (pTokenBucket == nullptr) {
        return nWanted;
    }
    unsigned int nGrant = pTokenBucket->GetToken(nWanted);
    if (nGrant == 0) {
        // GenNewToken refills only once a period has passed, so the second request may still grant
        // 0.
        pTokenBucket->GenNewToken();
        nGrant = pTokenBucket->GetToken(nWanted);
    }
    return nGrant;
}

void ReturnTokens(CNetflowTokenBucket* pTokenBucket, unsigned int nUnused)
{
    if (pTokenBucket != nullptr && nUnused > 0) {
        pTokenBucket->ReturnSomeToken(nUnused);
    }
}

// Writes up to nMax bytes of the pending packet from nOffset on, as send()
// would: a gather entry's pieces in one sendmsg, without copying them.
ssize_t SendSome(int fd, const char* pSendData, unsigned int nOffset, unsigned int nMax)
{
    // A null result means a plain contiguous packet.
    const CGatherPacket* pGather = CDataBufferSTLDeque::GatherOf(pSendData);
    if (pGather == nullptr) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        return send(fd, pSendData + nOffset, nMax, MSG_NOSIGNAL);
    }
    struct iovec iov[kMaxGatherIov];
    struct msghdr msg = {};
    msg.msg_iov = iov;
    // Slice fills at most kMaxGatherIov entries covering up to nMax bytes from nOffset; a short
    // gather write is finished by the next call.
    msg.msg_iovlen = static_cast<size_t>(pGather->Slice(nOffset, nMax, iov, kMaxGatherIov));
    return sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// Bytes per second, clamped: a 128 MiB packet times 1000 does not fit 32 bits.
unsigned int PacketSpeed(unsigned int nSize, uint64_t nElapsedMilliSecond)
{
    // QueuePacket keeps the elapsed time at 1 ms or more, so the division is defined; for example,
    // 2000 bytes over 4 ms gives 500000 bytes per second.
    const uint64_t nSpeed = static_cast<uint64_t>(nSize) * 1000u / nElapsedMilliSecond;
    return nSpeed > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(nSpeed);
}

// The incomplete packet at the start of the buffer breaks a limit: the
// engine's own limit counts the announced length as soon as the header is
// there; the process-wide one counts only what waits, so a larger packet that
// completes within one read still passes it.
bool IsIncompletePacketOverLimit(const char* pBuf, unsigned int nRemain, const AsnRecvLimits& limits, const char* szIp,
                                 unsigned short nPort, unsigned int nConnectId)
{
    unsigned int nMax = limits.nMaxPacketSize;
    uint64_t nSize = nRemain;
    if (nMax != 0) {
        // For example, with an engine limit of 1000 and 10 waiting bytes whose header announces
        // 5000, the size checked is 5000 and the stream is rejected; under the process-wide limit
        // of 1000, the same 10 bytes pass.
        nSize =
            std::max<uint64_t>(nSize, AsnAnnouncedPacketLength(reinterpret_cast<const unsigned char*>(pBuf), nRemain));
    } else {
        nMax = g_nTovrRecvPacketMaxSize.load(std::memory_order_relaxed);
    }
    if (nMax == 0 || nSize <= nMax) {
        return false;
    }
    Log(LOG_LEVEL_WARNING,
        "ReceiveAsnBufData(packet size is over than the max size, now data size: %u, "
        "the max size: %u, ip: %s, port: %hu, connect id: %u)",
        static_cast<unsigned int>(std::min<uint64_t>(nSize, UINT_MAX)), nMax, szIp, nPort, nConnectId);
    return true;
}

// One ReceiveAsnBufData call on one connection: what it reads from, where the
// packets go and what it may still do before it yields.
class CRecvCall {
public:
    // Results of a step that are no result of the call: go on, read again.
    static const int kGoOn = INT_MIN;
    // Both sit at the bottom of int, apart from the positive errno values and the library codes
    // that Run returns.
    static const int kReadAgain = INT_MIN + 1;

    // m_szIp points into strIp, and m_buf and m_limits are references, so all three must outlive
    // the object; ReceiveAsnBufData keeps it on its own stack for one call.
    CRecvCall(int fd, int nAppend, const std::string& strIp, unsigned short nPort, AsnRecvBuffer& recvBuf,
              TovrNetPacketCompleteFun pFunComplete, CDataBufferSTLDeque& revBuffer, CNetflowTokenBucket* pTokenBucket,
              const AsnRecvLimits& limits)
        : m_fd(fd),
          m_nAppend(nAppend),
          m_nConnectId(static_cast<unsigned int>(nAppend)),
          m_szIp(strIp.c_str()),
          m_nPort(nPort),
          m_buf(recvBuf),
          m_pFunComplete(pFunComplete),
          m_revBuffer(revBuffer),
          m_pTokenBucket(pTokenBucket),
          m_limits(limits),
          m_nPacketsLeft(kPacketsPerCall),
          m_nReadBudget(limits.nMaxReadBytes)
    {}

    int Run(const std::atomic<uint32_t>& nContinue);

private:
    // One read: the free space it found, the bytes it asked for, those the
    // bucket granted and those it got.
    struct ReadStep {
        unsigned int nFree;
        unsigned int nAsk;
        unsigned int nGrant;
        unsigned int nRead;
    };

    int MakeRoom();
    int Read(ReadStep& step);
    int CutPackets();
    void QueuePacket(const char* pPacket, unsigned int nSize, uint64_t nNow, unsigned int& nDataLeft);
    int AfterRead(const ReadStep& step);

    const int m_fd;
    const int m_nAppend;
    const unsigned int m_nConnectId;
    const char* const m_szIp;
    const unsigned short m_nPort;
    AsnRecvBuffer& m_buf;
    const TovrNetPacketCompleteFun m_pFunComplete;
    CDataBufferSTLDeque& m_revBuffer;
    CNetflowTokenBucket* const m_pTokenBucket;
    const AsnRecvLimits& m_limits;
    int m_nPacketsLeft;
    unsigned int m_nReadBudget;
};

int CRecvCall::Run(const std::atomic<uint32_t>& nContinue)
{
    // The buffer must exist and its free count may not exceed its length.
    assert(m_buf.pBuf != nullptr && m_buf.nUnused <= m_buf.nLen);
    // Packet speeds are intervals: measured on the monotonic clock.
    if (m_buf.Empty()) {
        // An empty buffer means no packet is partly read, so the next packet's time starts at this
        // call.
        m_buf.lPacketBeginMs = GetMonotonicMilliSecond();
    }
    for (;;) {
        // m_nPacketsLeft drops once for each queued packet and is checked only here, so the call
        // yields after more than 50 packets, counting every packet of the last read.
        if (m_nPacketsLeft < 0) {
            return TOVR_NET_MORE_WORK;
        }
        if (nContinue == 0) {
            return TOVR_NET_STOPPED;
        }
        int nRet = MakeRoom();
        if (nRet != kGoOn) {
            return nRet;
        }
        ReadStep step = {};
        nRet = Read(step);
        // EINTR: nothing was read and the tokens were returned, so the cycle starts over without
        // cutting.
        if (nRet == kReadAgain) {
            continue;
        }
        if (nRet == kGoOn) {
            nRet = CutPackets();
        }
        if (nRet == kGoOn) {
            nRet = AfterRead(step);
        }
        if (nRet != kGoOn) {
            return nRet;
        }
        // The read filled all free space: the socket may hold more.
    }
}

// A full buffer holds the start of a packet larger than itself: it doubles.
int CRecvCall::MakeRoom()
{
    // Free space is zero only when CutPackets left an incomplete packet that fills the whole
    // buffer.
    if (m_buf.nUnused != 0) {
        return kGoOn;
    }
    // Same bound as the assertion in Double: a larger buffer could not be doubled within 32 bits.
    if (m_buf.nLen > UINT_MAX / 2) {
        Log(LOG_LEVEL_WARNING,
            "ReceiveAsnBufData(packet size is over than the max size, now data size: %u, "
            "the max size: %u, ip: %s, port: %hu, connect id: %u)",
            m_buf.nLen, TOVR_MAX_ASN_PACKET_SIZE, m_szIp, m_nPort, m_nConnectId);
        return TOVR_NET_BAD_STREAM;
    }
    if (!m_buf.Double()) {
        Log(LOG_LEVEL_ERROR,
            "ReceiveAsnBufData(realloc is failed, new size: %u, ip: %s, port: %hu, "
            "connect id: %u)",
            m_buf.nLen * 2, m_szIp, m_nPort, m_nConnectId);
        // A failed realloc leaves the old block in place, but the process ends here rather than
        // drop the stream.
        FatalExit(1);
    }
    Log(LOG_LEVEL_INFO, "ReceiveAsnBufData(realloc, new size: %u, ip: %s, port: %hu, connect id: %u)", m_buf.nLen,
        m_szIp, m_nPort, m_nConnectId);
    return kGoOn;
}

// Reads as much of the free space as the read budget and the bucket allow.
int CRecvCall::Read(ReadStep& step)
{
    step.nFree = m_buf.nUnused;
    // When a budget is set, the request is capped by what is left of it; for example, 100000 bytes
    // free with 65536 left asks for 65536.
    step.nAsk = m_limits.nMaxReadBytes != 0 ? std::min(step.nFree, m_nReadBudget) : step.nFree;
    step.nGrant = GrantTokens(m_pTokenBucket, step.nAsk);
    if (step.nGrant == 0) {
        Log(LOG_LEVEL_DEBUG, "ReceiveAsnBufData(recv data no valid token, ip: %s, port: %hu, connect id: %u)", m_szIp,
            m_nPort, m_nConnectId);
        return TOVR_NET_NO_TOKEN;
    }
    const ssize_t nRead = recv(m_fd, m_buf.FreeSpace(), step.nGrant, 0);
    // recv returns 0 on an orderly shutdown by the peer; the unused grant goes back first.
    if (nRead == 0) {
        ReturnTokens(m_pTokenBucket, step.nGrant);
        Log(LOG_LEVEL_INFO,
            "ReceiveAsnBufData(the connect is closed by the remote, ip: %s, port: %hu, fd: %d, "
            "connect id: %u)",
            m_szIp, m_nPort, m_fd, m_nConnectId);
        return TOVR_NET_PEER_CLOSED;
    }
    if (nRead < 0) {
        const int nErr = errno;
        ReturnTokens(m_pTokenBucket, step.nGrant);
        if (nErr == EINTR) {
            return kReadAgain;
        }
        if (nErr == EAGAIN || nErr == EWOULDBLOCK) {
            // The socket is drained for now; the packets already cut have been queued.
            return TOVR_NET_OK;
        }
        Log(LOG_LEVEL_WARNING,
            "ReceiveAsnBufData(the connect occur some error, errno: %d, ip: %s, port: %hu, "
            "fd: %d, connect id: %u)",
            nErr, m_szIp, m_nPort, m_fd, m_nConnectId);
        // Other failures are returned as the positive errno.
        return nErr;
    }
    step.nRead = static_cast<unsigned int>(nRead);
    // Received moves the used/free split forward by the bytes just read.
    m_buf.Received(step.nRead);
    return kGoOn;
}

// Queues every whole packet of the buffer and checks what is left of the next.
int CRecvCall::CutPackets()
{
    // Every packet of this read arrived at the same moment: one clock read.
    const uint64_t nNow = GetMonotonicMilliSecond();
    const unsigned int nDataLen = m_buf.Used();
    unsigned int nDataLeft = nDataLen;
    unsigned int nOversize = 0;  // a whole packet over the engine's own limit: no more are queued
    const AsnCutResult cut =
        CutAsnPackets(m_buf.pBuf, nDataLen, m_pFunComplete, [&](const char* pPacket, unsigned int nSize) {
            // Once one whole packet is over the engine's limit, no later packet of this read is
            // queued; nOversize keeps the largest such size for the log line.
            if (nOversize != 0 || (m_limits.nMaxPacketSize != 0 && nSize > m_limits.nMaxPacketSize)) {
                nOversize = std::max(nOversize, nSize);
                return;
            }
            QueuePacket(pPacket, nSize, nNow, nDataLeft);
        });
    // The uncut bytes are left at the start of the buffer, where the limit check below reads them.
    // This happens before any rejection, so the buffer stays consistent either way.
    m_buf.KeepFirst(cut.nRemain);

    if (nOversize != 0) {
        Log(LOG_LEVEL_WARNING,
            "ReceiveAsnBufData(packet size is over than the max size, now data size: %u, "
            "the max size: %u, ip: %s, port: %hu, connect id: %u)",
            nOversize, m_limits.nMaxPacketSize, m_szIp, m_nPort, m_nConnectId);
        return TOVR_NET_BAD_STREAM;
    }
    if (cut.nRemain > 0) {
        // A negative last answer means the completeness function rejected the bytes instead of
        // asking for more.
        if (cut.nLastAnswer < 0) {
            Log(LOG_LEVEL_WARNING,
                "ReceiveAsnBufData(packet complete check failed, ip: %s, port: %hu, "
                "connect id: %u)",
                m_szIp, m_nPort, m_nConnectId);
            return TOVR_NET_BAD_STREAM;
        }
        if (IsIncompletePacketOverLimit(m_buf.pBuf, cut.nRemain, m_limits, m_szIp, m_nPort, m_nConnectId)) {
            return TOVR_NET_BAD_STREAM;
        }
    }
    return kGoOn;
}

void CRecvCall::QueuePacket(const char* pPacket, unsigned int nSize, uint64_t nNow, unsigned int& nDataLeft)
{
    --m_nPacketsLeft;
    // This keeps the elapsed time at 1 ms or more: a packet begun at 100 and cut at 100 counts
    // from 99, so 500 bytes give 500000 bytes per second.
    if (nNow <= m_buf.lPacketBeginMs) {
        m_buf.lPacketBeginMs = nNow - 1;
    }
    const uint64_t nElapsed = nNow - m_buf.lPacketBeginMs;
    const unsigned int nSpeed = PacketSpeed(nSize, nElapsed);
    // The level check skips formatting arguments that would be dropped anyway.
    if (g_nLogLevel.load(std::memory_order_relaxed) <= 1) {
        Log(LOG_LEVEL_LOWEST,
            "ReceiveAsnBufData(receive complete packet, package size: %u, time: %d, "
            "size: %d, speed: %u, ip: %s, port: %hu, connect id: %u)",
            nSize, static_cast<int>(nElapsed), static_cast<int>(nDataLeft), nSpeed, m_szIp, m_nPort, m_nConnectId);
    }
    // The next packet's time is counted from this one's arrival.
    m_buf.lPacketBeginMs = nNow;
    // The backlog is counted before the push, and the count is released if Push3 fails, so the
    // backlog matches what was really queued.
    if (m_limits.pBacklog != nullptr) {
        m_limits.pBacklog->Add(m_nConnectId, nSize);
    }
    if (m_revBuffer.Push3(pPacket, nSize, nSpeed, m_nAppend, TOVR_DATA_NORMAL_PRI) != 0 &&
        m_limits.pBacklog != nullptr) {
        m_limits.pBacklog->Release(m_nConnectId, nSize);
    }
    // nDataLeft counts the cut bytes not yet queued, which is what the log lines print.
    nDataLeft -= nSize;
    if (nDataLeft > 0 && g_nLogLevel.load(std::memory_order_relaxed) <= 1) {
        Log(LOG_LEVEL_LOWEST,
            "ReceiveAsnBufData(receive other packet in this step, now data size: %u, "
            "ip: %s, port: %hu, connect id: %u)",
            nDataLeft, m_szIp, m_nPort, m_nConnectId);
    }
}

// Whether the call reads on after a read that was taken in whole.
int CRecvCall::AfterRead(const ReadStep& step)
{
    // The whole grant was read but the bucket granted less than was asked: reading waits for
    // tokens. The grant was used in full, so nothing is returned.
    if (step.nRead == step.nGrant && step.nGrant < step.nAsk) {
        Log(LOG_LEVEL_LOWEST,
            "ReceiveAsnBufData(no more token, recv buf unused size: %u, token size: %u, "
            "real recv size: %d, connect id: %u)",
            step.nFree, step.nGrant, static_cast<int>(step.nRead), m_nConnectId);
        return TOVR_NET_NO_TOKEN;
    }
    // A short read means the socket held no more, so the tokens not used go back and the call
    // ends.
    if (step.nRead < step.nGrant) {
        Log(LOG_LEVEL_LOWEST,
            "ReceiveAsnBufData(need retry read, recv buf unused size: %u, token size: %u, "
            "real recv size: %d, connect id: %u)",
            step.nFree, step.nGrant, static_cast<int>(step.nRead), m_nConnectId);
        ReturnTokens(m_pTokenBucket, step.nGrant - step.nRead);
        return TOVR_NET_OK;
    }
    // Only a read that filled its request reaches this point. For example, a budget of 65536 with
    // a 65536-byte read leaves 0, and the call yields.
    if (m_limits.nMaxReadBytes != 0) {
        m_nReadBudget -= step.nRead;
        if (m_nReadBudget == 0) {
            // Level-triggered interest reports the rest in a later pass.
            return TOVR_NET_MORE_WORK;
        }
    }
    if (m_limits.pBacklog != nullptr && m_limits.pBacklog->ShouldHold(m_nConnectId)) {
        return TOVR_NET_MORE_WORK;  // the engine stops reading until the user catches up
    }
    return kGoOn;
}

}  // namespace

int ReceiveAsnBufData(const std::atomic<uint32_t>& nContinue, int fd, int nAppend, const std::string& strIp,
                      unsigned short nPort, AsnRecvBuffer& recvBuf, TovrNetPacketCompleteFun pFunTovrNetPacketComplete,
                      CDataBufferSTLDeque& revBuffer, CNetflowTokenBucket* pTokenBucket)
{
    // Same call with a default-constructed AsnRecvLimits.
    return ReceiveAsnBufData(nContinue, fd, nAppend, strIp, nPort, recvBuf, pFunTovrNetPacketComplete, revBuffer,
                             pTokenBucket, AsnRecvLimits());
}

int ReceiveAsnBufData(const std::atomic<uint32_t>& nContinue, int fd, int nAppend, const std::string& strIp,
                      unsigned short nPort, AsnRecvBuffer& recvBuf, TovrNetPacketCompleteFun pFunTovrNetPacketComplete,
                      CDataBufferSTLDeque& revBuffer, CNetflowTokenBucket* pTokenBucket, const AsnRecvLimits& limits)
{
    CRecvCall call(fd, nAppend, strIp, nPort, recvBuf, pFunTovrNetPacketComplete, revBuffer, pTokenBucket, limits);
    return call.Run(nContinue);
}

int SendAsnBufData(const std::atomic<uint32_t>& nContinue, int fd, unsigned int nConnectId, const std::string& strIp,
                   unsigned short nPort, char*& pSendData, unsigned int& nSendDataLen, unsigned int& nSendDataUsedLen,
                   CDataBufferSTLDeque& sendBuffer, CNetflowTokenBucket* pTokenBucket)
{
    // Same call with a byte cap of 0, which means no cap.
    return SendAsnBufData(nContinue, fd, nConnectId, strIp, nPort, pSendData, nSendDataLen, nSendDataUsedLen,
                          sendBuffer, pTokenBucket, 0);
}

int SendAsnBufData(const std::atomic<uint32_t>& nContinue, int fd, unsigned int nConnectId, const std::string& strIp,
                   unsigned short nPort, char*& pSendData, unsigned int& nSendDataLen, unsigned int& nSendDataUsedLen,
                   CDataBufferSTLDeque& sendBuffer, CNetflowTokenBucket* pTokenBucket, unsigned int nMaxWriteBytes)
{
    // A null pointer means no packet is pending.
    if (pSendData == nullptr) {
        return TOVR_NET_OK;
    }
    // A pending packet always has unsent bytes left.
    assert(nSendDataUsedLen < nSendDataLen);
    const char* szIp = strIp.c_str();
    const unsigned int nRest = nSendDataLen - nSendDataUsedLen;
    // For example, 10000 bytes left with a cap of 4096 asks for 4096.
    const unsigned int nAsk = nMaxWriteBytes != 0 ? std::min(nRest, nMaxWriteBytes) : nRest;
    const unsigned int nGrant = GrantTokens(pTokenBucket, nAsk);
    if (nGrant == 0) {
        Log(LOG_LEVEL_DEBUG, "SendAsnBufData(send data no valid token, ip: %s, port: %hu, connect id: %u)", szIp, nPort,
            nConnectId);
        return TOVR_NET_NO_TOKEN;
    }

    ssize_t nWritten = 0;
    for (;;) {
        if (nContinue == 0) {
            // The grant is unused on every early return, so it goes back to the bucket.
            ReturnTokens(pTokenBucket, nGrant);
            return TOVR_NET_STOPPED;
        }
        nWritten = SendSome(fd, pSendData, nSendDataUsedLen, nGrant);
        if (nWritten > 0) {
            break;
        }
        if (nWritten == 0) {
            // A zero-byte write is tried again; only errors and progress leave the loop.
            continue;
        }
        const int nErr = errno;
        if (nErr == EINTR) {
            continue;
        }
        ReturnTokens(pTokenBucket, nGrant);
        if (nErr == EAGAIN || nErr == EWOULDBLOCK) {
            Log(LOG_LEVEL_LOWEST, "SendAsnBufData(again, need send size: %u, ip: %s, port: %hu, connect id: %u)",
                nGrant, szIp, nPort, nConnectId);
            return TOVR_NET_WOULD_BLOCK;
        }
        Log(LOG_LEVEL_WARNING,
            "SendAsnBufData(the connect occur some error, need send size: %u, errno: %d, ip: %s, "
            "port: %hu, fd: %d, connect id: %u)",
            nGrant, nErr, szIp, nPort, fd, nConnectId);
        return nErr;
    }

    const unsigned int nSent = static_cast<unsigned int>(nWritten);
    // The whole rest went out: the packet is freed and the caller's three variables are reset for
    // the next one.
    if (nSent == nGrant && nGrant == nRest) {
        Log(LOG_LEVEL_LOWEST,
            "SendAsnBufData(send is ok, real send size equal to need send size, send size: %u, "
            "packet size: %u, ip: %s, port: %hu, connect id: %u)",
            nSent, nSendDataLen, szIp, nPort, nConnectId);
        sendBuffer.FreePopData(pSendData);
        pSendData = nullptr;
        nSendDataLen = 0;
        nSendDataUsedLen = 0;
        // Reports a stop that came during the write, even though the packet was finished.
        return nContinue == 0 ? TOVR_NET_STOPPED : TOVR_NET_OK;
    }
    Log(LOG_LEVEL_LOWEST,
        "SendAsnBufData(need send size: %u, token size: %u, real send size: %d, ip: %s, port: %hu, "
        "connect id: %u)",
        nRest, nGrant, static_cast<int>(nWritten), szIp, nPort, nConnectId);
    // Only the unsent part of the grant is returned, and the offset moves by what was written.
    ReturnTokens(pTokenBucket, nGrant - nSent);
    nSendDataUsedLen += nSent;
    if (nSent < nGrant) {
        return TOVR_NET_WOULD_BLOCK;
    }
    // The grant was written in full: a smaller grant than asked means the tokens ran out,
    // otherwise the byte cap ended the call; with 10000 left and a cap of 4096, the offset grows
    // by 4096 and the result is MORE_WORK.
    return nGrant < nAsk ? TOVR_NET_NO_TOKEN : TOVR_NET_MORE_WORK;
}

}  // namespace tovr_lib
