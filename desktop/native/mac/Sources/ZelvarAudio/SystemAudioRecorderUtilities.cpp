/*
 * Small stateless helpers that compare formats, turn a buffer's length into media time and write
 * timing skews as log text, with the caller keeping the warning count.
 */
#include "ZelvarAudio/SystemAudioRecorderUtilities.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace zelvar::audio {

bool formatsMatch(const platform::audio::AudioFormat& a, const platform::audio::AudioFormat& b) {
    return a.sampleRate() == b.sampleRate() && a.channelCount() == b.channelCount() &&
           a.commonFormat() == b.commonFormat() && a.isInterleaved() == b.isInterleaved();
}

void logTimingSkewIfNeeded(std::string_view component, const platform::media::MediaTime& delta,
                           std::int64_t& warningCount, const DiagnosticLineWriter& log) {
    if (warningCount > 9) return;
    const double seconds = delta.seconds();
    const double magnitude = std::fabs(seconds);
    // The negated comparison and the finite test drop NaN and infinite deltas as well as small
    // ones. A delta of -0.12 s is written as "overlap 0.120s", and a skipped delta does not use up
    // a warning.
    if (!std::isfinite(magnitude) || !(magnitude > 0.05)) return;
    writeDiagnosticLine(log, std::string(component) +
                                 " timing: " + (seconds > 0 ? "gap" : "overlap") + " " +
                                 secondsText(magnitude) + "s");
    ++warningCount;
}

std::string secondsText(double seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// 480 frames at 48000 Hz become 480/48000, which is 10 ms.
platform::media::MediaTime duration(const platform::audio::PCMBuffer& buffer) {
    return platform::media::MediaTime::make(
        buffer.frameLength(), static_cast<std::int32_t>(buffer.format().sampleRate()));
}

}  // namespace zelvar::audio
