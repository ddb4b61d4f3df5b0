// Synthetic two-source signals for the paired-source lag analysis: a system-audio signal of
// white noise and a microphone that hears it through a (possibly drifting) delay, attenuated,
// with its own independent noise added. Deterministic: a fixed-seed xorshift generator, so a
// fixture is the same on every run and platform.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace zelvar::audio::testing {

class NoiseGenerator {
public:
    explicit NoiseGenerator(std::uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}

    // Uniform in [-amplitude, amplitude).
    float next(float amplitude) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        const double unit = static_cast<double>(state_ >> 11) / 9007199254740992.0;  // [0, 1)
        return static_cast<float>((unit * 2.0 - 1.0) * amplitude);
    }

private:
    std::uint64_t state_;
};

struct PairedSignals {
    std::vector<float> system;
    std::vector<float> microphone;
};

struct PairedSignalSpec {
    std::int64_t frames = 0;           // length of both signals, at 16000 per second
    std::int64_t delayFrames = 0;      // microphone delay behind the system audio at frame 0
    double delayGrowthPerSecond = 0;   // frames of extra delay per second of signal (drift)
    std::int64_t jumpAtFrame = -1;     // from this frame on the delay is delayAfterJumpFrames
    std::int64_t delayAfterJumpFrames = 0;
    float systemAmplitude = 0.5f;      // 0 gives digital silence
    float echoGain = 0.5f;             // attenuation of the system audio in the microphone
    float microphoneNoise = 0.1f;      // amplitude of the microphone's own noise
    std::uint64_t seed = 1;
};

// The microphone at frame n carries the system signal of frame n − delay(n), where
// delay(n) = delayFrames + delayGrowthPerSecond · n / 16000, rounded to the nearest frame, or
// delayAfterJumpFrames from jumpAtFrame on. The system signal depends only on the seed, its
// amplitude and the length, so fixtures that differ in their delays share it.
inline PairedSignals makePairedSignals(const PairedSignalSpec& spec) {
    const double maximumDelay =
        std::max(static_cast<double>(spec.delayAfterJumpFrames),
                 static_cast<double>(spec.delayFrames) + std::fabs(spec.delayGrowthPerSecond) *
                                                             static_cast<double>(spec.frames) /
                                                             16000.0);
    const auto history = static_cast<std::int64_t>(std::ceil(maximumDelay)) + 1;
    NoiseGenerator source(spec.seed);
    NoiseGenerator earlier(spec.seed * 104729 + 3);
    NoiseGenerator noise(spec.seed * 7919 + 17);
    // The signal before frame 0 comes from its own generator, so frames 0 and later are the
    // same whatever the history's length.
    std::vector<float> extended(static_cast<std::size_t>(history + spec.frames));
    for (std::int64_t i = history - 1; i >= 0; --i) {
        extended[static_cast<std::size_t>(i)] = earlier.next(spec.systemAmplitude);
    }
    for (std::int64_t i = history; i < history + spec.frames; ++i) {
        extended[static_cast<std::size_t>(i)] = source.next(spec.systemAmplitude);
    }

    PairedSignals signals;
    signals.system.assign(extended.begin() + history, extended.end());
    signals.microphone.resize(static_cast<std::size_t>(spec.frames));
    for (std::int64_t n = 0; n < spec.frames; ++n) {
        const double delay =
            spec.jumpAtFrame >= 0 && n >= spec.jumpAtFrame
                ? static_cast<double>(spec.delayAfterJumpFrames)
                : static_cast<double>(spec.delayFrames) +
                      spec.delayGrowthPerSecond * static_cast<double>(n) / 16000.0;
        const auto index = history + n - static_cast<std::int64_t>(std::llround(delay));
        signals.microphone[static_cast<std::size_t>(n)] =
            spec.echoGain * extended[static_cast<std::size_t>(index)] +
            noise.next(spec.microphoneNoise);
    }
    return signals;
}

// Cuts both signals into chunks of `chunkFrames` and hands them over in writer order, the
// system chunk of each stretch before the microphone chunk: feed(isSystem, startFrame, samples).
inline void feedInChunks(
    const PairedSignals& signals, std::int64_t chunkFrames,
    const std::function<void(bool isSystem, std::int64_t startFrame, std::vector<float>)>& feed) {
    const auto total = static_cast<std::int64_t>(signals.system.size());
    for (std::int64_t start = 0; start < total; start += chunkFrames) {
        const std::int64_t end = std::min(total, start + chunkFrames);
        feed(true, start,
             std::vector<float>(signals.system.begin() + start, signals.system.begin() + end));
        feed(false, start,
             std::vector<float>(signals.microphone.begin() + start,
                                signals.microphone.begin() + end));
    }
}

}  // namespace zelvar::audio::testing
