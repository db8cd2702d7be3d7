// Everything the generated message classes build on.
#ifndef QUV_ASN_RUNTIME_H_
#define QUV_ASN_RUNTIME_H_

#include "quv_asn_codec.h"
#include "quv_asn_int.h"
#include "quv_asn_list.h"
#include "quv_asn_octs.h"

#endif  // QUV_ASN_RUNTIME_H_
