/*
 * Plays a scripted source agent. The constructor starts an accept thread, and each accepted socket
 * gets its own Serve thread, which frames and decodes incoming gets, logs them and answers them
 * according to the current behaviour. The file, the behaviour, the request log, the connection
 * count and the one-shot flags live under m_mutex. m_cond wakes both the test-side waits and held
 * Serve threads whenever any of these changes. The destructor stops accepting, shuts the sockets
 * down to end blocked reads, and joins every thread.
 */
#include "scripted_source_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "asn_framing.h"
#include "md5.h"
#include "scripted_work_server.h"

namespace {
// Bit 31 of beginPosHigh marks a pre-get. Serve masks it off the position and reports it as
// bPreGet.
const uint32_t PRE_GET_BIT = 0x80000000u;
// Repeated blocks are small: the destination's work per block, not per
// byte, is what a flood of them outruns.
const size_t REPEATED_BLOCK_SIZE = 4096;
}  // namespace

CScriptedSourcePeer::CScriptedSourcePeer()
    : m_bRun(true), m_bCutDone(false), m_bRepeatDone(false), m_nRepeated(0), m_nConnections(0)
{
    // A listener that failed to open leaves no port to give the test, so construction fails
    // outright.
    if (m_listener.Fd() < 0) {
        throw std::runtime_error("scripted source peer cannot listen");
    }
    m_acceptThread = std::thread(&CScriptedSourcePeer::AcceptLoop, this);
}

CScriptedSourcePeer::~CScriptedSourcePeer()
{
    // The accept thread is stopped and joined first, so no new Serve thread can be added to
    // m_vecThreads while they are joined below.
    m_bRun = false;
    m_acceptThread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Notifying after m_bRun is false releases any Serve thread waiting in HoldAt. shutdown
        // makes blocked reads return, so each Serve loop ends.
        m_cond.notify_all();
        for (int fd : m_vecFds) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    for (std::thread& t : m_vecThreads) {
        t.join();
    }
}

void CScriptedSourcePeer::SetFile(const std::string& strContent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strFile = strContent;
}

void CScriptedSourcePeer::SetBehaviour(const SourcePeerBehaviour& behaviour)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviour = behaviour;
    // A new behaviour re-arms the one-shot cut and repeat. The notify lets a block held under the
    // old lHoldAtPos proceed.
    m_bCutDone = false;
    m_bRepeatDone = false;
    m_cond.notify_all();
}

bool CScriptedSourcePeer::WaitHolding(int nTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_bHolding is set by HoldAt. The result is false when no block was held within the time.
    return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_bHolding; });
}

void CScriptedSourcePeer::HoldAt(uint64_t lPos)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // This compares against the live behaviour, not the snapshot the request is being answered
    // with, which is what lets SetBehaviour release the hold.
    if (m_behaviour.lHoldAtPos != static_cast<int64_t>(lPos)) {
        return;
    }
    m_bHolding = true;
    m_cond.notify_all();
    // The wait ends when the hold position changes or the peer shuts down. The block is then sent
    // under the old snapshot.
    m_cond.wait(lock, [&] { return !m_bRun || m_behaviour.lHoldAtPos != static_cast<int64_t>(lPos); });
    m_bHolding = false;
}

std::vector<PeerGetRequest> CScriptedSourcePeer::Requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecRequests;
}

bool CScriptedSourcePeer::WaitForRequests(size_t nCount, int nTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_vecRequests.size() >= nCount; });
}

int CScriptedSourcePeer::ConnectionCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nConnections;
}

bool CScriptedSourcePeer::WaitForConnections(int nCount, int nTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_nConnections >= nCount; });
}

