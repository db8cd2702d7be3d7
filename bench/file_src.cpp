// The file source of the real agent over loopback, against a plain socket
// copy of the same bytes and against the project's MD5 rate, in one run.
//
// The scripted work server of the test suite starts quv_work_agent in a
// temporary install tree and registers a page-cached file; a scripted
// destination pulls it with two windows of requests in flight (as a
// destination with pre-get does), first with 4 x 512 KiB windows, then with
// 5 x 5 MiB. The same bytes are then sent through one loopback socket by
// plain send/recv, and tovr_lib::MD5 digests them in memory: the agent, which
// reads, digests and sends every block, can be no faster than the lower of
// the two. Last, 16 destinations pull 64 MiB each at once: the aggregate
// rate and the agent's peak resident memory.
//
// Usage: bench_file_src [MiB, default 1024] (runs the agent of this build)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "asn_framing.h"
#include "file_bench_support.h"
#include "loopback.h"
#include "md5.h"
#include "scripted_file_peer.h"
#include "scripted_work_server.h"

namespace {

typedef std::chrono::steady_clock Clock;
const uint64_t kMiB = 1048576;

double SecondsSince(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

double MBps(uint64_t nBytes, double dSeconds)
{
    return static_cast<double>(nBytes) / 1e6 / dSeconds;
}

void MakeFile(const std::string& strPath, uint64_t nBytes)
{
    std::vector<char> buf(4 * kMiB);
    for (size_t i = 0; i < buf.size(); ++i) {
        buf[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    for (uint64_t nDone = 0; nDone < nBytes; nDone += buf.size()) {
        out.write(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), nBytes - nDone)));
    }
}

// Pulls [0, nBytes) with two windows in flight, counting the replies'
// bytes without decoding them; 0 on a time-out. Every window after the
// first is asked for as a pre-get, as a destination does: a second full
// request would replace the first.
uint64_t Pull(CScriptedFilePeer& peer, uint32_t nWorkId, uint64_t nBytes, int32_t nBlock, int32_t nWindow)
{
    const uint64_t nWindowBytes = static_cast<uint64_t>(nBlock) * nWindow;
    const uint64_t nWindows = (nBytes + nWindowBytes - 1) / nWindowBytes;
    uint64_t nAsked = 0;
    uint64_t lPacketBytes = 0;
    for (uint64_t nDone = 0; nDone < nWindows; ++nDone) {
        while (nAsked < nWindows && nAsked < nDone + 2) {
            if (!peer.SendGet(nWorkId, 1, nAsked * nWindowBytes, nBlock, nWindow, nAsked > 0)) {
                return 0;
            }
            ++nAsked;
        }
        const uint64_t nLeft = nBytes - nDone * nWindowBytes;
        const size_t nBlocks = static_cast<size_t>(std::min<uint64_t>(nWindow, (nLeft + nBlock - 1) / nBlock));
        if (!peer.SkipPackets(nBlocks, lPacketBytes, 30000)) {
            return 0;
        }
    }
    return lPacketBytes;
}

// The same bytes, read from the page cache, through one loopback socket.
double PlainSocketCopy(const std::string& strPath, uint64_t nBytes, size_t nChunk)
{
    const std::pair<int, int> fds = loopback::ConnectedPair();
    const int fdOut = fds.first;
    const int fdIn = fds.second;
    if (fdOut < 0) {
        return 0;
    }
    std::thread reader([fdIn, nBytes] {
        std::vector<char> buf(kMiB);
        uint64_t nGot = 0;
        while (nGot < nBytes) {
            ssize_t n = recv(fdIn, buf.data(), buf.size(), 0);
            if (n <= 0) {
                break;
            }
            nGot += static_cast<uint64_t>(n);
        }
    });
    const Clock::time_point begin = Clock::now();
    FILE* pFile = fopen(strPath.c_str(), "rb");
    std::vector<char> buf(nChunk);
    for (uint64_t nSent = 0; nSent < nBytes;) {
        size_t nRead = fread(buf.data(), 1, buf.size(), pFile);
        if (nRead == 0) {
            break;
        }
        if (!loopback::WriteAll(fdOut, buf.data(), nRead)) {
            break;
        }
        nSent += nRead;
    }
    fclose(pFile);
    reader.join();
    const double dSeconds = SecondsSince(begin);
    close(fdOut);
    close(fdIn);
    return MBps(nBytes, dSeconds);
}

double Md5Rate(uint64_t nBytes)
{
    std::vector<char> buf(64 * kMiB, 'x');
    const Clock::time_point begin = Clock::now();
    tovr_lib::MD5 md5;
    for (uint64_t nDone = 0; nDone < nBytes; nDone += buf.size()) {
        md5.update(buf.data(), static_cast<tovr_lib::MD5::size_type>(buf.size()));
    }
    md5.finalize();
    return MBps(nBytes, SecondsSince(begin));
}

uint64_t PeakRssKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string strLine;
    while (std::getline(status, strLine)) {
        if (strLine.compare(0, 6, "VmHWM:") == 0) {
            return std::strtoull(strLine.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

class CBench {
public:
    CBench() : m_server(nullptr)
    {
        auto config = CAgentProcess::FastConfig(m_agent.Root(), m_server.Port());
        config["log_level"] = "WARNING";
        config["heartbeat_second"] = "5";
        config["file_trans_svr_begin_bind_port"] = std::to_string(loopback::UnusedPort());
        m_agent.WriteConfig(config);
        mkdir((m_agent.Root() + "/src").c_str(), 0755);
        m_agent.StartForeground();
    }

    std::string Path(const std::string& strName) { return m_agent.Root() + "/src/" + strName; }

    // Registers the file quietly; the listener's port, 0 on failure.
    uint16_t Register(uint32_t nWorkId, const std::string& strPath)
    {
        return file_bench::RegisterSource(m_server, nWorkId, strPath);
    }

    pid_t AgentPid() const { return m_agent.Pid(); }
    bool Connected() { return m_server.WaitForPacket(Quv::reqWorkAgentHeartbeatCid, 10000); }

private:
    CScriptedWorkServer m_server;
    CAgentProcess m_agent;
};

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t nBytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * kMiB;
    CBench bench;
    if (!bench.Connected()) {
        fprintf(stderr, "the agent did not connect\n");
        return 1;
    }
    const std::string strBig = bench.Path("big");
    MakeFile(strBig, nBytes);
    const double dPlain = PlainSocketCopy(strBig, nBytes, 5 * kMiB);
    const double dMd5 = Md5Rate(nBytes);
    printf("plain socket copy: %.0f MB/s, tovr_lib::MD5: %.0f MB/s\n", dPlain, dMd5);

    struct Window {
        int32_t nBlock;
        int32_t nNum;
    };
    uint32_t nWorkId = 1;
    for (const Window& w : {Window{512 * 1024, 4}, Window{5 * 1048576, 5}}) {
        const uint16_t nPort = bench.Register(nWorkId, strBig);
        CScriptedFilePeer peer;
        if (nPort == 0 || !peer.Connect(nPort)) {
            fprintf(stderr, "registration or connection failed\n");
            return 1;
        }
        const Clock::time_point begin = Clock::now();
        const uint64_t nGot = Pull(peer, nWorkId, nBytes, w.nBlock, w.nNum);
        const double dRate = MBps(nGot, SecondsSince(begin));
        printf("agent, %d x %d KiB windows: %.0f MB/s (%llu MiB), vs plain copy %.2f, vs MD5 %.2f, vs lower %.2f\n",
               w.nNum, w.nBlock / 1024, dRate, static_cast<unsigned long long>(nGot / kMiB), dRate / dPlain,
               dRate / dMd5, dRate / std::min(dPlain, dMd5));
        ++nWorkId;
    }

    const int kPulls = 16;
    const uint64_t nEach = 64 * kMiB;
    std::vector<uint16_t> vecPort;
    for (int i = 0; i < kPulls; ++i) {
        const std::string strPath = bench.Path("part" + std::to_string(i));
        MakeFile(strPath, nEach);
        vecPort.push_back(bench.Register(nWorkId + i, strPath));
    }
    std::vector<uint64_t> vecGot(kPulls, 0);
    std::vector<std::thread> threads;
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < kPulls; ++i) {
        threads.emplace_back([&, i] {
            CScriptedFilePeer peer;
            if (vecPort[i] != 0 && peer.Connect(vecPort[i])) {
                vecGot[i] = Pull(peer, nWorkId + i, nEach, 5 * 1048576, 5);
            }
        });
    }
    uint64_t nTotal = 0;
    for (int i = 0; i < kPulls; ++i) {
        threads[i].join();
        nTotal += vecGot[i];
    }
    printf("agent, %d pulls of %llu MiB at once: %.0f MB/s aggregate (%llu MiB), agent peak RSS %llu MiB\n", kPulls,
           static_cast<unsigned long long>(nEach / kMiB), MBps(nTotal, SecondsSince(begin)),
           static_cast<unsigned long long>(nTotal / kMiB),
           static_cast<unsigned long long>(PeakRssKiB(bench.AgentPid()) / 1024));
    return 0;
}
