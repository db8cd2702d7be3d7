/*
 * Acts as a test client of the file source over loopback. Requests are encoded with the work
 * server's packet encoder and written whole. Incoming bytes collect in m_strBuffer until the
 * framing header announces a complete packet. ReadPacket is the one reader behind ReadReply and
 * WaitClosed, and SkipPackets drains the same buffer without keeping packet bodies. FetchFile
 * chains SendGet and ReadReply into a windowed transfer. Connect must come before any send or
 * read, and Close drops buffered bytes so a new connection starts empty.
 */
#include "scripted_file_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "asn_framing.h"
#include "asn_parse.h"
#include "loopback.h"
#include "md5.h"
#include "quv_body.h"
#include "scripted_work_server.h"

namespace {
// Bit 31 of beginPosHigh marks a pre-get, and SendGet ORs it onto the upper half of the position.
const uint32_t PRE_GET_BIT = 0x80000000u;

// Clamped at 0, so poll gets a zero timeout rather than a negative one once the deadline has
// passed.
int RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
}  // namespace

CScriptedFilePeer::CScriptedFilePeer() : m_fd(-1) {}

CScriptedFilePeer::~CScriptedFilePeer()
{
    Close();
}

bool CScriptedFilePeer::Connect(uint16_t nPort, const std::string& strLocalIp)
{
    // Closing first drops any earlier socket and its buffered bytes, so a reconnect never mixes
    // two streams.
    Close();
    m_fd = loopback::Connect(nPort, false, strLocalIp);
    return m_fd >= 0;
}

void CScriptedFilePeer::Close()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    // The buffer is cleared even when no socket was open.
    m_strBuffer.clear();
}

bool CScriptedFilePeer::SendGet(uint32_t nSrcWorkId, uint32_t nDstWorkId, uint64_t lPos, int32_t nGetSize,
                                int32_t nGetNum, bool bPreGet, int nAppend)
{
    ReqWorkFileAgentGet req;
    req.dstWorkId = static_cast<int>(nDstWorkId);
    req.srcWorkId = static_cast<int>(nSrcWorkId);
    req.srcFile.ReSet("/peer/names/another/path");
    // The 64-bit position is split into two 32-bit fields. For example, lPos 0x100000010 with
    // bPreGet gives a high half of 0x80000001 and a low half of 0x10.
    uint32_t nHigh = static_cast<uint32_t>(lPos >> 32) | (bPreGet ? PRE_GET_BIT : 0);
    req.beginPosHigh = static_cast<int>(nHigh);
    req.beginPosLow = static_cast<int>(static_cast<uint32_t>(lPos));
    req.getSize = nGetSize;
    req.getNum = nGetNum;
    return SendRaw(CScriptedWorkServer::EncodePacket(req, nAppend));
}

bool CScriptedFilePeer::SendHeartbeat(uint32_t nSrcWorkId, uint32_t nDstWorkId)
{
    ReqWorkFileAgentHeartbeat req;
    req.dstWorkId = static_cast<int>(nDstWorkId);
    req.srcWorkId = static_cast<int>(nSrcWorkId);
    return SendRaw(CScriptedWorkServer::EncodePacket(req, 0));
}

bool CScriptedFilePeer::SendRaw(const std::string& strBytes)
{
    // An empty byte string counts as a failure, not as a successful write of nothing.
    return m_fd >= 0 && !strBytes.empty() && loopback::WriteAll(m_fd, strBytes);
}

std::string CScriptedFilePeer::ReadPacket(int nTimeoutMs, bool* pClosed)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        // A packet already buffered is returned before any poll, so packets that came in one recv
        // are handed out one per call without waiting. A length of 0 is treated as not yet known.
        uint64_t nLen = tovr_lib::AsnAnnouncedPacketLength(reinterpret_cast<const unsigned char*>(m_strBuffer.data()),
                                                           static_cast<unsigned int>(m_strBuffer.size()));
        if (nLen != 0 && m_strBuffer.size() >= nLen) {
            std::string strPacket = m_strBuffer.substr(0, nLen);
            m_strBuffer.erase(0, nLen);
            return strPacket;
        }
        if (m_fd < 0) {
            return std::string();
        }
        pollfd pfd = {m_fd, POLLIN, 0};
        // Each pass polls only for the time left, so the whole call stays within nTimeoutMs across
        // several partial reads. A time-out returns empty and leaves pClosed untouched.
        int nReady = poll(&pfd, 1, RemainingMs(deadline));
        if (nReady <= 0) {
            return std::string();
        }
        char buf[65536];
        ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        // recv returns 0 on an orderly close and a negative value on an error, and both set
        // *pClosed. A time-out does not set it, which is how WaitClosed tells a close from
        // silence.
        if (n <= 0) {
            if (pClosed != nullptr) {
                *pClosed = true;
            }
            return std::string();
        }
        m_strBuffer.append(buf, static_cast<size_t>(n));
    }
}

