// Throughput of the multi-connection engines over loopback, against a plain
// blocking socket copy of the same bytes in the same run.
//
//   bench_engines [packets]   (default 256 packets of 1 MiB)
//
// Prints MB/s for the outgoing engine sending to the listener, for the
// listener sending to the outgoing engine, and for the plain copy, with each
// engine figure's ratio to the plain one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_buffer.h"
#include "log.h"
#include "network.h"

using namespace tovr_lib;
using Clock = std::chrono::steady_clock;

namespace {

const uint32_t kPacketSize = 1024 * 1024;

double Seconds(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// One BER SEQUENCE of kPacketSize bytes in all.
std::string MakePacket()
{
    const uint32_t nContent = kPacketSize - 6;
    std::string packet(kPacketSize, '\x5a');
    packet[0] = '\x30';
    packet[1] = '\x84';
    for (int i = 0; i < 4; ++i) {
        packet[2 + i] = static_cast<char>((nContent >> (8 * (3 - i))) & 0xff);
    }
    return packet;
}

struct Waiter {
    std::mutex mutex;
    std::condition_variable cond;
    unsigned int nConnectId = 0;
    unsigned int nListenerId = 0;
};

void OnClientEvent(unsigned int nConnectId, TOVR_NET_CALLBACK_TYPE nType, void* pAppend, int)
{
    Waiter* pWaiter = static_cast<Waiter*>(pAppend);
    std::lock_guard<std::mutex> lock(pWaiter->mutex);
    if (nType == TOVR_CONNECT_OK) {
        pWaiter->nConnectId = nConnectId;
    }
    pWaiter->cond.notify_all();
}

void OnServerEvent(unsigned int nConnectId, TOVR_NET_CALLBACK_TYPE nType, void* pAppend, int)
{
    Waiter* pWaiter = static_cast<Waiter*>(pAppend);
    std::lock_guard<std::mutex> lock(pWaiter->mutex);
    if (nType == TOVR_CONNECT_NEW_CLIENT) {
        pWaiter->nListenerId = nConnectId;
    }
    pWaiter->cond.notify_all();
}

// Pushes nPackets onto `send` for connection nId and pops them all from `rev`.
double EngineRun(CDataBufferSTLDeque& send, CDataBufferSTLDeque& rev, unsigned int nId, uint32_t nPackets,
                 const std::string& packet)
{
    const auto begin = Clock::now();
    std::thread producer([&] {
        for (uint32_t i = 0; i < nPackets; ++i) {
            // Bounded backlog, as a real producer would keep.
            while (send.GetDataNum() > 16) {
                usleep(200);
            }
            send.Push2(packet.data(), kPacketSize, static_cast<int>(nId), TOVR_DATA_NORMAL_PRI);
        }
    });
    uint32_t nReceived = 0;
    while (nReceived < nPackets) {
        uint32_t nSize = 0;
        int nAppend = 0;
        char* pData = rev.GetFrontAndPop2(nSize, nAppend, 5000);
        if (pData == nullptr) {
            fprintf(stderr, "engine run stalled after %u packets\n", nReceived);
            exit(1);
        }
        CDataBufferSTLDeque::FreePopData(pData);
        ++nReceived;
    }
    producer.join();
    return static_cast<double>(nPackets) * kPacketSize / Seconds(begin) / 1e6;
}

// The same bytes through a plain blocking TCP connection on loopback.
double PlainRun(uint32_t nPackets, const std::string& packet)
{
    const int listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listenFd, 1);
    socklen_t len = sizeof(addr);
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int clientFd = socket(AF_INET, SOCK_STREAM, 0);
    connect(clientFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    const int serverFd = accept(listenFd, nullptr, nullptr);
    close(listenFd);

    const auto begin = Clock::now();
    std::thread writer([&] {
        for (uint32_t i = 0; i < nPackets; ++i) {
            size_t nDone = 0;
            while (nDone < packet.size()) {
                const ssize_t n = write(clientFd, packet.data() + nDone, packet.size() - nDone);
                if (n <= 0) {
                    return;
                }
                nDone += static_cast<size_t>(n);
            }
        }
    });
    std::vector<char> buf(kPacketSize);
    uint64_t nTotal = static_cast<uint64_t>(nPackets) * kPacketSize;
    while (nTotal > 0) {
        const ssize_t n = read(serverFd, buf.data(), buf.size());
        if (n <= 0) {
            break;
        }
        nTotal -= static_cast<uint64_t>(n);
    }
    writer.join();
    const double dMBps = static_cast<double>(nPackets) * kPacketSize / Seconds(begin) / 1e6;
    close(clientFd);
    close(serverFd);
    return dMBps;
}

}  // namespace

int main(int argc, char** argv)
{
    const uint32_t nPackets = argc > 1 ? static_cast<uint32_t>(atoi(argv[1])) : 256;
    LogLevel(5);
    const std::string packet = MakePacket();

    CDataBufferSTLDeque serverRev(true, 0);
    CDataBufferSTLDeque serverSend(false, 0);
    CDataBufferSTLDeque clientRev(true, 0);
    CDataBufferSTLDeque clientSend(false, 0);
    Waiter serverWaiter;
    Waiter clientWaiter;
    // Receive buffer sizes of the work agent: 4096 on the listener, 131072 outgoing.
    CNetworkServerTovr server(serverRev, serverSend, 4096);
    CNetworkMultiClientTovr client(clientRev, clientSend, 131072);
    server.SetNetClientCallback(&OnServerEvent, &serverWaiter);
    client.SetNetClientCallback(&OnClientEvent, &clientWaiter);

    unsigned short nPort = 0;
    for (nPort = 42000; nPort < 42100 && server.CreateServer("127.0.0.1", nPort) != 0; ++nPort) {
    }
    if (server.Start() != 0 || client.Start() != 0) {
        fprintf(stderr, "cannot start the engines\n");
        return 1;
    }
    unsigned int nClientId = 0;
    if (client.ConnectToServerAsync(nClientId, "127.0.0.1", nPort, 3000) != 0) {
        fprintf(stderr, "cannot connect\n");
        return 1;
    }
    {
        std::unique_lock<std::mutex> lock(clientWaiter.mutex);
        clientWaiter.cond.wait_for(lock, std::chrono::seconds(3), [&] { return clientWaiter.nConnectId != 0; });
    }
    {
        std::unique_lock<std::mutex> lock(serverWaiter.mutex);
        serverWaiter.cond.wait_for(lock, std::chrono::seconds(3), [&] { return serverWaiter.nListenerId != 0; });
    }
    if (clientWaiter.nConnectId == 0 || serverWaiter.nListenerId == 0) {
        fprintf(stderr, "connection not reported\n");
        return 1;
    }

    // Best of five runs each, interleaved so both see the same machine load.
    double dOut = 0, dIn = 0, dPlain = 0;
    for (int round = 0; round < 5; ++round) {
        dOut = std::max(dOut, EngineRun(clientSend, serverRev, nClientId, nPackets, packet));
        dIn = std::max(dIn, EngineRun(serverSend, clientRev, serverWaiter.nListenerId, nPackets, packet));
        dPlain = std::max(dPlain, PlainRun(nPackets, packet));
    }
    printf("packets: %u x 1 MiB\n", nPackets);
    printf("plain blocking socket copy:        %8.1f MB/s\n", dPlain);
    printf("outgoing engine -> listener:       %8.1f MB/s  ratio %.2f\n", dOut, dOut / dPlain);
    printf("listener -> outgoing engine:       %8.1f MB/s  ratio %.2f\n", dIn, dIn / dPlain);

    client.Stop();
    server.Stop();
    return 0;
}
