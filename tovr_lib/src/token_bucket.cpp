/*
 * Limits a flow to a rate. SetSpeed sets tokens per second and SetGenMilliSecond sets the refill
 * period, 50 ms by default. GenNewToken resets the count to one quantum per period, timed by the
 * injected clock, which is monotonic by default. GetToken and ReturnSomeToken take tokens out and
 * put them back. Only speed and period are atomics; the count and the times are plain members.
 */
#include "token_bucket.h"

#include "log.h"
#include "time_util.h"

namespace tovr_lib {

CNetflowTokenBucket::CNetflowTokenBucket()
    : m_nGenMilliSecond(50),
      m_nSpeed(0),
      m_nToken(0),
      m_nLastMilliSecond(0),
      m_nAllConsumToken(0),
      m_funClock(&GetMonotonicMilliSecond)
{}

CNetflowTokenBucket::~CNetflowTokenBucket() {}

void CNetflowTokenBucket::SetGenMilliSecond(unsigned int nGenMilliSecond)
{
    m_nGenMilliSecond.store(nGenMilliSecond, std::memory_order_relaxed);
}

void CNetflowTokenBucket::SetSpeed(unsigned int nSpeed)
{
    m_nSpeed.store(nSpeed, std::memory_order_relaxed);
}

uint64_t CNetflowTokenBucket::Quantum() const
{
    // For example, speed 20000 with a 50 ms period gives 1000 tokens per refill.
    return static_cast<uint64_t>(m_nSpeed.load(std::memory_order_relaxed)) *
           m_nGenMilliSecond.load(std::memory_order_relaxed) / 1000;
}

void CNetflowTokenBucket::GenNewToken()
{
    const uint64_t nQuantum = Quantum();
    // A bucket that still holds a full quantum neither refills nor moves its timestamp.
    if (m_nToken >= nQuantum) {
        return;
    }
    const uint64_t nNow = m_funClock();
    // The last refill time starts at 0, so the first call refills at once when the clock is past
    // one period.
    if (nNow > m_nLastMilliSecond && nNow - m_nLastMilliSecond >= m_nGenMilliSecond.load(std::memory_order_relaxed)) {
        // Reset, not add: tokens left over from the last period are dropped.
        m_nToken = static_cast<uint32_t>(nQuantum);
        m_nLastMilliSecond = nNow;
        Log(LOG_LEVEL_LOWEST, "CNetflowTokenBucket::GenNewToken(gen new token is ok, token size: %u)", m_nToken);
    } else if (nNow < m_nLastMilliSecond) {
        // A clock that went back: the next refill comes one period from now.
        m_nLastMilliSecond = nNow;
    }
}

unsigned int CNetflowTokenBucket::GetToken(unsigned int nNeedToken)
{
    unsigned int nGrant = nNeedToken;
    // A request larger than the count is cut to what is there. GetToken never refills, so elapsed
    // time only counts through GenNewToken.
    if (nNeedToken > m_nToken) {
        nGrant = m_nToken;
    }
    m_nToken -= nGrant;
    m_nAllConsumToken += nGrant;
    return nGrant;
}

void CNetflowTokenBucket::ReturnSomeToken(unsigned int nReturnToken)
{
    const uint64_t nQuantum = Quantum();
    // A return is capped at one quantum, and the total at the speed: with quantum 1000, speed
    // 20000 and 500 tokens, returning 1500 adds 1000 and leaves 1500.
    const uint64_t nReturn = nReturnToken < nQuantum ? nReturnToken : nQuantum;
    // Summed in 64 bits so a large rate cannot wrap the count; the cap is the
    // rate per second, not the quantum.
    const uint64_t nSpeed = m_nSpeed.load(std::memory_order_relaxed);
    uint64_t nToken = static_cast<uint64_t>(m_nToken) + nReturn;
    if (nToken > nSpeed) {
        nToken = nSpeed;
    }
    m_nToken = static_cast<uint32_t>(nToken);
    // The consumed total is lowered only when it covers the return, so it never wraps below 0.
    if (m_nAllConsumToken >= nReturn) {
        m_nAllConsumToken -= nReturn;
    }
}

unsigned int CNetflowTokenBucket::DisMilliSecondNextCanGenNewToken() const
{
    const uint64_t nNext = m_nLastMilliSecond + m_nGenMilliSecond.load(std::memory_order_relaxed);
    const uint64_t nNow = m_funClock();
    // Gives 0 once the period has passed, whether or not the count is below the quantum.
    if (nNext <= nNow) {
        return 0;
    }
    const uint64_t nDistance = nNext - nNow;
    return nDistance > UINT32_MAX ? UINT32_MAX : static_cast<unsigned int>(nDistance);
}

}  // namespace tovr_lib
