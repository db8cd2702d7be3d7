/*
 * Plays the work server on one thread. Run polls the listener, a wake pipe and every accepted
 * connection, frames whole packets out of each connection's buffer, and hands them to OnPacket.
 * OnPacket logs every packet and answers heartbeats and session-key requests. Test-side setters
 * only change state under m_mutex and, where the poll loop must react, write to the pipe so it
 * wakes before its 50 ms timeout. The packet log, connection count, issued keys and confirmations
 * are kept under m_mutex and signalled through m_cond for the Wait methods. Socket writes go
 * through SendOn, which serialises them with m_sendMutex.
 */
#include "scripted_work_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace {
const int MODULE_TYPE_AGENT = 2;

template <class T>
std::string EncodeValue(T& value)
{
    // Encodes into a 64 KiB scratch buffer. The result is copied from the pStart and nLen that
    // SerializeToBuffer reports, not from the buffer's start. A failure gives an empty string.
    std::vector<char> buf(1 << 16);
    char* pStart = nullptr;
    size_t nLen = 0;
    if (tovr_lib::SerializeToBuffer(pStart, nLen, buf.data(), buf.size(), value) != 0) {
        return std::string();
    }
    return std::string(pStart, nLen);
}
}  // namespace

CScriptedWorkServer::CScriptedWorkServer(const CTestRsaKeyPair* pKeys)
    : m_pKeys(pKeys),
      m_listener(8),
      m_bRun(true),
      m_nConnectionCount(0),
      m_bAnswerHeartbeats(true),
      m_bCloseAll(false),
      m_bReading(true),
      m_bCloseOnAccept(false),
      m_nLastKeyId(0)
{
    if (!m_listener.IsOpen()) {
        throw std::runtime_error("scripted work server cannot listen");
    }
    // The read end is non-blocking so the drain loop in Run stops once the pipe is empty.
    if (pipe2(m_fdWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("scripted work server cannot make its pipe");
    }
    m_thread = std::thread(&CScriptedWorkServer::Run, this);
}

CScriptedWorkServer::~CScriptedWorkServer()
{
    m_bRun = false;
    // Writing to the pipe wakes a Run thread blocked in poll, so it sees m_bRun false without
    // waiting out the timeout.
    ssize_t n = write(m_fdWake[1], "x", 1);
    (void)n;
    m_thread.join();
    close(m_fdWake[0]);
    close(m_fdWake[1]);
}

void CScriptedWorkServer::SetAnswerHeartbeats(bool bAnswer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bAnswerHeartbeats = bAnswer;
}

void CScriptedWorkServer::SetSessionKeyPolicy(const SessionKeyPolicy& policy)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_policy = policy;
}

void CScriptedWorkServer::SetReading(bool bRead)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bReading = bRead;
    }
    // The wake makes Run rebuild its poll set with or without POLLIN on the connections.
    ssize_t n = write(m_fdWake[1], "x", 1);
    (void)n;
}

void CScriptedWorkServer::SetCloseOnAccept(bool bClose)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bCloseOnAccept = bClose;
}

void CScriptedWorkServer::Run()
{
    std::vector<Connection> conns;
    while (m_bRun) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Closing happens here on the loop thread, which alone owns conns. CloseConnections
            // only sets the flag.
            if (m_bCloseAll) {
                m_bCloseAll = false;
                for (Connection& conn : conns) {
                    close(conn.fd);
                }
                conns.clear();
                m_vecOpenFds.clear();
            }
        }
        bool bReading = true;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            bReading = m_bReading;
        }
        std::vector<pollfd> fds;
        fds.push_back({m_listener.Fd(), POLLIN, 0});
        fds.push_back({m_fdWake[0], POLLIN, 0});
        for (const Connection& conn : conns) {
            // With reading off, connections stay in the poll set with no events asked for, so
            // bytes the agent sends stay unread in the socket.
            fds.push_back({conn.fd, static_cast<short>(bReading ? POLLIN : 0), 0});
        }
        if (poll(fds.data(), fds.size(), 50) <= 0) {
            continue;
        }
        if (fds[1].revents) {
            char buf[64];
            while (read(m_fdWake[0], buf, sizeof(buf)) > 0) {
            }
        }
        std::vector<int> closed;
        for (size_t i = 2; i < fds.size(); ++i) {
            // While reading is off, hang-up or error reports are ignored, so a peer that closed is
            // noticed only after reading resumes.
            if (fds[i].revents == 0 || !bReading) {
                continue;
            }
            Connection& conn = conns[i - 2];
            char buf[65536];
            ssize_t n = read(conn.fd, buf, sizeof(buf));
            if (n <= 0) {
                closed.push_back(conn.fd);
                continue;
            }
            conn.strBuffer.append(buf, static_cast<size_t>(n));
            for (;;) {
                int nLen = tovr_lib::asn_packet_complete(conn.strBuffer.data(),
                                                         static_cast<unsigned int>(conn.strBuffer.size()));
                // A negative framing result closes the connection. 0 waits for more bytes.
                if (nLen < 0) {
                    closed.push_back(conn.fd);
                    break;
                }
                if (nLen == 0) {
                    break;
                }
                std::string strPacket = conn.strBuffer.substr(0, static_cast<size_t>(nLen));
                conn.strBuffer.erase(0, static_cast<size_t>(nLen));
                OnPacket(conn, strPacket.data(), strPacket.size());
            }
        }
        // Closed sockets are removed after the scan, so the index mapping fds[i] to conns[i - 2]
        // stays valid while reading.
        for (int fd : closed) {
            auto it = std::find_if(conns.begin(), conns.end(), [fd](const Connection& c) { return c.fd == fd; });
            if (it != conns.end()) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_vecOpenFds.erase(std::remove(m_vecOpenFds.begin(), m_vecOpenFds.end(), fd), m_vecOpenFds.end());
                close(fd);
                conns.erase(it);
            }
        }
        if (fds[0].revents & POLLIN) {
            int fd = accept4(m_listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Close-on-accept still counts the connection, so a test can wait for the agent's
                // attempts.
                if (m_bCloseOnAccept) {
                    ++m_nConnectionCount;
                    close(fd);
                    m_cond.notify_all();
                    continue;
                }
                // Connection ids start at 1.
                conns.push_back({fd, ++m_nConnectionCount, std::string()});
                m_vecOpenFds.push_back(fd);
                m_cond.notify_all();
            }
        }
    }
    for (Connection& conn : conns) {
        close(conn.fd);
    }
}

