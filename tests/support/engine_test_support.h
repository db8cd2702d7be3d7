#ifndef QUV_TESTS_ENGINE_TEST_SUPPORT_H
#define QUV_TESTS_ENGINE_TEST_SUPPORT_H

// Shared fixtures of the engine tests: tagged BER packets, a recorder for
// engine callbacks, the receive queue's waits and the engines' test clock.
// The sockets come from loopback.h (127.0.0.1 only).

#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blocked_thread.h"
#include "data_buffer_stl_deque.h"
#include "loopback.h"
#include "network_callback.h"
#include "network_multi_base.h"
#include "octet_examples.h"
#include "poll_until.h"

namespace engine_test {

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point begin)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

// One BER SEQUENCE with a 4-octet long-form length: 6 header octets, then
// nContent octets whose first four carry nTag (little endian).
inline std::string MakePacket(uint32_t nContent, uint32_t nTag)
{
    std::string content(nContent, '\x5a');
    for (uint32_t i = 0; i < 4 && i < nContent; ++i) {
        content[i] = static_cast<char>((nTag >> (8 * i)) & 0xff);
    }
    return octet_examples::TlvLongForm("\x30", content);
}

inline uint32_t PacketTag(const char* pPacket, uint32_t nSize)
{
    uint32_t nTag = 0;
    for (uint32_t i = 0; i < 4 && 6 + i < nSize; ++i) {
        nTag |= static_cast<uint32_t>(static_cast<unsigned char>(pPacket[6 + i])) << (8 * i);
    }
    return nTag;
}

struct CallbackEvent {
    unsigned int nConnectId;
    tovr_lib::TOVR_NET_CALLBACK_TYPE nType;
    int fd;
    bool bCloseOnExec;  // of fd, read inside the callback while it is open
    pid_t nEngineTid;   // the thread that called it
};

// Collects the callbacks of one engine (they come from the engine thread).
class CallbackRecorder {
public:
    static void OnEvent(unsigned int nConnectId, tovr_lib::TOVR_NET_CALLBACK_TYPE nType, void* pAppend, int fd)
    {
        CallbackRecorder* pSelf = static_cast<CallbackRecorder*>(pAppend);
        const int nFlags = fcntl(fd, F_GETFD);
        std::lock_guard<std::mutex> lock(pSelf->m_mutex);
        pSelf->m_events.push_back(
            CallbackEvent{nConnectId, nType, fd, nFlags >= 0 && (nFlags & FD_CLOEXEC), blocked_thread::CurrentTid()});
        pSelf->m_cond.notify_all();
    }
    std::vector<CallbackEvent> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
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
    queue.Push2(packet.data(), static_cast<uint32_t>(packet.size()), static_cast<int>(nConnectId),
                tovr_lib::TOVR_DATA_NORMAL_PRI);
}

// The engines' clock in tests that set it (SetClock): monotonic milliseconds
// that only the test moves, so a time of 30 s passes at once, and the number
// of times it was read. One for the process, since the engines take a plain
// function.
class EngineClock {
public:
    static uint64_t Now()
    {
        ++s_nReads;
        return s_nNowMs.load();
    }
    static void Advance(uint64_t nMs) { s_nNowMs += nMs; }
    static uint64_t Reads() { return s_nReads.load(); }

private:
    static inline std::atomic<uint64_t> s_nNowMs{uint64_t(1) << 40};
    static inline std::atomic<uint64_t> s_nReads{0};
};

// Waits until the engine thread (nEngineTid) sleeps and has made no pass
// while the test looked: a pass that was under way is over.
inline bool SeeEngineAsleep(const tovr_lib::CNetworkMultiBase& engine, pid_t nEngineTid, uint64_t& nPasses)
{
    for (int i = 0; i < 100; ++i) {
        nPasses = engine.Passes();
        if (!blocked_thread::WaitUntilBlocked(nEngineTid)) {
            return false;
        }
        if (engine.Passes() == nPasses) {
            return true;
        }
    }
    return false;
}

// The reads of EngineClock in a pass of an engine that runs on it with no
// timer due, the engine thread (nEngineTid) asleep before and after. The
// system may wake the engine for passes of its own (a peer's late reset, a
// socket that became writable), which read the clock too: only samples of
// exactly one pass count, and the fewest reads of three such samples is the
// pass the wake alone causes. -1 when the engine did not sleep or wake in time.
inline int64_t ClockReadsOfAWokenPass(tovr_lib::CNetworkMultiBase& engine, pid_t nEngineTid)
{
    int64_t nFewest = -1;
    int nSamples = 0;
    for (int nTry = 0; nTry < 50 && nSamples < 3; ++nTry) {
        uint64_t nPassesBefore = 0;
        if (!SeeEngineAsleep(engine, nEngineTid, nPassesBefore)) {
            return -1;
        }
        const uint64_t nReadsBefore = EngineClock::Reads();
        engine.WakeLoop();
        uint64_t nPassesAfter = 0;
        if (!test_support::PollUntil([&] { return engine.Passes() != nPassesBefore; }, 5000, 1) ||
            !SeeEngineAsleep(engine, nEngineTid, nPassesAfter)) {
            return -1;
        }
        if (nPassesAfter != nPassesBefore + 1) {
            continue;  // a pass the test did not cause came too
        }
        const int64_t nReads = static_cast<int64_t>(EngineClock::Reads() - nReadsBefore);
        nFewest = nSamples == 0 ? nReads : std::min(nFewest, nReads);
        ++nSamples;
    }
    return nSamples == 3 ? nFewest : -1;
}

}  // namespace engine_test

#endif
