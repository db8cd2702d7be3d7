// A work server for end-to-end tests: listens on 127.0.0.1, cuts the byte
// stream into BER packets, records every packet the agent sends, answers
// heartbeats and plays the session-key exchange with a real RSA key pair;
// the test sends the requests of its scenario.
//
// Thread ownership: one server thread owns the listening socket, the
// connections and their receive buffers. The packet log, the session keys
// and the settings are guarded by m_mutex; writes to a connection are
// serialised by m_sendMutex so the test thread and the server thread may
// both send.
#ifndef QUV_E2E_SCRIPTED_WORK_SERVER_H
#define QUV_E2E_SCRIPTED_WORK_SERVER_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asn_parse.h"
#include "loopback.h"
#include "quv_body.h"
#include "test_crypto.h"

struct ReceivedPacket {
    int nChoiceId;  // -1 when the bytes did not decode
    int nAppend;
    int nConnection;  // 1 for the first accepted connection, and so on
    std::string strBytes;
};

// A message about a work as the server received it: the decoded message,
// its packet (append, connection, bytes) and its place in the packet log.
template <class T>
struct WorkReply {
    T msg;
    ReceivedPacket packet;
    size_t nIndex = 0;
};

// How the server answers a session-key request.
struct SessionKeyPolicy {
    bool bAnswer = true;
    int nRet = 0;
    uint32_t nValidSecond = 3600;
    size_t nKeyLen = 16;
    int32_t nSnDelta = 0;  // added to the requested serial number in the answer
};

class CScriptedWorkServer {
public:
    explicit CScriptedWorkServer(const CTestRsaKeyPair* pKeys = nullptr);
    ~CScriptedWorkServer();
    CScriptedWorkServer(const CScriptedWorkServer&) = delete;
    CScriptedWorkServer& operator=(const CScriptedWorkServer&) = delete;

    uint16_t Port() const { return m_listener.Port(); }
    void SetAnswerHeartbeats(bool bAnswer);
    // false: the server stops reading its connections (the agent's writes
    // back up), true: it reads again.
    void SetReading(bool bRead);
    // true: every connection is closed as soon as it is accepted.
    void SetCloseOnAccept(bool bClose);
    void SetSessionKeyPolicy(const SessionKeyPolicy& policy);

    // Encodes a packet around the message (version 4) and sends it on the
    // newest connection; false when there is none or the write failed.
    template <class T>
    bool Send(T& msg, int nAppend)
    {
        return SendRaw(EncodePacket(msg, nAppend));
    }
    template <class T>
    static std::string EncodePacket(T& msg, int nAppend)
    {
        QuvPacket packet;
        packet.version = 4;
        packet.append = nAppend;
        packet.body = new Quv;
        packet.body->choiceId = QuvChoiceIdOf(&msg);
        QuvBodyAttach(*packet.body, &msg);
        std::vector<char> buf(1 << 20);
        char* pStart = nullptr;
        size_t nLen = 0;
        int nRet = tovr_lib::SerializeToBuffer(pStart, nLen, buf.data(), buf.size(), packet);
        if (nRet != 0 && nLen > buf.size()) {
            // A large block: the failed try told the size it needs.
            buf.resize(nLen);
            nRet = tovr_lib::SerializeToBuffer(pStart, nLen, buf.data(), buf.size(), packet);
        }
        QuvBodyAttach(*packet.body, static_cast<T*>(nullptr));
        return nRet == 0 ? std::string(pStart, nLen) : std::string();
    }
    bool SendRaw(const std::string& strBytes);
    // Closes every open connection (the listener stays).
    void CloseConnections();