void CScriptedSourcePeer::AcceptLoop()
{
    while (m_bRun) {
        // The loop re-checks m_bRun after each Accept call that yields no socket.
        int fd = m_listener.Accept(50);
        if (fd < 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Connection numbers start at 1 and tag each logged request with the socket it came on.
        const int nConnection = ++m_nConnections;
        m_vecFds.push_back(fd);
        m_vecThreads.emplace_back(&CScriptedSourcePeer::Serve, this, fd, nConnection);
        m_cond.notify_all();
    }
}

void CScriptedSourcePeer::Serve(int fd, int nConnection)
{
    std::string strBuffer;
    bool bOpen = true;
    while (bOpen) {
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        strBuffer.append(buf, static_cast<size_t>(n));
        for (;;) {
            // A positive value is taken as a whole packet's length and 0 as a need for more bytes.
            // A negative value ends the connection through bOpen.
            int nLen = tovr_lib::asn_packet_complete(strBuffer.data(), static_cast<unsigned int>(strBuffer.size()));
            if (nLen <= 0) {
                bOpen = nLen == 0;
                break;
            }
            QuvPacket packet;
            size_t nUsed = 0;
            const bool bOk =
                tovr_lib::ParseFromBuffer(packet, nUsed, strBuffer.data(), static_cast<size_t>(nLen)) == 0 &&
                packet.body != nullptr && packet.body->choiceId == Quv::reqWorkFileAgentGetCid;
            // The packet is removed whether it decoded or not, so anything other than a get is
            // skipped without stalling the stream.
            strBuffer.erase(0, static_cast<size_t>(nLen));
            if (!bOk) {
                continue;
            }
            const ReqWorkFileAgentGet& get = *packet.body->reqWorkFileAgentGet;
            const uint32_t nHigh = static_cast<uint32_t>(static_cast<int>(get.beginPosHigh));
            // The position is rebuilt without the pre-get bit. For example, high 0x80000001 and
            // low 0x10 give lPos 0x100000010 with bPreGet true.
            PeerGetRequest req{nConnection,
                               static_cast<uint32_t>(static_cast<int>(get.dstWorkId)),
                               (static_cast<uint64_t>(nHigh & ~PRE_GET_BIT) << 32) |
                                   static_cast<uint32_t>(static_cast<int>(get.beginPosLow)),
                               (nHigh & PRE_GET_BIT) != 0,
                               static_cast<uint32_t>(static_cast<int>(get.getSize)),
                               static_cast<uint32_t>(static_cast<int>(get.getNum))};
            // A request meets the behaviour in force when it is counted: a
            // test that changes it after waiting for the request does not
            // change how that request is answered.
            SourcePeerBehaviour behaviour;
            std::string strFile;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_vecRequests.push_back(req);
                behaviour = m_behaviour;
                strFile = m_strFile;
                m_cond.notify_all();
            }
            // Answer runs outside the lock, because HoldAt takes m_mutex itself and waits on
            // m_cond.
            if (!Answer(fd, req, behaviour, strFile)) {
                bOpen = false;
                break;
            }
        }
    }
    shutdown(fd, SHUT_RDWR);
}

bool CScriptedSourcePeer::Answer(int fd, const PeerGetRequest& req, const SourcePeerBehaviour& b,
                                 const std::string& strFile)
{
    // With bStall, a stalled request is logged and counted but gets no reply, and the connection
    // stays open.
    if (b.bStall) {
        return true;
    }
    // A get of size 0 is treated as a keep-alive. It is never answered, and its connection is
    // ended only when bCutOnKeepAlive is set.
    if (req.nGetSize == 0) {
        return !b.bCutOnKeepAlive;
    }
    const uint64_t lTotal = strFile.size();
    // An error reply is one empty block. SendBlock attaches no MD5 when nRet is non-zero.
    if (b.nRet != 0) {
        return SendBlock(fd, req.nDstWorkId, req.lPos, std::string(), lTotal, Md5Mode::GOOD, b.nRet, b.nAccessBit);
    }
    // The foreign block carries one byte from the asked position, under the other work id.
    if (b.nForeignWorkId != 0 && !SendBlock(fd, static_cast<uint32_t>(b.nForeignWorkId), req.lPos,
                                            strFile.substr(req.lPos, 1), lTotal, Md5Mode::GOOD, 0, b.nAccessBit)) {
        return false;
    }
    for (uint32_t i = 0; i < b.nUnaskedBlocksPerReq; ++i) {
        // Unasked blocks lie past the window. For example, lPos 0, size 4096 and num 2 give blocks
        // at 8192, 12288 and so on, each claiming a total twice the block size beyond its own
        // start (16384 for the first).
        const uint64_t lBeyond = req.lPos + static_cast<uint64_t>(req.nGetSize) * (req.nGetNum + i);
        if (!SendBlock(fd, req.nDstWorkId, lBeyond, std::string(req.nGetSize, 'x'), lBeyond + req.nGetSize * 2ULL,
                       Md5Mode::GOOD, 0, b.nAccessBit)) {
            return false;
        }
    }
    for (uint32_t i = 0; i < b.nEmptyBlocksPerReq; ++i) {
        if (!SendBlock(fd, req.nDstWorkId, req.lPos, std::string(), lTotal, Md5Mode::GOOD, 0, b.nAccessBit)) {
            return false;
        }
    }
    if (b.bNoAnswer) {
        return true;
    }
    // An empty file gets one empty block at 0, the reply FetchFile on the destination side takes
    // as the empty-file answer.
    if (lTotal == 0 && req.lPos == 0) {
        return SendBlock(fd, req.nDstWorkId, 0, std::string(), 0, Md5Mode::GOOD, 0, b.nAccessBit);
    }
    for (uint32_t i = 0; i < req.nGetNum; ++i) {
        const uint64_t lPos = req.lPos + static_cast<uint64_t>(req.nGetSize) * i;
        // Blocks stop at the end of the file, so the last window may carry fewer than nGetNum
        // blocks.
        if (lPos >= lTotal) {
            break;
        }
        // m_bCutDone is shared by all connections and checked under the lock, so only the first
        // block due at lCutAtPos cuts, and a reconnect is then served normally.
        if (static_cast<int64_t>(lPos) == b.lCutAtPos) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_bCutDone) {
                m_bCutDone = true;
                return false;
            }
        }
        HoldAt(lPos);
        const std::string strBlock = strFile.substr(lPos, req.nGetSize);
        // From lShrinkFromPos on, each block announces a total one byte smaller than the file, so
        // the size seems to change mid-transfer.
        const bool bShrunk = b.lShrinkFromPos >= 0 && static_cast<int64_t>(lPos) >= b.lShrinkFromPos;
        const Md5Mode md5Mode = !b.bSendMd5                                  ? Md5Mode::NONE
                                : static_cast<int64_t>(lPos) == b.lBadMd5Pos ? Md5Mode::BAD
                                                                             : Md5Mode::GOOD;
        if (!SendBlock(fd, req.nDstWorkId, lPos, strBlock, bShrunk ? lTotal - 1 : lTotal, md5Mode, 0, b.nAccessBit)) {
            return false;
        }
    }
    bool bRepeat = false;
    // The repeat fires once per SetBehaviour across all connections, and only for a request that
    // starts inside the file.
    if (b.nRepeatFirstBlock != 0 && req.lPos < lTotal) {
        std::lock_guard<std::mutex> lock(m_mutex);
        bRepeat = !m_bRepeatDone;
        m_bRepeatDone = true;
    }
    // The repeated block holds up to 4096 bytes from the request's position, sent after the normal
    // answer.
    return !bRepeat || RepeatBlock(fd, req.nDstWorkId, req.lPos, strFile.substr(req.lPos, REPEATED_BLOCK_SIZE), lTotal,
                                   b.nAccessBit, b.nRepeatFirstBlock);
}

