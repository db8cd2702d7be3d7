// Splicing an encoding that left some octets out (QuvOcts::LeaveOutOfEncoding)
// with those octets, into one packet to send without copying them:
//
//   written:  | head | mid | tail |      holes: out before "mid + tail",
//   wire:     | head | out | mid | err | tail |  err before "tail"
//
// Stateless; any thread.
#ifndef QUV_GATHER_ENCODING_H
#define QUV_GATHER_ENCODING_H

#include <cstddef>
#include <memory>

#include "gather_packet.h"
#include "quv_asn_octs.h"

// pWritten: the nWritten bytes the encoder wrote; holes as it noted them.
// The left-out octets are shared, not copied: the caller adds their owners.
std::unique_ptr<tovr_lib::CGatherPacket> GatherEncoding(const char* pWritten, size_t nWritten,
                                                        const QuvEncodeHoles& holes);

#endif
