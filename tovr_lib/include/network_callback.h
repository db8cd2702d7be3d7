#ifndef TOVR_LIB_NETWORK_CALLBACK_H
#define TOVR_LIB_NETWORK_CALLBACK_H

// Connection events that every network engine reports to its user.

namespace tovr_lib {

enum TOVR_NET_CALLBACK_TYPE {
    TOVR_CONNECT_NEW_CLIENT = 1,  // the listener accepted a connection
    TOVR_CONNECT_CLOSE = 2,       // the engine closed a connection
    TOVR_CONNECT_OK = 3,          // an asynchronous connect completed
    TOVR_CONNECT_FAILED = 4       // an asynchronous connect failed or timed out
};

// Called on the engine's own thread with no engine lock held; it must return
// quickly because the whole engine waits for it.
typedef void (*TovrNetCallback)(unsigned int nConnectId, TOVR_NET_CALLBACK_TYPE nType, void* pAppend,
                                int fd);

}  // namespace tovr_lib

#endif