bool CScriptedFilePeer::ReadReply(FileBlockReply& reply, int nTimeoutMs)
{
    const std::string strPacket = ReadPacket(nTimeoutMs);
    QuvPacket packet;
    size_t nUsed = 0;
    if (strPacket.empty() || tovr_lib::ParseFromBuffer(packet, nUsed, strPacket.data(), strPacket.size()) != 0 ||
        packet.body == nullptr || packet.body->choiceId != Quv::rspWorkFileAgentGetCid) {
        return false;
    }
    const RspWorkFileAgentGet& rsp = *packet.body->rspWorkFileAgentGet;
    // The fields arrive as signed ASN integers. Casting through int to uint32_t keeps the bit
    // pattern, so a high half with bit 31 set survives.
    auto u32 = [](const AsnInt& v) { return static_cast<uint32_t>(static_cast<int>(v)); };
    reply.nAppend = packet.append;
    reply.nRet = rsp.ret;
    reply.nDstWorkId = u32(rsp.dstWorkId);
    reply.nSrcWorkId = u32(rsp.srcWorkId);
    reply.nAccessBit = u32(rsp.srcFileAccessBit);
    reply.strContent = OctsToString(rsp.content);
    reply.strMd5 = OctsToString(rsp.md5);
    // The pre-get bit, if the source echoes it, stays in bit 63 of lBeginPos.
    reply.lBeginPos = (static_cast<uint64_t>(u32(rsp.beginPosHigh)) << 32) | u32(rsp.beginPosLow);
    reply.lTotalSize = (static_cast<uint64_t>(u32(rsp.totalSizeHigh)) << 32) | u32(rsp.totalSizeLow);
    return true;
}

bool CScriptedFilePeer::WaitClosed(int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // Each packet read before the close is dropped. The loop ends on a close or when the deadline
    // passes.
    while (RemainingMs(deadline) > 0) {
        bool bClosed = false;
        ReadPacket(RemainingMs(deadline), &bClosed);
        if (bClosed) {
            return true;
        }
    }
    return false;
}

bool CScriptedFilePeer::FetchFile(uint32_t nSrcWorkId, int32_t nGetSize, int32_t nGetNum, std::string& strContent,
                                  uint32_t* pAccessBit, int nTimeoutMs)
{
    strContent.clear();
    for (;;) {
        // Each window asks for data starting at the bytes already gathered, with destination work
        // id 1. For example, after 3 blocks of 4096 bytes, the next get starts at 12288.
        if (!SendGet(nSrcWorkId, 1, strContent.size(), nGetSize, nGetNum)) {
            return false;
        }
        for (int32_t i = 0; i < nGetNum; ++i) {
            FileBlockReply reply;
            if (!ReadReply(reply, nTimeoutMs) || reply.nRet != 0) {
                return false;
            }
            if (pAccessBit != nullptr && reply.lBeginPos == 0) {
                *pAccessBit = reply.nAccessBit;
            }
            // An empty block ends the transfer. It counts as success only when it is the first
            // reply at position 0, which is the empty-file case.
            if (reply.strContent.empty()) {
                return reply.lBeginPos == 0 && strContent.empty();  // the answer for an empty file
            }
            // Blocks must come in order with no gaps, and each block's MD5 must match the one sent
            // with it.
            if (reply.lBeginPos != strContent.size() || reply.strMd5 != tovr_lib::md5(reply.strContent)) {
                return false;
            }
            strContent += reply.strContent;
            // Completion is checked against the total size each reply announces. If the window
            // runs out first, the outer loop sends the next get.
            if (strContent.size() == reply.lTotalSize) {
                return true;
            }
        }
    }
}

bool CScriptedFilePeer::SkipPackets(size_t nCount, uint64_t& lBytes, int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // This scratch buffer receives packet bodies. Bodies are counted and discarded, never copied
    // into m_strBuffer.
    std::vector<char> vecBuf(1 << 20);
    uint64_t lPacketLeft = 0;  // bytes of the current packet not yet read
    while (nCount > 0) {
        // At a packet boundary, a header is first looked for in the bytes already buffered.
        if (lPacketLeft == 0) {
            const uint64_t nLen =
                tovr_lib::AsnAnnouncedPacketLength(reinterpret_cast<const unsigned char*>(m_strBuffer.data()),
                                                   static_cast<unsigned int>(m_strBuffer.size()));
            if (nLen != 0) {
                // When the buffer holds only part of the packet, the part it holds is erased and
                // the rest is counted in lPacketLeft. lBytes gets the full announced length either
                // way. For example, nLen 5000 with 64 bytes buffered leaves 4936.
                const uint64_t nHere = std::min<uint64_t>(nLen, m_strBuffer.size());
                m_strBuffer.erase(0, nHere);
                lBytes += nLen;
                lPacketLeft = nLen - nHere;
                if (lPacketLeft == 0) {
                    --nCount;
                }
                continue;
            }
        }
        pollfd pfd = {m_fd, POLLIN, 0};
        if (m_fd < 0 || poll(&pfd, 1, RemainingMs(deadline)) <= 0) {
            return false;
        }
        // The rest of a packet goes straight to the scratch buffer; only
        // headers are collected in m_strBuffer.
        const size_t nWant = lPacketLeft != 0 ? std::min<uint64_t>(lPacketLeft, vecBuf.size()) : 64;
        ssize_t n = recv(m_fd, vecBuf.data(), nWant, 0);
        if (n <= 0) {
            return false;
        }
        if (lPacketLeft != 0) {
            lPacketLeft -= static_cast<uint64_t>(n);
            if (lPacketLeft == 0) {
                --nCount;
            }
        } else {
            m_strBuffer.append(vecBuf.data(), static_cast<size_t>(n));
        }
    }
    return true;
}
