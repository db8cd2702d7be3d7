// Entry point of quv_speed: options, settings, checks, the network client
// and the packet loop.
//
// Thread ownership: the main thread runs everything here; the network
// client runs its own thread between Start and Stop.
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "data_buffer_stl_deque.h"
#include "fatal_exit.h"
#include "log.h"
#include "network_client_tovr.h"
#include "speed_packet_loop.h"
#include "speed_request_sender.h"
#include "speed_settings.h"

namespace {

const uint32_t kSendQueueMaxPackets = 2000;
// A run in which no packet came back measured nothing: a script must not take
// its rate of 0.00% for a measurement.
const int kNothingMeasuredStatus = 2;

// Set on the network client's thread once a connection to the server was made.
std::atomic<bool> g_bConnected{false};

void NoteConnection(unsigned int /*nConnectId*/, tovr_lib::TOVR_NET_CALLBACK_TYPE nType, void* /*pAppend*/, int /*fd*/)
{
    if (nType == tovr_lib::TOVR_CONNECT_OK) {
        g_bConnected = true;
    }
}

// Why no packet came back, on standard error.
void TellNothingMeasured(const SpeedSettings& settings)
{
    const char* pszReason = "the server sent no matching answer";
    if (settings.nAttempts == 0) {
        pszReason = "no request was sent (packet_retry_time 0)";
    } else if (!g_bConnected) {
        pszReason = "the server could not be reached";
    }
    fprintf(stderr, "quv_speed: no packet came back from %s:%d: %s\n", settings.strServerIp.c_str(),
            settings.nServerPort, pszReason);
}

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

    // From here on the network client's thread may run: a fatal error, on
    // either thread, ends the process without static destructors under it.
    tovr_lib::SetFatalExitHook(tovr_lib::ExitAtOnce);
    tovr_lib::CDataBufferSTLDeque receiveQueue(true, 0);
    tovr_lib::CDataBufferSTLDeque sendQueue(false, kSendQueueMaxPackets);
    tovr_lib::CNetworkClientTovr client(receiveQueue, sendQueue);
    client.AddServer(settings.strServerIp, static_cast<uint16_t>(settings.nServerPort));
    client.SetNetCallback(NoteConnection, nullptr);
    if (client.Start(true) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "the network can not start");
        return 255;
    }

    CSpeedRequestSender sender(sendQueue);
    const int64_t nSucceeded = RunPacketLoop(settings, receiveQueue, sender);

    client.Stop();
    if (nSucceeded == 0) {
        TellNothingMeasured(settings);
        return kNothingMeasuredStatus;
    }
    return 0;
}
