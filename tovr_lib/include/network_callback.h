#ifndef TOVR_LIB_NETWORK_CALLBACK_H
#define TOVR_LIB_NETWORK_CALLBACK_H

// Connection events that every network engine reports to its user.

#include <cstdint>
#include <string>

namespace tovr_lib {

enum TOVR_NET_CALLBACK_TYPE {
    TOVR_CONNECT_NEW_CLIENT = 1,  // the listener accepted a connection
    TOVR_CONNECT_CLOSE = 2,       // the engine closed a connection
    TOVR_CONNECT_OK = 3,          // an asynchronous connect completed
    TOVR_CONNECT_FAILED = 4       // an asynchronous connect failed or timed out
};

// Called on the engine's own thread with no engine lock held; it must return
// quickly because the whole engine waits for it.
typedef void (*TovrNetCallback)(unsigned int nConnectId, TOVR_NET_CALLBACK_TYPE nType, void* pAppend, int fd);

// One connection event with the peer's address, read by the engine while the
// descriptor was still open: a consumer that handles the event later, on
// another thread, keeps the address from here and never touches `fd` (for
// TOVR_CONNECT_CLOSE and TOVR_CONNECT_FAILED it is already closed, and after
// the callback returns any descriptor number may be reused).
struct TovrNetEvent {
    uint32_t nConnectId = 0;
    TOVR_NET_CALLBACK_TYPE nType = TOVR_CONNECT_CLOSE;
    int fd = -1;
    std::string strIp;   // peer address, dotted IPv4
    uint16_t nPort = 0;  // peer port
};

// The same calling rules as TovrNetCallback; `event` is valid only during the
// call.
typedef void (*TovrNetEventCallback)(const TovrNetEvent& event, void* pAppend);

// A connection that held too much unsent data has room again, or is gone.
typedef void (*TovrSendRoomCallback)(uint32_t nConnectId, void* pAppend);

}  // namespace tovr_lib

#endif
