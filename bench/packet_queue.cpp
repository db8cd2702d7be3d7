// Packet queue throughput: push+pop pairs per second with one consumer and
// one or four producers, for a small and a typical packet size, against a
// condition-variable queue of the same copy-in design (one heap block per
// entry, copied in under the lock, handed out without a copy) in the same
// run. The consumer takes one entry per call, and in batches of 64 where
// the queue allows it.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "data_buffer.h"

using namespace tovr_lib;

namespace {

// The plain alternative: mutex, condition variable, deque of copied blocks.
class CCondVarQueue {
public:
    // Copies the packet into one malloc block, a 4-byte size prefix followed by the payload, so
    // the consumer gets size and data from one pointer and releases it with free.
    void Push(const void* pBuffer, uint32_t nSize)
    {
        char* pBlock = static_cast<char*>(malloc(sizeof(uint32_t) + nSize));
        memcpy(pBlock, &nSize, sizeof(nSize));
        memcpy(pBlock + sizeof(nSize), pBuffer, nSize);
        // Only a push onto an empty deque signals, since the consumer waits only while the deque
        // is empty; the signal is sent after the lock is released so the woken thread need not
        // block on it again.
        bool bWasEmpty = false;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            bWasEmpty = m_deque.empty();
            m_deque.push_back(pBlock);
        }
        if (bWasEmpty) {
            m_cond.notify_one();
        }
    }
    // Waits up to nTimeoutMs for an entry and returns null on timeout; the caller owns the
    // returned block and frees it.
    char* Pop(uint32_t nTimeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [this] { return !m_deque.empty(); })) {
            return nullptr;
        }
        char* pBlock = m_deque.front();
        m_deque.pop_front();
        return pBlock;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<char*> m_deque;
};

// One takes one entry per GetFrontAndPop call; Batch takes up to 64 per GetFrontAndPopBatch call.
enum class Consumer { One, Batch };

// The calling thread is the single consumer while nProducers threads each push nPerProducer
// entries; the rate returned counts thread start-up and joining in its elapsed time.
template <typename PushFn, typename DrainFn>
double Measure(int nProducers, int nPerProducer, PushFn push, DrainFn drain)
{
    const long nTotal = static_cast<long>(nProducers) * nPerProducer;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < nProducers; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < nPerProducer; ++i) {
                push();
            }
        });
    }
    long nReceived = 0;
    // drain returns how many entries it took; 0 means a 1000 ms wait found nothing, and the loop
    // then stops instead of hanging, so the rate counts only what arrived.
    while (nReceived < nTotal) {
        const long nGot = drain();
        if (nGot == 0) {
            fprintf(stderr, "consumer timed out after %ld packets\n", nReceived);
            break;
        }
        nReceived += nGot;
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Example: 2,000,000 entries drained in 0.5 s gives 4,000,000 per second.
    return nReceived / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double RunAgentQueue(int nProducers, uint32_t nPacketSize, int nPerProducer, Consumer consumer)
{
    CDataBufferSTLDeque queue(true, 0);
    // One packet buffer is shared by all producer threads, which only read it.
    std::vector<char> packet(nPacketSize, 'p');
    auto push = [&] { queue.Push(packet.data(), nPacketSize, TOVR_DATA_NORMAL_PRI); };
    auto drain = [&]() -> long {
        if (consumer == Consumer::One) {
            uint32_t nSize = 0;
            char* pData = queue.GetFrontAndPop(nSize, 1000);
            CDataBufferSTLDeque::FreePopData(pData);
            return pData != nullptr ? 1 : 0;
        }
        // Up to 64 entries a call, each freed on its own with FreePopData.
        CDataBufferSTLDeque::PoppedEntry entries[64];
        const size_t nGot = queue.GetFrontAndPopBatch(entries, 64, 1000);
        for (size_t i = 0; i < nGot; ++i) {
            CDataBufferSTLDeque::FreePopData(entries[i].pData);
        }
        return static_cast<long>(nGot);
    };
    return Measure(nProducers, nPerProducer, push, drain);
}

double RunCondVarQueue(int nProducers, uint32_t nPacketSize, int nPerProducer)
{
    CCondVarQueue queue;
    std::vector<char> packet(nPacketSize, 'p');
    auto push = [&] { queue.Push(packet.data(), nPacketSize); };
    auto drain = [&]() -> long {
        char* pBlock = queue.Pop(1000);
        // free on the null pointer of a timeout does nothing, per the C standard, so the timeout
        // path needs no check.
        free(pBlock);
        return pBlock != nullptr ? 1 : 0;
    };
    return Measure(nProducers, nPerProducer, push, drain);
}

}  // namespace

int main()
{
    // The total is split evenly over the producers: with 4, each pushes 500,000, so both producer
    // counts move 2,000,000 packets.
    const int kTotal = 2000000;
    printf("%-10s %-8s %14s %14s %14s %8s %8s\n", "producers", "packet", "condvar/s", "agent/s", "agent-batch/s",
           "ratio", "batch");
    for (uint32_t nSize : {64u, 1024u}) {
        for (int nProducers : {1, 4}) {
            const int nPer = kTotal / nProducers;
            const double fCond = RunCondVarQueue(nProducers, nSize, nPer);
            const double fOne = RunAgentQueue(nProducers, nSize, nPer, Consumer::One);
            const double fBatch = RunAgentQueue(nProducers, nSize, nPer, Consumer::Batch);
            // Both ratios divide an agent queue rate by the condition-variable rate, so values
            // above 1 mean the agent queue was faster.
            printf("%-10d %-8u %14.0f %14.0f %14.0f %8.2f %8.2f\n", nProducers, nSize, fCond, fOne, fBatch,
                   fOne / fCond, fBatch / fCond);
        }
    }
    return 0;
}
