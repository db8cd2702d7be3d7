// Packet queue throughput: push+pop pairs per second with one consumer and
// one or four producers, for a small and a typical packet size.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "data_buffer.h"

using namespace tovr_lib;

namespace {

double RunOnce(int producers, uint32_t packetSize, int packetsPerProducer) {
    CDataBufferSTLDeque queue(true, 0);
    std::vector<char> packet(packetSize, 'p');
    const long total = static_cast<long>(producers) * packetsPerProducer;

    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < packetsPerProducer; ++i) {
                queue.Push(packet.data(), packetSize, TOVR_DATA_NORMAL_PRI);
            }
        });
    }
    long received = 0;
    while (received < total) {
        uint32_t size = 0;
        char* data = queue.GetFrontAndPop(size, 1000);
        if (data == nullptr) {
            fprintf(stderr, "consumer timed out after %ld packets\n", received);
            break;
        }
        CDataBufferSTLDeque::FreePopData(data);
        ++received;
    }
    for (auto& thread : threads) {
        thread.join();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return received / seconds;
}

}  // namespace

int main() {
    const int kTotal = 2000000;
    printf("%-10s %-12s %16s\n", "producers", "packet", "push+pop/s");
    for (uint32_t size : {64u, 1024u}) {
        for (int producers : {1, 4}) {
            double rate = RunOnce(producers, size, kTotal / producers);
            printf("%-10d %-12u %16.0f\n", producers, size, rate);
        }
    }
    return 0;
}
