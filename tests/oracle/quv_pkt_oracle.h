// The snacc -C classes of the message module, in namespace oracle so that
// they live beside the project's own classes of the same names.
#ifndef QUV_PKT_ORACLE_H_
#define QUV_PKT_ORACLE_H_

#include <asn-incl.h>

namespace oracle {
#include "oracle/quv_pkt.h"
}  // namespace oracle

#endif  // QUV_PKT_ORACLE_H_
