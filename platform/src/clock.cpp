/*
 * Supplies three kinds of time, from the system or from counters a caller moves by hand:
 * continuous time that includes suspend, awake time that excludes it, and wall time that can be
 * set. ManualClock keeps nanoseconds and changes only through its advance, sleep and set calls.
 */
#include "zelvar/platform/clock.h"

#include <time.h>

namespace zelvar::platform {

namespace {

std::int64_t readNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Conversion to milliseconds truncates: 1,999,999 ns reads as 1 ms.
constexpr std::int64_t kNsPerMs = 1'000'000;

}  // namespace

RealClock& RealClock::instance() {
    static RealClock clock;
    return clock;
}

std::int64_t RealClock::continuousMs() const { return readNs(CLOCK_BOOTTIME) / kNsPerMs; }

AwakeTime RealClock::awakeNow() const { return AwakeTime(Duration(readNs(CLOCK_MONOTONIC))); }

std::int64_t RealClock::wallMs() const { return readNs(CLOCK_REALTIME) / kNsPerMs; }

ManualClock::ManualClock(Start start)
    : continuousNs_(start.continuousMs * kNsPerMs),
      awakeNs_(start.awake.time_since_epoch().count()),
      wallNs_(start.wallMs * kNsPerMs) {}

std::int64_t ManualClock::continuousMs() const { return continuousNs_.load() / kNsPerMs; }

AwakeTime ManualClock::awakeNow() const { return AwakeTime(Duration(awakeNs_.load())); }

std::int64_t ManualClock::wallMs() const { return wallNs_.load() / kNsPerMs; }

// Moves all three counters together, as when the machine is awake. Zero or negative steps are
// ignored, so advanceTo() with a past time does nothing.
void ManualClock::advance(Duration d) {
    if (d <= Duration::zero()) {
        return;
    }
    continuousNs_ += d.count();
    awakeNs_ += d.count();
    wallNs_ += d.count();
}

void ManualClock::advanceTo(AwakeTime t) {
    // Only the thread that drives virtual time calls this; the load/advance pair is not meant
    // to race with another advance.
    advance(t - awakeNow());
}

// Awake time stands still: after a 5 s sleep, continuous and wall time are 5000 ms ahead and
// awakeNow() is unchanged.
void ManualClock::simulateSleep(Duration d) {
    if (d <= Duration::zero()) {
        return;
    }
    continuousNs_ += d.count();
    wallNs_ += d.count();
}

// Moves wall time alone, backwards if asked.
void ManualClock::setWallMs(std::int64_t ms) { wallNs_ = ms * kNsPerMs; }

}  // namespace zelvar::platform
