#ifndef TOVR_LIB_ASN_PARSE_H
#define TOVR_LIB_ASN_PARSE_H

// Umbrella: framing of BER packets and the PDU encode/decode templates.
#include "asn_framing.h"
#include "asn_pdu_buffer.h"

#endif  // TOVR_LIB_ASN_PARSE_H
