// Encode plus decode of whole packets, in nanoseconds per round, for the
// project's generated classes and for the classes that snacc -C makes from
// the same module (run by hand: ./bench_quv_pkt_codec [rounds]).
//
// Two packets: a heartbeat, and a command result carrying 2 KiB of output.
#include "asn_parse.h"
#include "quv_pkt.h"
#include "quv_pkt_oracle.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Each measurement is repeated this many times and only the fastest repeat is kept, to damp
// scheduling noise.
constexpr int kRepeats = 5;

// Templated on packet and choice type so the same field values go into both the project's classes
// and the oracle classes, giving both codecs identical input.
template <class Packet, class Choice>
void BuildHeartbeat(Packet& packet)
{
    packet.version = 4;
    packet.append = 0;
    packet.body = new Choice;
    packet.body->choiceId = Choice::reqWorkAgentHeartbeatCid;
    // The heartbeat type is taken from the pointer field itself, since each class set has its own
    // type for this member.
    packet.body->reqWorkAgentHeartbeat = new std::remove_pointer_t<decltype(packet.body->reqWorkAgentHeartbeat)>;
    packet.body->reqWorkAgentHeartbeat->agentId = 0x0A00000B;
}

template <class Packet, class Choice>
void BuildQueryReply(Packet& packet, const std::string& output)
{
    packet.version = 4;
    packet.append = 123456;
    packet.body = new Choice;
    packet.body->choiceId = Choice::rspWorkCmdQueryCid;
    // As in BuildHeartbeat, the reply type is derived from the rspWorkCmdQuery pointer field.
    auto* reply = new std::remove_pointer_t<decltype(packet.body->rspWorkCmdQuery)>;
    packet.body->rspWorkCmdQuery = reply;
    reply->ret = 0;
    reply->workId = 1000001;
    reply->status = 3;
    reply->beginTime = 1765700000;
    reply->endTime = 1765700042;
    reply->exitCode = 0;
    // The 2048-byte output from main dominates this packet's encoded size, so it weighs
    // octet-string copying more than per-field cost.
    reply->stdOut.Set(output.data(), output.size());
    reply->stdErr.Set("", 0);
    reply->routeDstServerIp = 0x0100007F;
    reply->routeDstServerId = 7;
    reply->routeSrcAgentId = 0x0B00000A;
}

// Best of several runs of `rounds` encode+decode rounds; returns ns per round.
template <class Packet>
double NanosPerRound(Packet& packet, long rounds)
{
    // Reused for every round, so no encode buffer is allocated inside the timed loop; 8192 bytes
    // leaves room above the 2 KiB output.
    std::vector<char> buffer(8192);
    double best = 1e300;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
        // Summing the decoded lengths and aborting on a zero total afterwards keeps the encode and
        // decode work from being dropped as unused.
        std::size_t checksum = 0;
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < rounds; ++i) {
            char* encoded = nullptr;
            std::size_t len = 0;
            if (tovr_lib::SerializeToBuffer(encoded, len, buffer.data(), buffer.size(), packet) != 0)
                std::abort();
            // A fresh packet each round, so its construction and destruction are part of the
            // measured time.
            Packet decoded;
            std::size_t used = 0;
            if (tovr_lib::ParseFromBuffer(decoded, used, encoded, len) != 0)
                std::abort();
            checksum += used;
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (checksum == 0)
            std::abort();
        // Example: 200,000 rounds taking 0.1 s give 500 ns a round; best keeps the lowest of the
        // kRepeats values.
        best = std::min(best, std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(rounds));
    }
    return best;
}

void Report(const char* name, double ours, double theirs)
{
    // Speed-up is oracle time over ours, so 2.00x means the project's classes took half the time.
    std::printf("%-34s %10.1f %12.1f %9.2fx\n", name, ours, theirs, theirs / ours);
}

}  // namespace

int main(int argc, char** argv)
{
    const long rounds = argc > 1 ? std::atol(argv[1]) : 200000;
    // A repeating text pattern that includes line feeds, so the output looks like command text
    // rather than all zero bytes.
    std::string output(2048, '\0');
    for (std::size_t i = 0; i < output.size(); ++i)
        output[i] = static_cast<char>("0123456789abcdef \n"[i % 18]);

    QuvPacket heartbeat;
    BuildHeartbeat<QuvPacket, Quv>(heartbeat);
    oracle::QuvPacket oracleHeartbeat;
    BuildHeartbeat<oracle::QuvPacket, oracle::Quv>(oracleHeartbeat);
    QuvPacket reply;
    BuildQueryReply<QuvPacket, Quv>(reply, output);
    oracle::QuvPacket oracleReply;
    BuildQueryReply<oracle::QuvPacket, oracle::Quv>(oracleReply, output);

    std::printf("encode + decode, ns per round (best of %d x %ld rounds)\n", kRepeats, rounds);
    std::printf("%-34s %10s %12s %10s\n", "packet", "quv_pkt", "snacc -C", "speed-up");
    // C++ leaves argument evaluation order unspecified, so which of the two timings runs first is
    // up to the compiler.
    Report("heartbeat (17 octets)", NanosPerRound(heartbeat, rounds), NanosPerRound(oracleHeartbeat, rounds));
    Report("RspWorkCmdQuery, 2 KiB output", NanosPerRound(reply, rounds), NanosPerRound(oracleReply, rounds));
    return 0;
}