void CScriptedWorkServer::OnPacket(Connection& conn, const char* pData, size_t nLen)
{
    QuvPacket packet;
    size_t nUsed = 0;
    // Every framed packet is logged, even one that fails to decode, which keeps choice id -1 and
    // append 0.
    ReceivedPacket received{-1, 0, conn.nId, std::string(pData, nLen)};
    const bool bDecoded = tovr_lib::ParseFromBuffer(packet, nUsed, pData, nLen) == 0 && packet.body != nullptr;
    if (bDecoded) {
        received.nChoiceId = static_cast<int>(packet.body->choiceId);
        received.nAppend = packet.append;
    }
    bool bAnswerHeartbeat = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecPackets.push_back(received);
        bAnswerHeartbeat = m_bAnswerHeartbeats;
        m_cond.notify_all();
    }
    if (!bDecoded) {
        return;
    }
    // A heartbeat is answered on the connection it came on.
    if (received.nChoiceId == Quv::reqWorkAgentHeartbeatCid && bAnswerHeartbeat) {
        RspWorkAgentHeartbeat rsp;
        rsp.ret = 0;
        SendOn(conn.fd, EncodePacket(rsp, 0));
    } else if (received.nChoiceId == Quv::reqSessionKeyCid && m_pKeys != nullptr) {
        // The session-key answer is sent through SendRaw, which uses the most recently opened
        // connection, not necessarily this one.
        AnswerSessionKey(OctsToString(packet.body->reqSessionKey->encData), packet.append);
    } else if (received.nChoiceId == Quv::rspSessionKeyUsedCid && m_pKeys != nullptr) {
        NoteKeyConfirmation(OctsToString(packet.body->rspSessionKeyUsed->encData));
    }
}

void CScriptedWorkServer::AnswerSessionKey(const std::string& strEncData, int nAppend)
{
    std::string strPlain;
    ReqSessionKeyEncData request;
    size_t nUsed = 0;
    if (!m_pKeys->PrivateDecrypt(strEncData, strPlain) ||
        tovr_lib::ParseFromBuffer(request, nUsed, strPlain.data(), strPlain.size()) != 0) {
        return;
    }
    const uint32_t nSn = static_cast<uint32_t>(static_cast<int>(request.keySn));
    const std::string strOldKey = OctsToString(request.oldKeyData);
    SessionKeyPolicy policy;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecRequestSn.push_back(nSn);
        m_strLastOldKey = strOldKey;
        m_nLastKeyId = static_cast<uint32_t>(static_cast<int>(request.keyId));
        policy = m_policy;
    }
    if (!policy.bAnswer) {
        return;
    }
    // The answered serial is the request's plus nSnDelta, wrapping as uint32_t. For example,
    // request 5 with delta 2 gives 7.
    const uint32_t nAnswerSn = nSn + static_cast<uint32_t>(policy.nSnDelta);
    const std::string strNewKey = RandomBytesForTest(policy.nKeyLen);
    RspSessionKeyEncData inner;
    inner.keyData.ReSet(strNewKey.data(), strNewKey.size());
    inner.keyId = request.keyId;
    inner.keySn = static_cast<int>(nAnswerSn);
    inner.validSecond = static_cast<int>(policy.nValidSecond);
    const std::string strInner = EncodeValue(inner);

    RspSessionKey rsp;
    rsp.ret = policy.nRet;
    rsp.moduleType = MODULE_TYPE_AGENT;
    rsp.keyId = request.keyId;
    // The inner record is encrypted with the old key the agent sent in its request.
    const std::string strCipher = AesEncryptForTest(strOldKey, strInner);
    rsp.encData.ReSet(strCipher.data(), strCipher.size());
    rsp.routeDstAgentId = request.keyId;
    rsp.routeSrcServerIp = 0x0100007f;
    rsp.routeSrcServerId = 7;
    const std::string strAnswer = EncodePacket(rsp, nAppend);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The key is stored under the answered serial before sending, so a test that sees the
        // agent react can already look it up with IssuedKey.
        m_mapIssuedKeys[nAnswerSn] = strNewKey;
        m_strLastAnswer = strAnswer;
    }
    SendRaw(strAnswer);
}

