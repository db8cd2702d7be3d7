// Compiles the snacc -C source of the message module inside namespace oracle.
#include "quv_pkt_oracle.h"

namespace oracle {
#include "oracle/quv_pkt.C"
}  // namespace oracle
