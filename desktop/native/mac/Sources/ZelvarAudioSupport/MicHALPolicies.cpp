/*
 * Sizes the chunks of the HAL input, checks that render cycles follow on from each other, measures
 * the delivered rate and limits rebuilds. The rate monitor holds state: an anchor time and the
 * frames counted since. It needs its cycles in order, each with a flag saying whether it joined
 * the one before, because a break discards the window. The other policies depend on their
 * arguments alone.
 */
#include "ZelvarAudioSupport/MicHALPolicies.h"

#include <cmath>
#include <limits>

namespace zelvar::audio {
namespace {

constexpr detail::RawTable<MicHALInvalidationReason, 4> kInvalidationReasons{{
    {MicHALInvalidationReason::rateMismatch, "rate-mismatch"},
    {MicHALInvalidationReason::nominalRateChanged, "nominal-rate-changed"},
    {MicHALInvalidationReason::inputStreamRemoved, "input-stream-removed"},
    {MicHALInvalidationReason::deviceNotAlive, "device-not-alive"},
}};

}  // namespace

// At 44100 Hz this gives 4410 frames. An unusable rate gives 1, so the result is always positive.
std::int64_t MicHALChunkPolicy::targetFrames(double sampleRate) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return 1;
    const double frames = std::round(sampleRate * targetChunkSeconds);
    // 2^63 itself is not representable as a signed 64-bit value.
    if (frames >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // Very low rates need the lower bound: 4 Hz gives 0.4, which rounds to 0.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(frames));
}

bool MicHALChunkPolicy::continues(std::optional<double> expectedSampleTime,
                                  std::optional<double> cycleSampleTime) {
    if (!expectedSampleTime || !cycleSampleTime) return false;
    if (!std::isfinite(*expectedSampleTime) || !std::isfinite(*cycleSampleTime)) return false;
    // The tolerance absorbs fractional sample times: 4800 and 4800.4 continue, 4800 and 4801 do
    // not.
    return std::abs(*expectedSampleTime - *cycleSampleTime) < 0.5;
}

void MicHALRateMonitor::startWindow(double hostSeconds, std::int64_t frames) {
    anchorHostSeconds_ = hostSeconds;
    framesSinceAnchor_ = static_cast<double>(frames);
}

void MicHALRateMonitor::reset() {
    anchorHostSeconds_.reset();
    framesSinceAnchor_ = 0;
}

bool MicHALRateMonitor::observe(std::optional<double> cycleHostSeconds, std::int64_t frames,
                                bool contiguous) {
    // Such input is ignored without touching the window under way.
    if (frames < 0 || !std::isfinite(nominalSampleRate_) || nominalSampleRate_ <= 0) return false;
    const bool hostValid = cycleHostSeconds && std::isfinite(*cycleHostSeconds);
    if (!contiguous) {
        if (hostValid) {
            startWindow(*cycleHostSeconds, frames);
        } else {
            reset();
        }
        return false;
    }
    if (!hostValid) {
        reset();
        return false;
    }
    const double host = *cycleHostSeconds;
    // The first cycle, or a host time that has not moved past the anchor, starts a new window
    // below, which also keeps the division away from zero.
    if (anchorHostSeconds_ && host - *anchorHostSeconds_ > 0) {
        const double elapsed = host - *anchorHostSeconds_;
        if (elapsed < windowSeconds) {
            framesSinceAnchor_ += static_cast<double>(frames);
            return false;
        }
        // The closing cycle's frames are left out here and open the next window instead, so that
        // frames and elapsed time cover the same span. With 480 frames every 10 ms, 96000 frames
        // over 2 s measure 48000 Hz.
        const double measured = framesSinceAnchor_ / elapsed;
        startWindow(host, frames);
        // A nominal 48000 Hz that measures 44100 deviates by about 8 % and is reported.
        return std::abs(measured / nominalSampleRate_ - 1.0) > maximumRelativeDeviation;
    }
    startWindow(host, frames);
    return false;
}

std::string_view rawValue(MicHALInvalidationReason reason) {
    return detail::rawOf(kInvalidationReasons, reason);
}

template <>
std::optional<MicHALInvalidationReason> fromRaw<MicHALInvalidationReason>(std::string_view raw) {
    return detail::valueOf(kInvalidationReasons, raw);
}

// With 0, 1 or 2 rebuilds behind it a rate problem may be rebuilt; a removed stream or dead device
// is refused even the first time.
bool MicHALRebuildPolicy::shouldRebuild(MicHALInvalidationReason reason, int rebuildsSoFar) {
    return rebuildsSoFar < maximumRebuilds &&
           (reason == MicHALInvalidationReason::rateMismatch ||
            reason == MicHALInvalidationReason::nominalRateChanged);
}

}  // namespace zelvar::audio
