// Wraps a bandwidth request in a packet, encodes it and queues the bytes for
// the network client.
//
// Thread ownership: used by the main thread only; the send queue it pushes
// onto is thread-safe and drained by the network client's thread.
#ifndef QUV_SPEED_REQUEST_SENDER_H
#define QUV_SPEED_REQUEST_SENDER_H

#include <vector>

#include "data_buffer_stl_deque.h"
#include "quv_pkt.h"

class CSpeedRequestSender {
public:
    explicit CSpeedRequestSender(tovr_lib::CDataBufferSTLDeque& sendQueue);

    // Encodes the message in a packet (version 4) and pushes a copy of the
    // bytes at normal priority. The caller keeps ownership of the message.
    // An encoding failure is logged and ends the process with status 1
    // through FatalExit, while the network client's thread may still run.
    void SendRequestPacket(ReqTestSpeedGet& request, int nAppend);

private:
    tovr_lib::CDataBufferSTLDeque& m_sendQueue;
    // Reused for every packet; grown to the exact length a packet needs.
    std::vector<char> m_encodeBuffer;
};

#endif
