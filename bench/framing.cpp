// Cutting BER packets out of a receive buffer, against memcpy of the same bytes.
//
// Rows:
//   cut        framing test over every packet, one compaction of the remainder
//   cut+copy   the same, each packet also copied out (what a queue push copies)
//   receive    ReceiveAsnBufData end to end over a socketpair into a queue
//              (push and pop of every packet included), against a plain
//              read() of the same bytes into one buffer
//
// Run by hand: ./bench_framing

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asn_framing.h"
#include "asn_stream_transfer.h"
#include "data_buffer_stl_deque.h"
#include "log.h"
#include "octet_examples.h"

namespace {

using Clock = std::chrono::steady_clock;

const double kMinSeconds = 0.3;

// A buffer of whole packets of one size, ending with half of one more.
std::string ReadImage(size_t nBufSize, size_t nPacketSize)
{
    const std::string packet = octet_examples::FilledSequenceOfTotalSize(nPacketSize, 'p');
    std::string image;
    while (image.size() + packet.size() <= nBufSize) {
        image += packet;
    }
    image += packet.substr(0, packet.size() / 2);
    return image;
}

// Best rate over many short bursts: the machine may be shared, and the best
// burst is the one least disturbed by other work.
template <class Body>
double BytesPerSecond(size_t nBytesPerRound, Body body)
{
    double best = 0;
    const Clock::time_point tEnd =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kMinSeconds));
    do {
        const int nRounds = 64;
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < nRounds; ++i) {
            body();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double rate = static_cast<double>(nBytesPerRound) * nRounds / seconds;
        if (rate > best) {
            best = rate;
        }
    } while (Clock::now() < tEnd);
    return best;
}

volatile size_t g_sink;

void CompareCut(const char* name, size_t nBufSize, size_t nPacketSize)
{
    const std::string image = ReadImage(nBufSize, nPacketSize);
    std::vector<char> work(image.begin(), image.end());
    std::vector<char> dest(image.size());

    const double memcpyRate = BytesPerSecond(image.size(), [&] {
        memcpy(dest.data(), image.data(), image.size());
        g_sink = g_sink + static_cast<unsigned char>(dest[image.size() / 3]);
    });

    // After a cut the partial packet sits at the front; put the image's first
    // bytes back so every round cuts the same read.
    size_t nHeadToRestore = 0;
    const double cutRate = BytesPerSecond(image.size(), [&] {
        memcpy(work.data(), image.data(), nHeadToRestore);
        size_t nSum = 0;
        const tovr_lib::AsnCutResult r =
            tovr_lib::CutAsnPackets(work.data(), static_cast<unsigned int>(work.size()), tovr_lib::asn_packet_complete,
                                    [&](const char*, unsigned int n) { nSum += n; });
        nHeadToRestore = r.nRemain;
        g_sink = g_sink + nSum;
    });

    nHeadToRestore = 0;
    const double cutCopyRate = BytesPerSecond(image.size(), [&] {
        memcpy(work.data(), image.data(), nHeadToRestore);
        char* pOut = dest.data();
        const tovr_lib::AsnCutResult r =
            tovr_lib::CutAsnPackets(work.data(), static_cast<unsigned int>(work.size()), tovr_lib::asn_packet_complete,
                                    [&](const char* p, unsigned int n) {
                                        memcpy(pOut, p, n);
                                        pOut += n;
                                    });
        nHeadToRestore = r.nRemain;
        g_sink = g_sink + static_cast<unsigned char>(dest[0]);
    });

    printf("%-28s %10.0f %10.0f %6.2f %10.0f %6.2f\n", name, memcpyRate / 1e6, cutRate / 1e6, cutRate / memcpyRate,
           cutCopyRate / 1e6, cutCopyRate / memcpyRate);
}

// One thread writes a 64 KiB chunk into a socketpair and drains it again:
// with ReceiveAsnBufData into a queue (popping every packet), or with a plain
// read() into one buffer. No second thread, so the scheduler stays out of it.
void CompareReceive(const char* name, size_t nPacketSize)
{
    const std::string chunk = ReadImage(64 * 1024, nPacketSize);
    // Whole packets only, so each round leaves the receive buffer empty.
    const std::string packet = octet_examples::FilledSequenceOfTotalSize(nPacketSize, 'p');
    std::string stream;
    while (stream.size() + packet.size() <= std::max<size_t>(chunk.size(), packet.size())) {
        stream += packet;
    }
    const size_t nWrite = 64 * 1024;

    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    const int nBuf = 4 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &nBuf, sizeof(nBuf));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &nBuf, sizeof(nBuf));
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);

    // Writes the stream in pieces the socket takes, running drain() between them.
    auto pump = [&](auto drain) {
        size_t nDone = 0;
        while (nDone < stream.size()) {
            const ssize_t n = write(sv[0], stream.data() + nDone, std::min(nWrite, stream.size() - nDone));
            if (n > 0) {
                nDone += static_cast<size_t>(n);
            }
            drain();
        }
        drain();
    };

    std::vector<char> plainBuf(nWrite);
    const double plain = BytesPerSecond(stream.size(), [&] {
        pump([&] {
            while (read(sv[1], plainBuf.data(), plainBuf.size()) > 0) {
            }
        });
    });

    tovr_lib::CDataBufferSTLDeque queue(false, 0);
    std::atomic<uint32_t> runFlag(1);
    tovr_lib::AsnRecvBuffer recvBuf;
    recvBuf.Replace(65536);
    const double framed = BytesPerSecond(stream.size(), [&] {
        pump([&] {
            while (tovr_lib::ReceiveAsnBufData(runFlag, sv[1], 1, "local", 0, recvBuf, tovr_lib::asn_packet_complete,
                                               queue, nullptr) == tovr_lib::TOVR_NET_MORE_WORK) {
            }
            uint32_t nSize = 0;
            while (char* p = queue.GetFrontAndPop(nSize, 0)) {
                tovr_lib::CDataBufferSTLDeque::FreePopData(p);
            }
        });
    });
    recvBuf.Free();
    close(sv[0]);
    close(sv[1]);
    printf("%-28s %10.0f %10.0f %6.2f\n", name, plain / 1e6, framed / 1e6, framed / plain);
}

}  // namespace

int main()
{
    tovr_lib::LogLevel(static_cast<uint32_t>(6));  // no per-packet lines
    printf("%-28s %10s %10s %6s %10s %6s\n", "buffer / packets", "memcpy", "cut", "ratio", "cut+copy", "ratio");
    printf("%-28s %10s %10s %6s %10s %6s\n", "", "MB/s", "MB/s", "", "MB/s", "");
    CompareCut("64 KiB read, 64 B packets", 64 * 1024, 64);
    CompareCut("1 MiB read, 64 B packets", 1024 * 1024, 64);
    CompareCut("4 MiB read, 1 MiB packets", 4 * 1024 * 1024 + 64, 1024 * 1024);

    printf("\n%-28s %10s %10s %6s\n", "end to end (socketpair)", "read()", "receive", "ratio");
    printf("%-28s %10s %10s %6s\n", "", "MB/s", "MB/s", "");
    CompareReceive("64 KiB of 64 B packets", 64);
    CompareReceive("1 MiB packet", 1u << 20);
    return 0;
}
