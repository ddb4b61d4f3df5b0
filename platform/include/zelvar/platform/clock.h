// Clocks of the platform layer, read through an injectable interface.
//
// Three timelines:
//  - continuous: monotonic milliseconds that keep counting while the machine sleeps
//    (CLOCK_BOOTTIME). The recorder does not use it: its times are on the audio hardware's
//    host clock, read through its capture driver.
//  - awake: monotonic time that stops while the machine sleeps (CLOCK_MONOTONIC). Delays, timers
//    and timed waits of the dispatch layer are measured on it.
//  - wall: milliseconds since the Unix epoch (CLOCK_REALTIME); it can jump.
//
// Code reads time only from a `Clock&` it was given. Production passes `RealClock::instance()`;
// tests pass a `ManualClock`, usually the one owned by a `VirtualDispatcher` so that advancing
// virtual time also runs the work that falls due (see dispatch.h).
//
// Every member of every clock here is safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelvar::platform {

using Duration = std::chrono::nanoseconds;

// The awake timeline as a chrono clock tag. It has no now(): the current point is read from a
// Clock. Points are comparable and support duration arithmetic.
struct AwakeTimeline {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = Duration;
    using time_point = std::chrono::time_point<AwakeTimeline, Duration>;
    static constexpr bool is_steady = true;
};
using AwakeTime = AwakeTimeline::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds on the continuous monotonic clock (counts through sleep).
    virtual std::int64_t continuousMs() const = 0;
    // Now on the awake clock (stops during sleep).
    virtual AwakeTime awakeNow() const = 0;
    // Milliseconds since the Unix epoch.
    virtual std::int64_t wallMs() const = 0;

    // Convenience: the awake clock in whole milliseconds.
    std::int64_t awakeMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(awakeNow().time_since_epoch())
            .count();
    }
};

// The host's clocks. Awake points use the CLOCK_MONOTONIC origin, the same one
// std::chrono::steady_clock uses on this platform, so they convert to steady_clock points by
// their time_since_epoch.
class RealClock final : public Clock {
public:
    static RealClock& instance();

    std::int64_t continuousMs() const override;
    AwakeTime awakeNow() const override;
    std::int64_t wallMs() const override;
};

// A clock that only moves when told to. advance() moves all three timelines together;
// simulateSleep() moves the continuous and wall timelines only, as a machine sleep does.
class ManualClock final : public Clock {
public:
    struct Start {
        std::int64_t continuousMs = 1'000'000;
        AwakeTime awake = AwakeTime(std::chrono::seconds(1000));
        std::int64_t wallMs = 1'700'000'000'000;
    };

    ManualClock() : ManualClock(Start{}) {}
    explicit ManualClock(Start start);

    std::int64_t continuousMs() const override;
    AwakeTime awakeNow() const override;
    std::int64_t wallMs() const override;

    // Moves every timeline forward by `d` (negative durations are ignored).
    void advance(Duration d);
    // Moves the awake timeline to `t` if it is later, and the other two by the same amount.
    void advanceTo(AwakeTime t);
    // The machine slept for `d`: continuous and wall time move, awake time does not.
    void simulateSleep(Duration d);
    // Sets the wall clock (it may jump backwards, as the real one can).
    void setWallMs(std::int64_t ms);

private:
    std::atomic<std::int64_t> continuousNs_;
    std::atomic<std::int64_t> awakeNs_;
    std::atomic<std::int64_t> wallNs_;
};

}  // namespace zelvar::platform
