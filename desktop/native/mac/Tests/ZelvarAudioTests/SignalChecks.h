// Checks of decoded audio against what a scenario played, for the recording tests: a noise
// fixture to play on every device, the lag of one track against another in short windows, the
// silent holes in a signal that should have none, and for tone fixtures the level of one tone in
// each short window, where it is first heard and where it drops out after that. All samples are
// mono 16 kHz, as RecordedTracks.h decodes them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <vector>

namespace zelvar::audio::testing {

inline constexpr double kDecodedRate = 16000;

// A mono 16-bit WAV file of `seconds` of noise at 16 kHz that is band-limited (a [1 2 1] smoothing
// of white noise), so resampling on the way to either track keeps it: played on every device of a
// scenario, any two tracks can be aligned on it.
inline void writeNoiseWav(const std::filesystem::path& path, double seconds,
                          std::uint64_t seed = 76) {
    const auto frames = static_cast<std::uint32_t>(seconds * kDecodedRate);
    std::vector<std::int16_t> samples(frames);
    std::uint64_t state = seed;
    auto white = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0 * 2.0 - 1.0;
    };
    double a = white(), b = white();
    for (auto& s : samples) {
        const double c = white();
        s = static_cast<std::int16_t>(std::lround(0.3 * (a + 2 * b + c) / 4 * 32767));
        a = b;
        b = c;
    }
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytes = frames * 2;
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

inline double rms(const std::vector<float>& x, std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count && i < x.size(); ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return count == 0 ? 0 : std::sqrt(sum / static_cast<double>(count));
}

// Where the content of `reference` at [atSeconds, atSeconds + windowSeconds) lies in `other`:
// the lag in milliseconds (positive: `other` carries it later) within +/- `maximumLagSeconds`,
// and the normalized correlation there. Absent when either window is silent or out of range.
struct WindowLag {
    double atSeconds = 0;
    double lagMs = 0;
    double correlation = 0;
};
inline std::optional<WindowLag> lagInWindow(const std::vector<float>& reference,
                                            const std::vector<float>& other, double atSeconds,
                                            double windowSeconds, double maximumLagSeconds) {
    const auto from = static_cast<std::int64_t>(atSeconds * kDecodedRate);
    const auto length = static_cast<std::int64_t>(windowSeconds * kDecodedRate);
    const auto reach = static_cast<std::int64_t>(maximumLagSeconds * kDecodedRate);
    if (from - reach < 0 || from + length + reach > static_cast<std::int64_t>(other.size()) ||
        from + length > static_cast<std::int64_t>(reference.size()))
        return std::nullopt;
    const float* r = reference.data() + from;
    double rr = 0;
    for (std::int64_t i = 0; i < length; ++i) rr += static_cast<double>(r[i]) * r[i];
    // Silence: below -60 dB of full scale.
    if (rr < 1e-6 * static_cast<double>(length)) return std::nullopt;
    WindowLag best{atSeconds, 0, -2};
    for (std::int64_t lag = -reach; lag <= reach; ++lag) {
        const float* o = other.data() + from + lag;
        double dot = 0, oo = 0;
        for (std::int64_t i = 0; i < length; ++i) {
            dot += static_cast<double>(r[i]) * o[i];
            oo += static_cast<double>(o[i]) * o[i];
        }
        if (oo < 1e-6 * static_cast<double>(length)) continue;
        const double c = dot / std::sqrt(rr * oo);
        if (c > best.correlation) best = {atSeconds, lag * 1000.0 / kDecodedRate, c};
    }
    if (best.correlation < -1) return std::nullopt;
    return best;
}

struct Dropout {
    double atSeconds = 0;
    double lengthMs = 0;
};
inline std::vector<Dropout> dropouts(const std::vector<float>& x, double fromSeconds,
                                     double toSeconds, double minimumMs, float threshold = 0.005f);

// The lag of `other` against `reference` in consecutive windows over [fromSeconds, toSeconds).
// Windows in which either track is silent or has a hole of 5 ms or more are left out: there the
// content is missing (which dropouts() reports), not displaced.
inline std::vector<WindowLag> lagProfile(const std::vector<float>& reference,
                                         const std::vector<float>& other, double fromSeconds,
                                         double toSeconds, double stepSeconds,
                                         double windowSeconds = 0.25,
                                         double maximumLagSeconds = 0.25) {
    std::vector<WindowLag> lags;
    for (double at = fromSeconds; at + windowSeconds <= toSeconds; at += stepSeconds) {
        if (!dropouts(reference, at, at + windowSeconds, 5.0).empty() ||
            !dropouts(other, at, at + windowSeconds, 5.0).empty())
            continue;
        if (auto lag = lagInWindow(reference, other, at, windowSeconds, maximumLagSeconds))
            lags.push_back(*lag);
    }
    return lags;
}

// The holes of at least `minimumMs` in a signal that never falls silent: runs of samples all
// below `threshold` in magnitude (the noise of writeNoiseWav, or a tone of amplitude 0.1, stays
// below 0.005 for 5 ms with no real chance).
inline std::vector<Dropout> dropouts(const std::vector<float>& x, double fromSeconds,
                                     double toSeconds, double minimumMs, float threshold) {
    std::vector<Dropout> found;
    const auto from = static_cast<std::size_t>(fromSeconds * kDecodedRate);
    const auto to = std::min(x.size(), static_cast<std::size_t>(toSeconds * kDecodedRate));
    if (from >= to) return found;
    std::size_t runStart = from;
    auto close = [&](std::size_t end) {
        const double ms = static_cast<double>(end - runStart) * 1000.0 / kDecodedRate;
        if (ms >= minimumMs) found.push_back({static_cast<double>(runStart) / kDecodedRate, ms});
    };
    for (std::size_t i = from; i < to; ++i) {
        if (std::fabs(x[i]) >= threshold) {
            close(i);
            runStart = i + 1;
        }
    }
    close(to);
    return found;
}

// 50 ms windows for the tone checks: short enough to find a dropout of one capture buffer's
// worth of audio.
inline constexpr std::size_t kToneWindow = static_cast<std::size_t>(kDecodedRate) / 20;
inline constexpr double kToneWindowSeconds = 0.05;

// The level in dBFS (mean power of the tone alone, -200 when absent) of the `hz` tone in each
// whole window of `samples`, measured with a Hann-windowed single-frequency transform so that a
// second tone a few hundred hertz away does not count.
inline std::vector<double> toneLevelsDb(const std::vector<float>& samples, double hz) {
    std::vector<double> levels;
    const double omega = 2 * std::numbers::pi * hz / kDecodedRate;
    for (std::size_t at = 0; at + kToneWindow <= samples.size(); at += kToneWindow) {
        double re = 0, im = 0, weights = 0;
        for (std::size_t i = 0; i < kToneWindow; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                                  static_cast<double>(kToneWindow - 1));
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

// Seconds from the start of the track to the first window of `levels` (toneLevelsDb) in which
// the tone is at or above `thresholdDb`; nothing when it is never heard.
inline std::optional<double> firstHeardSeconds(const std::vector<double>& levels,
                                               double thresholdDb) {
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (levels[i] >= thresholdDb) return static_cast<double>(i) * kToneWindowSeconds;
    return std::nullopt;
}

// The windows of `levels` wholly inside [fromSeconds, toSeconds) in which the tone falls below
// `thresholdDb`, as seconds from the start of the track.
inline std::vector<double> toneDropoutsSeconds(const std::vector<double>& levels,
                                               double fromSeconds, double toSeconds,
                                               double thresholdDb) {
    std::vector<double> found;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const double at = static_cast<double>(i) * kToneWindowSeconds;
        if (at < fromSeconds || at + kToneWindowSeconds > toSeconds) continue;
        if (levels[i] < thresholdDb) found.push_back(at);
    }
    return found;
}

}  // namespace zelvar::audio::testing
