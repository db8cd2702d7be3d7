// The agent's one source of wall-clock time and its periodic timers.
//
// The core, the executor and the main loop read the time only through an
// IClock, so that tests can drive them with a clock of their own, and keep
// every "every N seconds" duty in a CPeriodicTimer, which alone deals with
// the clock going back.
//
// Thread ownership: CSystemClock is stateless. A CPeriodicTimer belongs to
// the thread that runs its duty.
#ifndef QUV_AGENT_CLOCK_H
#define QUV_AGENT_CLOCK_H

#include <cstdint>
#include <ctime>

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

#endif
