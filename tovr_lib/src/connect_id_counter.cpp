/*
 * Hands out connection ids that begin just after the current time in seconds; 0 is skipped when
 * the counter wraps.
 */
#include "connect_id_counter.h"

#include <ctime>

namespace tovr_lib {

CConnectIdCounter::CConnectIdCounter() : m_nLastId(0) {}

uint32_t CConnectIdCounter::Next()
{
    std::call_once(m_seedOnce, [this] { m_nLastId = static_cast<uint32_t>(time(nullptr)); });
    uint32_t nId = ++m_nLastId;
    if (nId == 0) {
        nId = ++m_nLastId;
    }
    return nId;
}

}  // namespace tovr_lib