void CScriptedWorkServer::NoteKeyConfirmation(const std::string& strEncData)
{
    std::string strPlain;
    RspSessionKeyUsedEncData used;
    size_t nUsed = 0;
    if (!m_pKeys->PrivateDecrypt(strEncData, strPlain) ||
        tovr_lib::ParseFromBuffer(used, nUsed, strPlain.data(), strPlain.size()) != 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Confirmations are recorded in arrival order, and duplicates are kept.
    m_vecConfirmedSn.push_back(static_cast<uint32_t>(static_cast<int>(used.keySn)));
    m_cond.notify_all();
}

bool CScriptedWorkServer::SendOn(int fd, const std::string& strBytes)
{
    if (strBytes.empty()) {
        return false;
    }
    // m_sendMutex serialises writes from the Run thread and from test calls to SendRaw, so packets
    // never interleave on a socket.
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return loopback::WriteAll(fd, strBytes);
}

bool CScriptedWorkServer::SendRaw(const std::string& strBytes)
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_vecOpenFds.empty()) {
            return false;
        }
        // The newest open connection is used.
        fd = m_vecOpenFds.back();
    }
    return SendOn(fd, strBytes);
}

void CScriptedWorkServer::CloseConnections()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag is acted on by Run after the wake. When this returns, connections may still be
        // open.
        m_bCloseAll = true;
    }
    ssize_t n = write(m_fdWake[1], "x", 1);
    (void)n;
}

bool CScriptedWorkServer::WaitForPacket(int nChoiceId, int nTimeoutMs, ReceivedPacket* pOut, size_t nFrom,
                                        size_t* pIndex)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    bool bFound = false;
    // Each wake rescans from nFrom, and the first packet at or after nFrom with that choice id is
    // the one reported. A test can pass the previous index plus one to find the next match.
    m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&]() {
        for (size_t i = nFrom; i < m_vecPackets.size(); ++i) {
            if (m_vecPackets[i].nChoiceId == nChoiceId) {
                if (pOut != nullptr) {
                    *pOut = m_vecPackets[i];
                }
                if (pIndex != nullptr) {
                    *pIndex = i;
                }
                bFound = true;
                return true;
            }
        }
        return false;
    });
    return bFound;
}

size_t CScriptedWorkServer::CountPackets(int nChoiceId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(
        std::count_if(m_vecPackets.begin(), m_vecPackets.end(),
                      [nChoiceId](const ReceivedPacket& p) { return p.nChoiceId == nChoiceId; }));
}

size_t CScriptedWorkServer::PacketLogSize()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecPackets.size();
}

std::vector<ReceivedPacket> CScriptedWorkServer::Packets()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecPackets;
}

int CScriptedWorkServer::ConnectionCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nConnectionCount;
}

bool CScriptedWorkServer::WaitForConnections(int nCount, int nTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&]() { return m_nConnectionCount >= nCount; });
}

bool CScriptedWorkServer::WaitForKeyConfirmed(uint32_t nSn, int nTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&]() {
        // Matches a confirmation of nSn received at any time, including before this call.
        return std::find(m_vecConfirmedSn.begin(), m_vecConfirmedSn.end(), nSn) != m_vecConfirmedSn.end();
    });
}

std::string CScriptedWorkServer::IssuedKey(uint32_t nSn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapIssuedKeys.find(nSn);
    // An unknown serial gives an empty string.
    return it == m_mapIssuedKeys.end() ? std::string() : it->second;
}

size_t CScriptedWorkServer::SessionKeyRequestCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecRequestSn.size();
}

bool CScriptedWorkServer::LastSessionKeyRequest(uint32_t& nSn, std::string& strOldKey, uint32_t& nKeyId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns false before any session-key request has been decoded, leaving the outputs
    // untouched.
    if (m_vecRequestSn.empty()) {
        return false;
    }
    nSn = m_vecRequestSn.back();
    strOldKey = m_strLastOldKey;
    nKeyId = m_nLastKeyId;
    return true;
}

std::string CScriptedWorkServer::LastSessionKeyAnswer()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strLastAnswer;
}
