#include "speed_packet_loop.h"

#include <sys/time.h>

#include <cstdio>

#include "asn_parse.h"
#include "speed_status_line.h"

namespace {

// Whether the bytes are an answer carrying this packet number.
bool IsMatchingAnswer(const char* pData, uint32_t nSize, int32_t nPacketNumber)
{
    QuvPacket packet;
    size_t nUsed = 0;
    if (tovr_lib::ParseFromBuffer(packet, nUsed, pData, nSize) != 0 || packet.body == nullptr ||
        packet.body->choiceId != Quv::rspTestSpeedGetCid || packet.body->rspTestSpeedGet == nullptr) {
        return false;
    }
    return packet.body->rspTestSpeedGet->taskId.value == nPacketNumber;
}

}  // namespace

void RunPacketLoop(const SpeedSettings& settings, tovr_lib::CDataBufferSTLDeque& receiveQueue,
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

            uint32_t nSize = 0;
            char* pData = receiveQueue.GetFrontAndPop(nSize, static_cast<uint32_t>(settings.nTimeoutMs));
            if (pData == nullptr) {
                continue;
            }
            const bool bMatched = IsMatchingAnswer(pData, nSize, nPacket);
            tovr_lib::CDataBufferSTLDeque::FreePopData(pData);
            if (bMatched) {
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
}
