// Sounds of the simulated audio world: WAV files, tones, noise and silence, each a function of
// time in seconds since the world began.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "zelvar/platform/error.h"
#include "zelvar/platform/json.h"

namespace zelvar::platform::sim {

struct WavData {
    double sampleRate = 0;
    std::uint32_t channels = 0;
    std::vector<float> samples;  // interleaved
    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// Reads a RIFF/WAVE file of 16-bit integer or 32-bit float PCM.
std::expected<WavData, PlatformError> readWav(const std::string& path);
// Writes 16-bit PCM (for fixtures and demonstrations).
std::expected<void, PlatformError> writeWav16(const std::string& path, const WavData& data);

// Deterministic white noise in [-1, 1] for a sample index and a seed.
float noiseSample(std::uint64_t seed, std::int64_t index);

class Sound {
public:
    Sound() = default;  // silence
    // From a scenario sound object; WAV paths are relative to `baseDirectory`.
    static std::expected<Sound, PlatformError> fromJson(const json::Value& spec,
                                                        const std::string& baseDirectory,
                                                        std::uint64_t seed);
    static Sound tone(double hz, double amplitude);

    // The sample of channel `channel` at `seconds` (0 before the start and after a WAV ends
    // unless it loops).
    float at(std::uint32_t channel, double seconds) const;
    // at(channel, seconds[i]) into out[i] for each of `count` times.
    void render(std::uint32_t channel, const double* seconds, std::size_t count, float* out) const;
    bool isSilent() const { return kind_ == Kind::silence; }

private:
    float wavAt(std::uint32_t channel, double seconds) const;

    enum class Kind { silence, wav, tone, noise };
    Kind kind_ = Kind::silence;
    std::shared_ptr<const WavData> wav_;
    bool loop_ = false;
    double gain_ = 1.0;
    double startSeconds_ = 0;
    double hz_ = 0;
    double amplitude_ = 0;
    std::uint64_t seed_ = 0;
};

}  // namespace zelvar::platform::sim
