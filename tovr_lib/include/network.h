#ifndef TOVR_LIB_NETWORK_H
#define TOVR_LIB_NETWORK_H

// Umbrella: sockets, BER stream transfer and the network engines.
#include "asn_framing.h"
#include "asn_stream_transfer.h"
#include "network_callback.h"
#include "network_client_tovr.h"
#include "network_multi_base.h"
#include "network_multi_client_tovr.h"
#include "network_server_tovr.h"
#include "socket.h"
#include "token_bucket.h"

#endif  // TOVR_LIB_NETWORK_H
