// The measuring loop: one request per packet, up to the configured number of
// attempts each, a status line about once a second and a final one.
//
// Thread ownership: runs on the main thread; meets the network client's
// thread only in the two thread-safe queues.
#ifndef QUV_SPEED_PACKET_LOOP_H
#define QUV_SPEED_PACKET_LOOP_H

#include "data_buffer_stl_deque.h"
#include "speed_request_sender.h"
#include "speed_settings.h"

// The number of packets that came back.
int64_t RunPacketLoop(const SpeedSettings& settings, tovr_lib::CDataBufferSTLDeque& receiveQueue,
                      CSpeedRequestSender& sender);

#endif
