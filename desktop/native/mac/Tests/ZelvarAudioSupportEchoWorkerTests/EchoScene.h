// A seeded synthetic echo scene at 16 kHz in 6 s sections, and raw float file helpers.
//
// Sections, in order (each 96000 samples):
//   0  far end talking, near end silent      (echo only)
//   1  far end and near end talking          (double talk)
//   2  far end talking, near end silent      (echo only)
//   3  far end silent (exact zeros), near end talking
// followed by `tailSamples` of the far end talking alone. Both talkers are noise in bursts of
// 50 to 300 ms; the echo is the far end through a short decaying room response whose direct
// path lines up with the reference, as in the raw files the renderer writes (it shifts the
// reference by the echo's delay); the microphone adds a noise floor far below the silence
// threshold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace zelvar::audio::testing {

inline constexpr std::int64_t kSceneRate = 16000;
inline constexpr std::int64_t kSectionSamples = 6 * kSceneRate;

struct EchoScene {
    std::vector<float> reference;
    std::vector<float> echo;
    std::vector<float> nearEnd;
    std::vector<float> noiseFloor;
    std::vector<float> microphone;  // echo + nearEnd + noiseFloor

    // The microphone with the echo taken out exactly.
    std::vector<float> withoutEcho() const;
};

EchoScene makeEchoScene(std::uint32_t seed, std::int64_t tailSamples = 0);

// Noise of the given deviation in bursts of 50 to 300 ms separated by pauses of the same kind.
std::vector<float> burstNoise(std::size_t count, std::uint32_t seed, float deviation);
std::vector<float> whiteNoise(std::size_t count, std::uint32_t seed, float deviation);

void writeRawFile(const std::filesystem::path& path, const std::vector<float>& samples);
std::vector<float> readRawFile(const std::filesystem::path& path);

}  // namespace zelvar::audio::testing
