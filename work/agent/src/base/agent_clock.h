// The agent's one source of wall-clock time and its periodic timers.
//
// The core, the executor and the main loop read the time only through an
// IClock, so that tests can drive them with a clock of their own, and keep
// every "every N seconds" duty in a CPeriodicTimer, which alone deals with
// the clock going back.
//
// Thread ownership: CSystemClock is stateless; the agent clock pointer is an
// atomic word. A CPeriodicTimer or CWorkPassTimer belongs to the thread that
// runs its duty.
#ifndef QUV_AGENT_CLOCK_H
#define QUV_AGENT_CLOCK_H

#include <cstdint>
#include <ctime>
#include <limits>

class IClock {
public:
    virtual ~IClock() = default;
    // Wall-clock time in milliseconds since the epoch.
    virtual int64_t NowMilliSecond() const = 0;
    time_t Now() const { return static_cast<time_t>(NowMilliSecond() / 1000); }
};

class CSystemClock : public IClock {
public:
    int64_t NowMilliSecond() const override;
};

// The clock of the running agent.
const IClock& SystemClock();

// The clock of the components that are given none of their own (the
// file-transfer threads, the transit cache): the system clock unless a test
// set another. Each reads it where it stamps or checks a time, so no thread
// has to wake only to keep a shared "now" current.
const IClock& AgentClock();
inline time_t AgentNow()
{
    return AgentClock().Now();
}
// Tests: AgentClock() answers with *pClock from now on; null restores the
// system clock. The clock must outlive every thread that reads it.
void SetAgentClock(const IClock* pClock);

// The due time of a duty that nothing has scheduled.
const time_t TIME_NEVER = std::numeric_limits<time_t>::max();

// Longest time a loop sleeps when no duty is due sooner (a day): a bound for
// the arithmetic only, every event wakes the loop at once.
const int64_t SLEEP_MAX_MILLISECOND = 86400000;

// A duty due every nInterval seconds, counted from its last run (its mark).
//
//   mark ─────────── interval ───────────► due: runs, mark = now
//     ▲ clock went back (mark in the future): mark = now, the period restarts
class CPeriodicTimer {
public:
    explicit CPeriodicTimer(time_t mark = 0) : m_mark(mark) {}

    // Starts the period afresh at `mark`.
    void Reset(time_t mark) { m_mark = mark; }
    time_t Mark() const { return m_mark; }

    // Whether the duty is due at `now`, i.e. at least nIntervalSecond seconds
    // have passed since the mark; when due the mark becomes `now`.
    bool Due(time_t now, int64_t nIntervalSecond);

    // Milliseconds from nowMs until the duty is due (0 when due now).
    int64_t MilliSecondsLeft(int64_t nowMs, int64_t nIntervalSecond) const;

private:
    time_t m_mark;
};

// Milliseconds from nowMs until the whole second `due` has begun; 0 when it has.
int64_t MilliSecondsUntil(int64_t nowMs, int64_t due);

// A periodic pass over the works a thread holds: it runs every nInterval
// seconds from its last run, like a CPeriodicTimer, but the runs that could
// find nothing due are skipped, so a thread whose works wait for a distant
// time (or that holds none) sleeps until then.
//
//   mark ──interval──► mark+i ──interval──► mark+2i ──► ...
//                         ▲ due: the pass runs at the first of these at or
//                           after the earliest time a work may need it
//
// After each pass the owner tells when its works are next due (Expect, not
// called at all without works); any change to its works (a request, a wake)
// brings the pass back to the next mark (Touch). Passes stay on the marks, so
// per-pass counters (attempts per pass) keep their meaning.
class CWorkPassTimer {
public:
    explicit CWorkPassTimer(int64_t nIntervalSecond);

    // Starts afresh at `now` with nothing due.
    void Reset(time_t now);
    void Touch() { m_due = 0; }
    void Expect(time_t due);

    // Whether the pass runs at `now`; when it does, the mark becomes now and
    // nothing is due until the owner's Expect or Touch.
    bool Due(time_t now);
    // Milliseconds from nowMs until the pass runs.
    int64_t MilliSecondsLeft(int64_t nowMs) const;

private:
    time_t NextRun(time_t mark, time_t due) const;

    const int64_t m_nInterval;
    time_t m_mark;
    time_t m_due;
};

#endif
