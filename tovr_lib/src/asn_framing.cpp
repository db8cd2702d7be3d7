#include "asn_framing.h"

#include <cstdio>

namespace tovr_lib {

int RejectOversizeAsnPacket()
{
    // Printed on standard output, not logged: the framing test runs without
    // knowing which connection it serves.
    printf("pkt_len > MAX_LEN\n");
    return -1;
}

int asn_packet_complete(const void* data, unsigned int data_len)
{
    return AsnPacketCompleteInline(static_cast<const unsigned char*>(data), data_len);
}

}  // namespace tovr_lib
