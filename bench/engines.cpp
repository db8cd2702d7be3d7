// Throughput, cost and fairness of the multi-connection engines over
// loopback, against plain blocking socket pairs doing the same copy in the
// same run.
//
//   bench_engines [MiB per run] [connections] [packet MiB]
//                 (default 1024; both 1 and 64 connections; both 1 and 4 MiB)
//   bench_engines idle [seconds]   (default 12)
//
// For 1 and 64 connections, 1 MiB and 4 MiB packets, both directions
// (outgoing engine -> listener, listener -> outgoing engine), without and with
// a rate limit, it prints:
//   MB/s and its ratio to the plain copy (with a limit: the ratio to the limit),
//   CPU seconds per GB of the whole process, and the plain copy's,
//   minor page faults per GB, and the plain copy's,
//   Jain's fairness index of the bytes per connection when half had arrived.
// The limited runs hold the listener's send rate (listener -> outgoing) or
// its receive rate (outgoing -> listener) at kLimit.
//
// "idle" keeps one connection open between the engines without traffic and
// prints the wake-ups per second of each thread of the process (voluntary
// context switches), against a plain blocking reader on an idle socket pair.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_buffer.h"
#include "log.h"
#include "loopback.h"
#include "network.h"
#include "octet_examples.h"

using namespace tovr_lib;
using Clock = std::chrono::steady_clock;

namespace {

const unsigned int kLimit = 200000000;  // bytes per second in the limited runs

double Seconds(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

std::string MakePacket(uint32_t nSize)
{
    return octet_examples::TlvLongForm("\x30", std::string(nSize - 6, '\x5a'));
}

// CPU time and minor faults of the whole process between two readings.
struct Usage {
    double dCpu;
    long nMinorFaults;
    static Usage Now()
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double dCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        return Usage{dCpu, usage.ru_minflt};
    }
};

struct Result {
    double dMBps = 0;
    double dCpuPerGB = 0;
    double dFaultsPerGB = 0;
    double dJain = 1;
};

double JainIndex(const std::vector<uint64_t>& bytes)
{
    double dSum = 0, dSquares = 0;
    for (uint64_t n : bytes) {
        dSum += static_cast<double>(n);
        dSquares += static_cast<double>(n) * static_cast<double>(n);
    }
    return dSquares == 0 ? 0 : dSum * dSum / (static_cast<double>(bytes.size()) * dSquares);
}

Result Finish(Clock::time_point begin, const Usage& before, uint64_t nBytes, double dJain)
{
    const double dSeconds = Seconds(begin);
    const Usage after = Usage::Now();
    const double dGB = static_cast<double>(nBytes) / 1e9;
    Result result;
    result.dMBps = static_cast<double>(nBytes) / dSeconds / 1e6;
    result.dCpuPerGB = (after.dCpu - before.dCpu) / dGB;
    result.dFaultsPerGB = static_cast<double>(after.nMinorFaults - before.nMinorFaults) / dGB;
    result.dJain = dJain;
    return result;
}

// ------------------------------------------------------------ the engines --

struct Events {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<unsigned int> ids;
    static void On(unsigned int nConnectId, TOVR_NET_CALLBACK_TYPE nType, void* pAppend, int)
    {
        Events* pSelf = static_cast<Events*>(pAppend);
        std::lock_guard<std::mutex> lock(pSelf->mutex);
        if (nType == TOVR_CONNECT_NEW_CLIENT || nType == TOVR_CONNECT_OK) {
            pSelf->ids.push_back(nConnectId);
        }
        pSelf->cond.notify_all();
    }
    bool Wait(size_t nCount)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(10), [&] { return ids.size() >= nCount; });
    }
};

