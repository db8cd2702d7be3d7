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
    if (pTokenBucket == nullptr) {
        return nWanted;
    }
    unsigned int nGrant = pTokenBucket->GetToken(nWanted);
    if (nGrant == 0) {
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
    const CGatherPacket* pGather = CDataBufferSTLDeque::GatherOf(pSendData);
    if (pGather == nullptr) {
        return send(fd, pSendData + nOffset, nMax, MSG_NOSIGNAL);
    }
    struct iovec iov[kMaxGatherIov];
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(pGather->Slice(nOffset, nMax, iov, kMaxGatherIov));
    return sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// Bytes per second, clamped: a 128 MiB packet times 1000 does not fit 32 bits.
unsigned int PacketSpeed(unsigned int nSize, uint64_t nElapsedMilliSecond)
{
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

}  // namespace

int ReceiveAsnBufData(const std::atomic<uint32_t>& nContinue, int fd, int nAppend, const std::string& strIp,
                      unsigned short nPort, char*& pReceiveBuf, unsigned int& nReceiveBufLen,
                      unsigned int& nReceiveBufUnusedLen, uint64_t& lNowPacketBeginRecvTime,
                      TovrNetPacketCompleteFun pFunTovrNetPacketComplete, CDataBufferSTLDeque& revBuffer,
                      CNetflowTokenBucket* pTokenBucket)
{
    return ReceiveAsnBufData(nContinue, fd, nAppend, strIp, nPort, pReceiveBuf, nReceiveBufLen, nReceiveBufUnusedLen,
                             lNowPacketBeginRecvTime, pFunTovrNetPacketComplete, revBuffer, pTokenBucket,
                             AsnRecvLimits());
}

int ReceiveAsnBufData(const std::atomic<uint32_t>& nContinue, int fd, int nAppend, const std::string& strIp,
                      unsigned short nPort, char*& pReceiveBuf, unsigned int& nReceiveBufLen,
                      unsigned int& nReceiveBufUnusedLen, uint64_t& lNowPacketBeginRecvTime,
                      TovrNetPacketCompleteFun pFunTovrNetPacketComplete, CDataBufferSTLDeque& revBuffer,
                      CNetflowTokenBucket* pTokenBucket, const AsnRecvLimits& limits)
{
    assert(pReceiveBuf != nullptr && nReceiveBufUnusedLen <= nReceiveBufLen);
    const char* szIp = strIp.c_str();
    const unsigned int nConnectId = static_cast<unsigned int>(nAppend);

    // Packet speeds are intervals: measured on the monotonic clock.
    if (nReceiveBufUnusedLen == nReceiveBufLen) {
        lNowPacketBeginRecvTime = GetMonotonicMilliSecond();
    }
    int nPacketsLeft = kPacketsPerCall;
    unsigned int nReadBudget = limits.nMaxReadBytes;

    for (;;) {
        if (nPacketsLeft < 0) {
            return TOVR_NET_MORE_WORK;
        }
        if (nContinue == 0) {
            return TOVR_NET_STOPPED;
        }

        if (nReceiveBufUnusedLen == 0) {
            // Full buffer: the packet at its start is larger than the buffer.
            if (nReceiveBufLen > UINT_MAX / 2) {
                Log(LOG_LEVEL_WARNING,
                    "ReceiveAsnBufData(packet size is over than the max size, now data size: %u, "
                    "the max size: %u, ip: %s, port: %hu, connect id: %u)",
                    nReceiveBufLen, TOVR_MAX_ASN_PACKET_SIZE, szIp, nPort, nConnectId);
                return TOVR_NET_BAD_STREAM;
            }
            const unsigned int nNewLen = nReceiveBufLen * 2;
            char* pNew = static_cast<char*>(realloc(pReceiveBuf, nNewLen));
            if (pNew == nullptr) {
                Log(LOG_LEVEL_ERROR,
                    "ReceiveAsnBufData(realloc is failed, new size: %u, ip: %s, port: %hu, "
                    "connect id: %u)",
                    nNewLen, szIp, nPort, nConnectId);
                FatalExit(1);
            }
            pReceiveBuf = pNew;
            nReceiveBufUnusedLen = nReceiveBufLen;
            nReceiveBufLen = nNewLen;
            Log(LOG_LEVEL_INFO, "ReceiveAsnBufData(realloc, new size: %u, ip: %s, port: %hu, connect id: %u)", nNewLen,
                szIp, nPort, nConnectId);
        }

        const unsigned int nFree = nReceiveBufUnusedLen;
        const unsigned int nAsk = limits.nMaxReadBytes != 0 ? std::min(nFree, nReadBudget) : nFree;
        const unsigned int nGrant = GrantTokens(pTokenBucket, nAsk);
        if (nGrant == 0) {
            Log(LOG_LEVEL_DEBUG, "ReceiveAsnBufData(recv data no valid token, ip: %s, port: %hu, connect id: %u)", szIp,
                nPort, nConnectId);
            return TOVR_NET_NO_TOKEN;
        }

        const ssize_t nRead = recv(fd, pReceiveBuf + (nReceiveBufLen - nFree), nGrant, 0);
        if (nRead == 0) {
            ReturnTokens(pTokenBucket, nGrant);
            Log(LOG_LEVEL_INFO,
                "ReceiveAsnBufData(the connect is closed by the remote, ip: %s, port: %hu, fd: %d, "
                "connect id: %u)",
                szIp, nPort, fd, nConnectId);
            return TOVR_NET_PEER_CLOSED;
        }
        if (nRead < 0) {
            const int nErr = errno;
            ReturnTokens(pTokenBucket, nGrant);
            if (nErr == EINTR) {
                continue;
            }
            if (nErr == EAGAIN || nErr == EWOULDBLOCK) {
                return TOVR_NET_OK;
            }
            Log(LOG_LEVEL_WARNING,
                "ReceiveAsnBufData(the connect occur some error, errno: %d, ip: %s, port: %hu, "
                "fd: %d, connect id: %u)",
                nErr, szIp, nPort, fd, nConnectId);
            return nErr;
        }
        nReceiveBufUnusedLen -= static_cast<unsigned int>(nRead);

        // Every packet of this read arrived at the same moment: one clock read.
        const uint64_t nNow = GetMonotonicMilliSecond();
        const unsigned int nDataLen = nReceiveBufLen - nReceiveBufUnusedLen;
        unsigned int nDataLeft = nDataLen;
        unsigned int nOversize = 0;  // a whole packet over the engine's own limit: no more are queued
        const AsnCutResult cut = CutAsnPackets(
            pReceiveBuf, nDataLen, pFunTovrNetPacketComplete, [&](const char* pPacket, unsigned int nSize) {
                if (nOversize != 0 || (limits.nMaxPacketSize != 0 && nSize > limits.nMaxPacketSize)) {
                    nOversize = std::max(nOversize, nSize);
                    return;
                }
                --nPacketsLeft;
                if (nNow <= lNowPacketBeginRecvTime) {
                    lNowPacketBeginRecvTime = nNow - 1;
                }
                const uint64_t nElapsed = nNow - lNowPacketBeginRecvTime;
                const unsigned int nSpeed = PacketSpeed(nSize, nElapsed);
                if (g_nLogLevel.load(std::memory_order_relaxed) <= 1) {
                    Log(LOG_LEVEL_LOWEST,
                        "ReceiveAsnBufData(receive complete packet, package size: %u, time: %d, "
                        "size: %d, speed: %u, ip: %s, port: %hu, connect id: %u)",
                        nSize, static_cast<int>(nElapsed), static_cast<int>(nDataLeft), nSpeed, szIp, nPort,
                        nConnectId);
                }
                lNowPacketBeginRecvTime = nNow;
                if (limits.pBacklog != nullptr) {
                    limits.pBacklog->Add(nConnectId, nSize);
                }
                if (revBuffer.Push3(pPacket, nSize, nSpeed, nAppend, TOVR_DATA_NORMAL_PRI) != 0 &&
                    limits.pBacklog != nullptr) {
                    limits.pBacklog->Release(nConnectId, nSize);
                }
                nDataLeft -= nSize;
                if (nDataLeft > 0 && g_nLogLevel.load(std::memory_order_relaxed) <= 1) {
                    Log(LOG_LEVEL_LOWEST,
                        "ReceiveAsnBufData(receive other packet in this step, now data size: %u, "
                        "ip: %s, port: %hu, connect id: %u)",
                        nDataLeft, szIp, nPort, nConnectId);
                }
            });
        nReceiveBufUnusedLen = nReceiveBufLen - cut.nRemain;

        if (nOversize != 0) {
            Log(LOG_LEVEL_WARNING,
                "ReceiveAsnBufData(packet size is over than the max size, now data size: %u, "
                "the max size: %u, ip: %s, port: %hu, connect id: %u)",
                nOversize, limits.nMaxPacketSize, szIp, nPort, nConnectId);
            return TOVR_NET_BAD_STREAM;
        }
        if (cut.nRemain > 0) {
            if (cut.nLastAnswer < 0) {
                Log(LOG_LEVEL_WARNING,
                    "ReceiveAsnBufData(packet complete check failed, ip: %s, port: %hu, "
                    "connect id: %u)",
                    szIp, nPort, nConnectId);
                return TOVR_NET_BAD_STREAM;
            }
            if (IsIncompletePacketOverLimit(pReceiveBuf, cut.nRemain, limits, szIp, nPort, nConnectId)) {
                return TOVR_NET_BAD_STREAM;
            }
        }

        const unsigned int nReadLen = static_cast<unsigned int>(nRead);
        if (nReadLen == nGrant && nGrant < nAsk) {
            Log(LOG_LEVEL_LOWEST,
                "ReceiveAsnBufData(no more token, recv buf unused size: %u, token size: %u, "
                "real recv size: %d, connect id: %u)",
                nFree, nGrant, static_cast<int>(nRead), nConnectId);
            return TOVR_NET_NO_TOKEN;
        }
        if (nReadLen < nGrant) {
            Log(LOG_LEVEL_LOWEST,
                "ReceiveAsnBufData(need retry read, recv buf unused size: %u, token size: %u, "
                "real recv size: %d, connect id: %u)",
                nFree, nGrant, static_cast<int>(nRead), nConnectId);
            ReturnTokens(pTokenBucket, nGrant - nReadLen);
            return TOVR_NET_OK;
        }
        if (limits.nMaxReadBytes != 0) {
            nReadBudget -= nReadLen;
            if (nReadBudget == 0) {
                // Level-triggered interest reports the rest in a later pass.
                return TOVR_NET_MORE_WORK;
            }
        }
        if (limits.pBacklog != nullptr && limits.pBacklog->ShouldHold(nConnectId)) {
            return TOVR_NET_MORE_WORK;  // the engine stops reading until the user catches up
        }
        // The read filled all free space: the socket may hold more.
    }
}

int SendAsnBufData(const std::atomic<uint32_t>& nContinue, int fd, unsigned int nConnectId, const std::string& strIp,
                   unsigned short nPort, char*& pSendData, unsigned int& nSendDataLen, unsigned int& nSendDataUsedLen,
                   CDataBufferSTLDeque& sendBuffer, CNetflowTokenBucket* pTokenBucket)
{
    return SendAsnBufData(nContinue, fd, nConnectId, strIp, nPort, pSendData, nSendDataLen, nSendDataUsedLen,
                          sendBuffer, pTokenBucket, 0);
}

int SendAsnBufData(const std::atomic<uint32_t>& nContinue, int fd, unsigned int nConnectId, const std::string& strIp,
                   unsigned short nPort, char*& pSendData, unsigned int& nSendDataLen, unsigned int& nSendDataUsedLen,
                   CDataBufferSTLDeque& sendBuffer, CNetflowTokenBucket* pTokenBucket, unsigned int nMaxWriteBytes)
{
    if (pSendData == nullptr) {
        return TOVR_NET_OK;
    }
    assert(nSendDataUsedLen < nSendDataLen);
    const char* szIp = strIp.c_str();
    const unsigned int nRest = nSendDataLen - nSendDataUsedLen;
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
            ReturnTokens(pTokenBucket, nGrant);
            return TOVR_NET_STOPPED;
        }
        nWritten = SendSome(fd, pSendData, nSendDataUsedLen, nGrant);
        if (nWritten > 0) {
            break;
        }
        if (nWritten == 0) {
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
    if (nSent == nGrant && nGrant == nRest) {
        Log(LOG_LEVEL_LOWEST,
            "SendAsnBufData(send is ok, real send size equal to need send size, send size: %u, "
            "packet size: %u, ip: %s, port: %hu, connect id: %u)",
            nSent, nSendDataLen, szIp, nPort, nConnectId);
        sendBuffer.FreePopData(pSendData);
        pSendData = nullptr;
        nSendDataLen = 0;
        nSendDataUsedLen = 0;
        return nContinue == 0 ? TOVR_NET_STOPPED : TOVR_NET_OK;
    }
    Log(LOG_LEVEL_LOWEST,
        "SendAsnBufData(need send size: %u, token size: %u, real send size: %d, ip: %s, port: %hu, "
        "connect id: %u)",
        nRest, nGrant, static_cast<int>(nWritten), szIp, nPort, nConnectId);
    ReturnTokens(pTokenBucket, nGrant - nSent);
    nSendDataUsedLen += nSent;
    if (nSent < nGrant) {
        return TOVR_NET_WOULD_BLOCK;
    }
    return nGrant < nAsk ? TOVR_NET_NO_TOKEN : TOVR_NET_MORE_WORK;
}

}  // namespace tovr_lib