bool CScriptedSourcePeer::RepeatBlock(int fd, uint32_t nDstWorkId, uint64_t lPos, const std::string& strContent,
                                      uint64_t lTotal, uint32_t nAccessBit, uint32_t nTimes)
{
    RspWorkFileAgentGet rsp;
    rsp.dstWorkId = static_cast<int>(nDstWorkId);
    rsp.srcFileAccessBit = static_cast<int>(nAccessBit);
    rsp.content.ReSet(strContent.data(), strContent.size());
    const std::string strMd5 = tovr_lib::md5(strContent);
    rsp.md5.ReSet(strMd5.data(), strMd5.size());
    rsp.beginPosHigh = static_cast<int>(static_cast<uint32_t>(lPos >> 32));
    rsp.beginPosLow = static_cast<int>(static_cast<uint32_t>(lPos));
    rsp.totalSizeHigh = static_cast<int>(static_cast<uint32_t>(lTotal >> 32));
    rsp.totalSizeLow = static_cast<int>(static_cast<uint32_t>(lTotal));
    const std::string strPacket = CScriptedWorkServer::EncodePacket(rsp, 0);
    // m_bRun is checked on each pass so the destructor can stop a long repeat. m_nRepeated counts
    // only blocks whose write succeeded.
    for (uint32_t i = 0; i < nTimes && m_bRun; ++i) {
        if (!loopback::WriteAll(fd, strPacket)) {
            return false;
        }
        ++m_nRepeated;
    }
    return true;
}

bool CScriptedSourcePeer::SendBlock(int fd, uint32_t nDstWorkId, uint64_t lPos, const std::string& strContent,
                                    uint64_t lTotal, Md5Mode md5Mode, int nRet, uint32_t nAccessBit)
{
    RspWorkFileAgentGet rsp;
    rsp.ret = nRet;
    rsp.dstWorkId = static_cast<int>(nDstWorkId);
    rsp.srcFileAccessBit = static_cast<int>(nAccessBit);
    rsp.content.ReSet(strContent.data(), strContent.size());
    // Error replies and Md5Mode::NONE carry no MD5. BAD changes the first character ('0' becomes
    // '1', anything else becomes '0'), so the sent value always differs from the real one.
    if (nRet == 0 && md5Mode != Md5Mode::NONE) {
        std::string strMd5 = tovr_lib::md5(strContent);
        if (md5Mode == Md5Mode::BAD) {
            strMd5[0] = strMd5[0] == '0' ? '1' : '0';
        }
        rsp.md5.ReSet(strMd5.data(), strMd5.size());
    }
    // Position and total are each split into high and low 32-bit halves.
    rsp.beginPosHigh = static_cast<int>(static_cast<uint32_t>(lPos >> 32));
    rsp.beginPosLow = static_cast<int>(static_cast<uint32_t>(lPos));
    rsp.totalSizeHigh = static_cast<int>(static_cast<uint32_t>(lTotal >> 32));
    rsp.totalSizeLow = static_cast<int>(static_cast<uint32_t>(lTotal));
    return loopback::WriteAll(fd, CScriptedWorkServer::EncodePacket(rsp, 0));
}