// A listener and an outgoing engine joined by nConnections connections, as
// the file source and destination of the work agent are.
class EnginePair {
public:
    explicit EnginePair(size_t nConnections)
        : m_serverRev(true, 0),
          m_serverSend(false, 0),
          m_clientRev(true, 0),
          m_clientSend(false, 0),
          m_server(m_serverRev, m_serverSend, 4096),
          m_client(m_clientRev, m_clientSend, 131072)
    {
        m_server.SetNetClientCallback(&Events::On, &m_serverEvents);
        m_client.SetNetClientCallback(&Events::On, &m_clientEvents);
        unsigned short nPort = 42000;
        while (m_server.CreateServer("127.0.0.1", nPort) != 0 && nPort < 42100) {
            ++nPort;
        }
        if (m_server.Start() != 0 || m_client.Start() != 0) {
            fprintf(stderr, "cannot start the engines\n");
            exit(1);
        }
        // One at a time, so the i-th id of each side names the same connection.
        for (size_t i = 0; i < nConnections; ++i) {
            unsigned int nId = 0;
            if (m_client.ConnectToServerAsync(nId, "127.0.0.1", nPort, 3000) != 0 || !m_clientEvents.Wait(i + 1) ||
                !m_serverEvents.Wait(i + 1)) {
                fprintf(stderr, "cannot connect\n");
                exit(1);
            }
        }
    }
    ~EnginePair()
    {
        m_client.Stop();
        m_server.Stop();
    }

