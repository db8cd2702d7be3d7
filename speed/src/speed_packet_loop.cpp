#include "speed_packet_loop.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "asn_parse.h"
#include "speed_status_line.h"

namespace {

enum class Answer { Matching, Late, Wrong };

// Classifies received bytes against the packet now awaited: its own answer,
// a late answer to an earlier packet, or anything else.
Answer ClassifyAnswer(const char* pData, uint32_t nSize, int32_t nPacketNumber)
{
    QuvPacket packet;
    size_t nUsed = 0;
    if (tovr_lib::ParseFromBuffer(packet, nUsed, pData, nSize) != 0 || packet.body == nullptr ||
        packet.body->choiceId != Quv::rspTestSpeedGetCid || packet.body->rspTestSpeedGet == nullptr) {
        return Answer::Wrong;
    }
    const int32_t nTaskId = packet.body->rspTestSpeedGet->taskId.value;
    if (nTaskId == nPacketNumber) {
        return Answer::Matching;
    }
    return nTaskId >= 0 && nTaskId < nPacketNumber ? Answer::Late : Answer::Wrong;
}

// Waits up to the attempt's time-out for this packet's answer. A late answer
// to an earlier packet is dropped and the wait goes on, so it does not cost
// the attempt (and a second fetch of the packet).
bool AwaitAnswer(tovr_lib::CDataBufferSTLDeque& receiveQueue, int32_t nPacket, int32_t nTimeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        const auto nLeftMs = std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        uint32_t nSize = 0;
        char* pData = receiveQueue.GetFrontAndPop(nSize, static_cast<uint32_t>(nLeftMs));
        if (pData == nullptr) {
            if (nLeftMs > 0 && Clock::now() < deadline) {
                continue;  // woken without an answer
            }
            return false;
        }
        const Answer answer = ClassifyAnswer(pData, nSize, nPacket);
        tovr_lib::CDataBufferSTLDeque::FreePopData(pData);
        if (answer != Answer::Late) {
            return answer == Answer::Matching;
        }
    }
}

}  // namespace

int64_t RunPacketLoop(const SpeedSettings& settings, tovr_lib::CDataBufferSTLDeque& receiveQueue,
                      CSpeedRequestSender& sender)
{
    const int32_t nPacketCount = settings.nFileSize / settings.nPacketSize;
    timeval start;
    gettimeofday(&start, nullptr);
    timeval lastStatus = start;
    int64_t nSucceeded = 0;

    for (int32_t nPacket = 0; nPacket < nPacketCount; ++nPacket) {
        for (int32_t nAttempt = 0; nAttempt < settings.nAttempts; ++nAttempt) {
            timeval now;
            gettimeofday(&now, nullptr);
            if (GetElapsedSecond(lastStatus, now) > 1.0) {
                PrintSpeedLine(settings, nPacket, nSucceeded, GetElapsedSecond(start, now));
                lastStatus = now;
            }

            ReqTestSpeedGet request;
            request.taskId = nPacket;
            request.getSize = settings.nPacketSize;
            sender.SendRequestPacket(request, 0);

            if (AwaitAnswer(receiveQueue, nPacket, settings.nTimeoutMs)) {
                ++nSucceeded;
                break;
            }
        }
    }

    timeval end;
    gettimeofday(&end, nullptr);
    PrintSpeedLine(settings, nPacketCount, nSucceeded, GetElapsedSecond(start, end));
    printf("\n");
    fflush(stdout);
    return nSucceeded;
}
