// Entry point of quv_speed: options, settings, checks, the network client
// and the packet loop.
//
// Thread ownership: the main thread runs everything here; the network
// client runs its own thread between Start and Stop.
#include <unistd.h>

#include <cstdio>

#include "data_buffer_stl_deque.h"
#include "log.h"
#include "network_client_tovr.h"
#include "speed_packet_loop.h"
#include "speed_request_sender.h"
#include "speed_settings.h"

namespace {

const uint32_t kSendQueueMaxPackets = 2000;

// Any option, whatever its letter, asks for the usage text.
bool HasAnyOption(int argc, char** argv)
{
    return getopt(argc, argv, "v") != -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (HasAnyOption(argc, argv)) {
        printf("%s\n", kSpeedUsage);
        return 0;
    }
    tovr_lib::LogLevel("ERROR");

    SpeedSettings settings;
    ApplyConfigFile(settings, kAgentConfigPath);
    const int nArgCount = argc - 1;
    if (nArgCount > kMaxPositionalArgs) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "%s", kSpeedUsage);
        return 255;
    }
    ApplyArguments(settings, nArgCount, argv + 1);
    const std::string strError = CheckSettings(settings);
    if (!strError.empty()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "%s", strError.c_str());
        return 255;
    }

    tovr_lib::CDataBufferSTLDeque receiveQueue(true, 0);
    tovr_lib::CDataBufferSTLDeque sendQueue(false, kSendQueueMaxPackets);
    tovr_lib::CNetworkClientTovr client(receiveQueue, sendQueue);
    client.AddServer(settings.strServerIp, static_cast<uint16_t>(settings.nServerPort));
    if (client.Start(true) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "the network can not start");
        return 255;
    }

    CSpeedRequestSender sender(sendQueue);
    RunPacketLoop(settings, receiveQueue, sender);

    client.Stop();
    return 0;
}