    // bOut: outgoing engine -> listener; else listener -> outgoing engine.
    Result Run(bool bOut, bool bLimit, const std::string& packet, uint64_t nBytesEach)
    {
        CNetworkMultiBase& sender = bOut ? static_cast<CNetworkMultiBase&>(m_client) : m_server;
        CDataBufferSTLDeque& rev = bOut ? m_serverRev : m_clientRev;
        const std::vector<unsigned int>& sendIds = bOut ? m_clientEvents.ids : m_serverEvents.ids;
        const std::vector<unsigned int>& revIds = bOut ? m_serverEvents.ids : m_clientEvents.ids;
        // One packet may wait per connection besides the one being written.
        sender.SetConnectSendQueueLimit(packet.size());
        m_server.SetNetflowSendSpeed(bLimit && !bOut ? kLimit : 0);
        m_server.SetNetflowRecvSpeed(bLimit && bOut ? kLimit : 0);

        std::map<unsigned int, size_t> indexOf;
        for (size_t i = 0; i < revIds.size(); ++i) {
            indexOf[revIds[i]] = i;
        }
        const uint64_t nPacketsEach = nBytesEach / packet.size();
        const uint64_t nTotal = nPacketsEach * packet.size() * sendIds.size();
        const Usage before = Usage::Now();
        const auto begin = Clock::now();
        std::thread producer([&] {
            std::vector<uint64_t> pushed(sendIds.size(), 0);
            for (bool bMore = true; bMore;) {
                bMore = false;
                for (size_t i = 0; i < sendIds.size(); ++i) {
                    if (pushed[i] == nPacketsEach) {
                        continue;
                    }
                    bMore = true;
                    if (!sender.IsConnectSendFull(sendIds[i])) {
                        sender.PushToConnect(sendIds[i], packet.data(), static_cast<uint32_t>(packet.size()));
                        ++pushed[i];
                    }
                }
                if (bMore && sendIds.size() == 1) {
                    sender.WaitConnectSendRoom(sendIds[0], 50);
                } else if (bMore) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
        std::vector<uint64_t> bytes(revIds.size(), 0);
        double dJain = 1;
        uint64_t nSeen = 0;
        while (nSeen < nTotal) {
            uint32_t nSize = 0;
            int nAppend = 0;
            char* pData = rev.GetFrontAndPop2(nSize, nAppend, 10000);
            if (pData == nullptr) {
                fprintf(stderr, "engine run stalled after %llu bytes\n", static_cast<unsigned long long>(nSeen));
                exit(1);
            }
            CDataBufferSTLDeque::FreePopData(pData);
            bytes[indexOf[static_cast<unsigned int>(nAppend)]] += nSize;
            const bool bHalf = nSeen < nTotal / 2 && nSeen + nSize >= nTotal / 2;
            nSeen += nSize;
            if (bHalf) {
                dJain = JainIndex(bytes);
            }
        }
        producer.join();
        return Finish(begin, before, nTotal, dJain);
    }

private:
    CDataBufferSTLDeque m_serverRev, m_serverSend, m_clientRev, m_clientSend;
    Events m_serverEvents, m_clientEvents;
    CNetworkServerTovr m_server;
    CNetworkMultiClientTovr m_client;
};

// --------------------------------------------------------- the plain copy --

// nConnections blocking socket pairs, a writer and a reader thread each.
Result PlainRun(size_t nConnections, const std::string& packet, uint64_t nBytesEach)
{
    std::vector<std::pair<int, int>> pairs;
    for (size_t i = 0; i < nConnections; ++i) {
        pairs.push_back(loopback::ConnectedPair());
    }

    const uint64_t nPacketsEach = nBytesEach / packet.size();
    std::vector<std::atomic<uint64_t>> bytes(nConnections);
    std::atomic<uint64_t> nSeen(0);
    std::atomic<bool> bHalfTaken(false);
    double dJain = 1;
    const uint64_t nTotal = nPacketsEach * packet.size() * nConnections;
    const Usage before = Usage::Now();
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < nConnections; ++i) {
        threads.emplace_back([&, i] {
            for (uint64_t n = 0; n < nPacketsEach; ++n) {
                for (size_t nDone = 0; nDone < packet.size();) {
                    const ssize_t nWritten = write(pairs[i].first, packet.data() + nDone, packet.size() - nDone);
                    if (nWritten <= 0) {
                        return;
                    }
                    nDone += static_cast<size_t>(nWritten);
                }
            }
        });
        threads.emplace_back([&, i] {
            std::vector<char> buf(packet.size());
            for (uint64_t nLeft = nPacketsEach * packet.size(); nLeft > 0;) {
                const ssize_t nRead = read(pairs[i].second, buf.data(), std::min<uint64_t>(buf.size(), nLeft));
                if (nRead <= 0) {
                    return;
                }
                nLeft -= static_cast<uint64_t>(nRead);
                bytes[i] += static_cast<uint64_t>(nRead);
                if (nSeen.fetch_add(static_cast<uint64_t>(nRead)) + static_cast<uint64_t>(nRead) >= nTotal / 2 &&
                    !bHalfTaken.exchange(true)) {
                    std::vector<uint64_t> snapshot;
                    for (const auto& b : bytes) {
                        snapshot.push_back(b.load());
                    }
                    dJain = JainIndex(snapshot);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const Result result = Finish(begin, before, nTotal, dJain);
    for (const auto& fds : pairs) {
        close(fds.first);
        close(fds.second);
    }
    return result;
}

Result Best(const std::vector<Result>& results)
{
    Result best = results[0];
    for (const Result& result : results) {
        if (result.dMBps > best.dMBps) {
            best = result;
        }
    }
    return best;
}

// ------------------------------------------------------------------ idle --

uint64_t VoluntarySwitches(const std::string& strTask)
{
    std::ifstream in("/proc/self/task/" + strTask + "/status");
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, 24, "voluntary_ctxt_switches:") == 0) {
            return strtoull(strLine.c_str() + 24, nullptr, 10);
        }
    }
    return 0;
}

std::map<std::string, uint64_t> SwitchesPerThread()
{
    std::map<std::string, uint64_t> result;
    DIR* pDir = opendir("/proc/self/task");
    while (pDir != nullptr) {
        const dirent* pEntry = readdir(pDir);
        if (pEntry == nullptr) {
            break;
        }
        if (pEntry->d_name[0] != '.') {
            result[pEntry->d_name] = VoluntarySwitches(pEntry->d_name);
        }
    }
    if (pDir != nullptr) {
        closedir(pDir);
    }
    return result;
}

int IdleRun(int nSeconds)
{
    const std::string strMain = std::to_string(getpid());
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        return 1;
    }
    // The plain alternative: a thread blocked reading a socket nobody writes.
    std::atomic<long> nPlainTid(0);
    std::thread plain([&] {
        nPlainTid = syscall(SYS_gettid);
        char c;
        while (read(pair[0], &c, 1) < 0 && errno == EINTR) {
        }
    });
    EnginePair engines(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the connect settle
    const std::map<std::string, uint64_t> before = SwitchesPerThread();
    std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
    const std::map<std::string, uint64_t> after = SwitchesPerThread();
    printf("wake-ups per second over %d s with one idle connection (engine threads, and the plain reader)\n", nSeconds);
    const std::string strPlain = std::to_string(nPlainTid.load());
    for (const auto& item : after) {
        auto it = before.find(item.first);
        if (item.first == strMain || it == before.end()) {
            continue;  // the main thread slept once; threads that came later are no engine's
        }
        printf("  %-6s thread %-8s %8.2f\n", item.first == strPlain ? "plain" : "engine", item.first.c_str(),
               static_cast<double>(item.second - it->second) / nSeconds);
    }
    close(pair[1]);
    plain.join();
    close(pair[0]);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "idle") == 0) {
        LogLevel(5);
        return IdleRun(argc > 2 ? atoi(argv[2]) : 12);
    }
    const uint64_t nMiBPerRun = argc > 1 ? static_cast<uint64_t>(atoll(argv[1])) : 1024;
    const size_t nOnlyConnections = argc > 2 ? static_cast<size_t>(atoll(argv[2])) : 0;
    const uint32_t nOnlyPacketMiB = argc > 3 ? static_cast<uint32_t>(atoi(argv[3])) : 0;
    LogLevel(5);
    printf("%-30s %9s %7s %16s %20s %6s\n", "run", "MB/s", "ratio", "cpu s/GB (plain)", "minflt/GB (plain)", "jain");
    for (size_t nConnections : {size_t(1), size_t(64)}) {
        if (nOnlyConnections != 0 && nConnections != nOnlyConnections) {
            continue;
        }
        EnginePair engines(nConnections);
        for (uint32_t nPacket : {1u << 20, 4u << 20}) {
            if (nOnlyPacketMiB != 0 && (nPacket >> 20) != nOnlyPacketMiB) {
                continue;
            }
            const std::string packet = MakePacket(nPacket);
            const uint64_t nBytesEach = std::max<uint64_t>((nMiBPerRun << 20) / nConnections, 2ull * nPacket);
            // With a limit, about two seconds' worth.
            const uint64_t nLimitedEach = std::max<uint64_t>(2ull * kLimit / nConnections, 2ull * nPacket);
            // Best of three, the engines and the plain copy interleaved so both
            // see the same machine load.
            std::vector<Result> plain, out, in;
            for (int round = 0; round < 3; ++round) {
                out.push_back(engines.Run(true, false, packet, nBytesEach));
                in.push_back(engines.Run(false, false, packet, nBytesEach));
                plain.push_back(PlainRun(nConnections, packet, nBytesEach));
            }
            const Result p = Best(plain);
            const Result outLimited = engines.Run(true, true, packet, nLimitedEach);
            const Result inLimited = engines.Run(false, true, packet, nLimitedEach);
            auto print = [&](const char* pszDirection, const char* pszLimit, const Result& r, double dBase) {
                char name[64];
                snprintf(name, sizeof(name), "%s c%zu %uMiB %s", pszDirection, nConnections, nPacket >> 20, pszLimit);
                printf("%-30s %9.1f %7.2f %7.2f (%6.2f) %9.0f (%8.0f) %6.3f\n", name, r.dMBps, r.dMBps / dBase,
                       r.dCpuPerGB, p.dCpuPerGB, r.dFaultsPerGB, p.dFaultsPerGB, r.dJain);
            };
            print("plain", "", p, p.dMBps);
            print("out", "", Best(out), p.dMBps);
            print("in", "", Best(in), p.dMBps);
            print("out", "recv-limit", outLimited, kLimit / 1e6);
            print("in", "send-limit", inLimited, kLimit / 1e6);
        }
    }
    return 0;
}