    // Waits for the first packet with this choice id at or after index
    // nFrom of the log; on success copies it and its index.
    bool WaitForPacket(int nChoiceId, int nTimeoutMs, ReceivedPacket* pOut = nullptr, size_t nFrom = 0,
                       size_t* pIndex = nullptr);
    // Waits for the first message of type T about work nWorkId at or after
    // index nFrom of the log that bPass accepts (given the WorkReply); a
    // time-out of 0 looks at what has come so far.
    template <class T, class Pass>
    bool WaitForReply(uint32_t nWorkId, int nTimeoutMs, WorkReply<T>& out, size_t nFrom, Pass bPass);
    template <class T>
    bool WaitForReply(uint32_t nWorkId, int nTimeoutMs, WorkReply<T>& out, size_t nFrom = 0)
    {
        return WaitForReply(nWorkId, nTimeoutMs, out, nFrom, [](const WorkReply<T>&) { return true; });
    }
    size_t CountPackets(int nChoiceId);
    size_t PacketLogSize();
    std::vector<ReceivedPacket> Packets();
    int ConnectionCount();
    bool WaitForConnections(int nCount, int nTimeoutMs);

    // Session keys issued so far, by serial number, and the confirmations seen.
    bool WaitForKeyConfirmed(uint32_t nSn, int nTimeoutMs);
    std::string IssuedKey(uint32_t nSn);
    size_t SessionKeyRequestCount();
    // Serial number and old key data of the newest request.
    bool LastSessionKeyRequest(uint32_t& nSn, std::string& strOldKey, uint32_t& nKeyId);
    std::string LastSessionKeyAnswer();

private:
    struct Connection {
        int fd;
        int nId;
        std::string strBuffer;
    };

    void Run();
    void OnPacket(Connection& conn, const char* pData, size_t nLen);
    void AnswerSessionKey(const std::string& strEncData, int nAppend);
    void NoteKeyConfirmation(const std::string& strEncData);
    bool SendOn(int fd, const std::string& strBytes);

    const CTestRsaKeyPair* m_pKeys;
    loopback::Listener m_listener;
    int m_fdWake[2];
    std::thread m_thread;
    std::atomic<bool> m_bRun;

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<ReceivedPacket> m_vecPackets;
    std::vector<int> m_vecOpenFds;
    int m_nConnectionCount;
    bool m_bAnswerHeartbeats;
    bool m_bCloseAll;
    bool m_bReading;
    bool m_bCloseOnAccept;
    SessionKeyPolicy m_policy;
    std::map<uint32_t, std::string> m_mapIssuedKeys;
    std::vector<uint32_t> m_vecConfirmedSn;
    std::vector<uint32_t> m_vecRequestSn;
    std::string m_strLastOldKey;
    uint32_t m_nLastKeyId;
    std::string m_strLastAnswer;

    std::mutex m_sendMutex;
};

// Decodes a recorded packet's body into the alternative of type T.
template <class T>
bool DecodeBody(const ReceivedPacket& received, T& out)
{
    QuvPacket packet;
    size_t nUsed = 0;
    if (tovr_lib::ParseFromBuffer(packet, nUsed, received.strBytes.data(), received.strBytes.size()) != 0 ||
        packet.body == nullptr) {
        return false;
    }
    T* p = QuvBodyGet(*packet.body, static_cast<const T*>(nullptr));
    if (p == nullptr) {
        return false;
    }
    out = *p;
    return true;
}

template <class T, class Pass>
bool CScriptedWorkServer::WaitForReply(uint32_t nWorkId, int nTimeoutMs, WorkReply<T>& out, size_t nFrom, Pass bPass)
{
    const int nChoiceId = QuvChoiceIdOf(static_cast<const T*>(nullptr));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        WorkReply<T> reply;
        // Each packet is looked at once: the search goes on after it.
        if (!WaitForPacket(nChoiceId, static_cast<int>(std::max<int64_t>(0, left.count())), &reply.packet, nFrom,
                           &reply.nIndex)) {
            return false;
        }
        nFrom = reply.nIndex + 1;
        if (DecodeBody(reply.packet, reply.msg) &&
            static_cast<uint32_t>(static_cast<int>(reply.msg.workId)) == nWorkId &&
            bPass(static_cast<const WorkReply<T>&>(reply))) {
            out = reply;
            return true;
        }
    }
}

#endif
