/*
 * Gives engine tests a loopback test peer, a packet format they can check and a record of engine
 * callbacks. MakePacket writes a BER-style header with a big-endian content length, then a
 * little-endian tag; Peer::ReadPacket parses the same header, and PacketTag reads the tag back, so
 * a test can tell which packet arrived. PlainListener and Peer are the test's own sockets, and
 * every read waits at most a given number of milliseconds. CallbackRecorder::OnEvent is handed to
 * the engine as its callback, with the recorder as pAppend; test threads then block in WaitCount
 * or WaitEvents until enough events arrive. PushPacket and PopPacket move packets through a
 * CDataBufferSTLDeque queue.
 */
#ifndef QUV_TESTS_ENGINE_TEST_SUPPORT_H
#define QUV_TESTS_ENGINE_TEST_SUPPORT_H

// Shared fixtures of the engine tests: BER packets, a blocking loopback peer,
// a recorder for engine callbacks and a few waits. Everything runs on
// 127.0.0.1 only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_buffer_stl_deque.h"
#include "network_callback.h"

namespace engine_test {

using Clock = std::chrono::steady_clock;

// The result is truncated to whole milliseconds; ReadExact and WaitClosed use it to spread one
// deadline over several polls.
inline int64_t MsSince(Clock::time_point begin)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

// One BER SEQUENCE with a 4-octet long-form length: 6 header octets, then
// nContent octets whose first four carry nTag (little endian).
inline std::string MakePacket(uint32_t nContent, uint32_t nTag)
{
    // Octet 0 is the SEQUENCE identifier and 0x84 is the long form with four length octets; 0x5a
    // fills any content the tag does not cover.
    std::string packet(6 + nContent, '\x5a');
    packet[0] = '\x30';
    packet[1] = '\x84';
    for (int i = 0; i < 4; ++i) {
        // The length is big-endian: nContent 258 gives octets 00 00 01 02.
        packet[2 + i] = static_cast<char>((nContent >> (8 * (3 - i))) & 0xff);
    }
    // The tag is cut short when the content is shorter than four octets: nContent 2 with nTag
    // 0x11223344 stores only 44 33.
    for (uint32_t i = 0; i < 4 && i < nContent; ++i) {
        packet[6 + i] = static_cast<char>((nTag >> (8 * i)) & 0xff);
    }
    return packet;
}

inline uint32_t PacketTag(const char* pPacket, uint32_t nSize)
{
    uint32_t nTag = 0;
    // The loop stops at nSize, so a short packet gives only its low tag octets, and a bare 6-octet
    // packet gives 0. The cast through unsigned char keeps octets of 0x80 and above from being
    // sign-extended.
    for (uint32_t i = 0; i < 4 && 6 + i < nSize; ++i) {
        nTag |= static_cast<uint32_t>(static_cast<unsigned char>(pPacket[6 + i])) << (8 * i);
    }
    return nTag;
}

// A port that was free a moment ago on 127.0.0.1.
inline unsigned short FreeLoopbackPort()
{
    // Port 0 lets the kernel choose a port, and getsockname reads it back. After close, another
    // socket may take the port before the test binds it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// A plain listening socket of the test itself; backlog 0 lets at most one
// connection wait, so later connects stay pending (SYNs are dropped).
class PlainListener {
public:
    explicit PlainListener(int nBacklog = 16)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // SO_REUSEADDR lets a port in TIME_WAIT be bound again; bind with port 0 picks a free
        // port, and getsockname stores it in m_nPort.
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(m_fd, nBacklog);
        socklen_t len = sizeof(addr);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
    }
    ~PlainListener() { close(m_fd); }
    unsigned short Port() const { return m_nPort; }
    // The next connection, or -1 after nTimeoutMs.
    int Accept(int nTimeoutMs)
    {
        pollfd pfd{m_fd, POLLIN, 0};
        // A time-out or poll error returns -1 without calling accept; the accepted descriptor is
        // close-on-exec.
        if (poll(&pfd, 1, nTimeoutMs) != 1) {
            return -1;
        }
        return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd;
    unsigned short m_nPort;
};

// A blocking peer socket on 127.0.0.1 with bounded waits.
class Peer {
public:
    Peer() = default;
    explicit Peer(int fd) : m_fd(fd) {}
    ~Peer() { Close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    // The source is left at -1 so only one destructor closes the descriptor.
    Peer(Peer&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

    bool Connect(unsigned short nPort)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(nPort);
        // The socket stays in m_fd even when connect fails, so Close or the destructor still
        // releases it.
        return connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    int Fd() const { return m_fd; }
    void Close()
    {
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    bool SendAll(const std::string& data)
    {
        size_t nDone = 0;
        while (nDone < data.size()) {
            // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; partial
            // sends loop on, and a result of 0 or less ends with false.
            const ssize_t n = send(m_fd, data.data() + nDone, data.size() - nDone, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            nDone += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads up to nMax bytes that arrive within nTimeoutMs; -1 on EOF/error
    // before any byte, 0 on time-out.
    ssize_t ReadSome(char* pBuf, size_t nMax, int nTimeoutMs)
    {
        pollfd pfd{m_fd, POLLIN, 0};
        if (poll(&pfd, 1, nTimeoutMs) != 1) {
            return 0;
        }
        const ssize_t n = recv(m_fd, pBuf, nMax, 0);
        // EOF (0 from recv) is mapped to -1, so 0 means only a time-out.
        return n > 0 ? n : -1;
    }
    bool ReadExact(char* pBuf, size_t nSize, int nTimeoutMs)
    {
        const auto begin = Clock::now();
        size_t nDone = 0;
        while (nDone < nSize) {
            // The budget is recomputed on each pass so partial reads share one deadline: 1000 ms
            // with 300 elapsed leaves 700. After a time-out, ReadSome returns 0 and the next pass
            // finds no time left.
            const int nLeft = nTimeoutMs - static_cast<int>(MsSince(begin));
            if (nLeft <= 0) {
                return false;
            }
            const ssize_t n = ReadSome(pBuf + nDone, nSize - nDone, nLeft);
            if (n < 0) {
                return false;
            }
            nDone += static_cast<size_t>(n);
        }
        return true;
    }
    // One packet as made by MakePacket.
    bool ReadPacket(std::string& packet, int nTimeoutMs)
    {
        char header[6];
        if (!ReadExact(header, sizeof(header), nTimeoutMs)) {
            return false;
        }
        uint32_t nContent = 0;
        // Octets 2 to 5 are taken as the big-endian length; octets 0 and 1 are not checked.
        for (int i = 0; i < 4; ++i) {
            nContent = (nContent << 8) | static_cast<unsigned char>(header[2 + i]);
        }
        packet.assign(header, sizeof(header));
        // The content read gets the full nTimeoutMs again, so the whole packet may take up to
        // twice that; content of 0 octets returns true at once.
        packet.resize(6 + nContent);
        return ReadExact(&packet[6], nContent, nTimeoutMs);
    }
    // True when the engine closed the connection within nTimeoutMs.
    bool WaitClosed(int nTimeoutMs)
    {
        const auto begin = Clock::now();
        char buf[4096];
        while (MsSince(begin) < nTimeoutMs) {
            pollfd pfd{m_fd, POLLIN, 0};
            // The socket is polled in 20 ms slices and incoming data is read and dropped; only EOF
            // or a recv error counts as closed.
            if (poll(&pfd, 1, 20) == 1) {
                if (recv(m_fd, buf, sizeof(buf), 0) <= 0) {
                    return true;
                }
            }
        }
        return false;
    }

private:
    int m_fd = -1;
};

struct CallbackEvent {
    unsigned int nConnectId;
    tovr_lib::TOVR_NET_CALLBACK_TYPE nType;
    int fd;
    bool bCloseOnExec;  // of fd, read inside the callback while it is open
};

// Collects the callbacks of one engine (they come from the engine thread).
class CallbackRecorder {
public:
    // A static function can be passed as a plain callback pointer; pAppend must be the recorder.
    // The flags are read before taking the lock while the engine still holds fd open, and a failed
    // fcntl (-1) records false.
    static void OnEvent(unsigned int nConnectId, tovr_lib::TOVR_NET_CALLBACK_TYPE nType, void* pAppend, int fd)
    {
        CallbackRecorder* pSelf = static_cast<CallbackRecorder*>(pAppend);
        const int nFlags = fcntl(fd, F_GETFD);
        std::lock_guard<std::mutex> lock(pSelf->m_mutex);
        pSelf->m_events.push_back(CallbackEvent{nConnectId, nType, fd, nFlags >= 0 && (nFlags & FD_CLOEXEC)});
        // Every waiter wakes and rechecks its own predicate.
        pSelf->m_cond.notify_all();
    }
    std::vector<CallbackEvent> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A copy is returned so callers can iterate without the lock.
        return m_events;
    }
    std::vector<CallbackEvent> EventsOf(unsigned int nConnectId)
    {
        std::vector<CallbackEvent> result;
        for (const CallbackEvent& event : Events()) {
            if (event.nConnectId == nConnectId) {
                result.push_back(event);
            }
        }
        return result;
    }
    size_t Count(tovr_lib::TOVR_NET_CALLBACK_TYPE nType)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return CountLocked(nType);
    }
    bool WaitCount(tovr_lib::TOVR_NET_CALLBACK_TYPE nType, size_t nCount, int nTimeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate form ignores spurious wakeups and returns the predicate's value at the
        // deadline; events recorded before the call count too.
        return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                               [&] { return CountLocked(nType) >= nCount; });
    }
    // Waits until the connection has had nCount events.
    bool WaitEvents(unsigned int nConnectId, size_t nCount, int nTimeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
            size_t n = 0;
            for (const CallbackEvent& event : m_events) {
                n += event.nConnectId == nConnectId ? 1 : 0;
            }
            return n >= nCount;
        });
    }

private:
    // The caller must hold m_mutex.
    size_t CountLocked(tovr_lib::TOVR_NET_CALLBACK_TYPE nType)
    {
        size_t n = 0;
        for (const CallbackEvent& event : m_events) {
            n += event.nType == nType ? 1 : 0;
        }
        return n;
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<CallbackEvent> m_events;
};

// One packet popped from a receive queue.
struct ReceivedPacket {
    std::string data;
    int nAppend;
};

inline bool PopPacket(tovr_lib::CDataBufferSTLDeque& queue, ReceivedPacket& packet, uint32_t nTimeoutMs)
{
    uint32_t nSize = 0;
    int nAppend = 0;
    // A null result means nothing arrived within nTimeoutMs; otherwise the data is copied out
    // before FreePopData releases the buffer.
    char* pData = queue.GetFrontAndPop2(nSize, nAppend, nTimeoutMs);
    if (pData == nullptr) {
        return false;
    }
    packet.data.assign(pData, nSize);
    packet.nAppend = nAppend;
    tovr_lib::CDataBufferSTLDeque::FreePopData(pData);
    return true;
}

inline void PushPacket(tovr_lib::CDataBufferSTLDeque& queue, const std::string& packet, unsigned int nConnectId)
{
    // The connection id travels as the queue entry's int append value, at normal priority.
    queue.Push2(packet.data(), static_cast<uint32_t>(packet.size()), static_cast<int>(nConnectId),
                tovr_lib::TOVR_DATA_NORMAL_PRI);
}

}  // namespace engine_test

#endif
