// Listening to a decoded track (mono, 16 kHz): how loud one tone is in each short window, where
// it is first heard, and where it drops out after that.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <vector>

namespace zelvar::audio::testing {

constexpr std::size_t kListeningRate = 16000;
// 50 ms windows: short enough to find a dropout of one capture buffer's worth of audio.
constexpr std::size_t kListeningWindow = kListeningRate / 20;
constexpr double kListeningWindowSeconds = 0.05;

// The level in dBFS (mean power of the tone alone, -200 when absent) of the `hz` tone in each
// whole window of `samples`, measured with a Hann-windowed single-frequency transform so that a
// second tone a few hundred hertz away does not count.
inline std::vector<double> toneLevelsDb(const std::vector<float>& samples, double hz) {
    std::vector<double> levels;
    const double omega = 2 * std::numbers::pi * hz / kListeningRate;
    for (std::size_t at = 0; at + kListeningWindow <= samples.size(); at += kListeningWindow) {
        double re = 0, im = 0, weights = 0;
        for (std::size_t i = 0; i < kListeningWindow; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                                  static_cast<double>(kListeningWindow - 1));
            const double x = w * samples[at + i];
            re += x * std::cos(omega * static_cast<double>(i));
            im -= x * std::sin(omega * static_cast<double>(i));
            weights += w;
        }
        const double amplitude = 2 * std::hypot(re, im) / weights;
        levels.push_back(amplitude > 0 ? 20 * std::log10(amplitude / std::numbers::sqrt2) : -200);
    }
    return levels;
}

// Seconds from the start of the track to the first window in which the tone is at or above
// `thresholdDb`; nothing when it is never heard.
inline std::optional<double> firstHeardSeconds(const std::vector<double>& levels,
                                               double thresholdDb) {
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (levels[i] >= thresholdDb) return static_cast<double>(i) * kListeningWindowSeconds;
    return std::nullopt;
}

// The windows wholly inside [fromSeconds, toSeconds) in which the tone falls below
// `thresholdDb`, as seconds from the start of the track.
inline std::vector<double> dropoutsSeconds(const std::vector<double>& levels, double fromSeconds,
                                           double toSeconds, double thresholdDb) {
    std::vector<double> dropouts;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const double at = static_cast<double>(i) * kListeningWindowSeconds;
        if (at < fromSeconds || at + kListeningWindowSeconds > toSeconds) continue;
        if (levels[i] < thresholdDb) dropouts.push_back(at);
    }
    return dropouts;
}

}  // namespace zelvar::audio::testing
