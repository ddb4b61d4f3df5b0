// A spoken echo scene for the offline echo cancellation's tests and benchmark: two synthetic
// voices (espeak-ng, converted with sox without dither) in 48 s periods. The far end talks from
// 1.0 s to about 22.8 s and again from 31 s to the period's end; the near end talks from 18 s
// to about 28 s, so each period holds far-end-only stretches, double talk and a stretch of
// near-end-only speech at least 6 s long. The microphone hears the near end and the far end through
// a fixed room response (direct path 35 ms late, three reflections and a short decaying tail) over
// a faint noise floor. The recording is written through the media layer's AAC writer: system audio
// at 48 kHz stereo (the far end), microphone at 16 kHz mono.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zelvar::audio::testing {

struct SpokenEchoScene {
    static constexpr std::int64_t rate = 16000;
    static constexpr double periodSeconds = 48.0;
    static constexpr std::int64_t echoDelaySamples = 560;

    // All 16 kHz, the length of the recording.
    std::vector<float> farEnd;
    std::vector<float> nearEnd;
    std::vector<float> echo;
    std::vector<float> microphone;  // echo + nearEnd + noise floor
    // The far end at 48 kHz, as the system track carries it.
    std::vector<float> farEnd48k;
    // Half-open 16 kHz frame ranges in which the near end talks.
    std::vector<std::pair<std::int64_t, std::int64_t>> nearEndSpans;

    std::int64_t frames() const { return static_cast<std::int64_t>(microphone.size()); }
    // Frames within [from, to) where the far end talks and the near end is silent (with 50 ms
    // of margin around the near end).
    std::vector<std::int64_t> farEndOnlyFrames(std::int64_t from, std::int64_t to) const;
};

// Builds a scene of `periods` periods, using `workDirectory` for the voices' files. Fails when
// espeak-ng or sox cannot be run.
std::expected<SpokenEchoScene, std::string> makeSpokenEchoScene(
    const std::filesystem::path& workDirectory, int periods = 1);

// Writes the scene as a two-track recording at `path` (which must not exist).
std::expected<void, std::string> writeSpokenEchoRecording(const SpokenEchoScene& scene,
                                                          const std::filesystem::path& path);

// Runs a program (looked up on PATH, no shell) and waits; true when it exits with status 0.
bool runProgram(const std::vector<std::string>& argv);

// 10·log10 of Σ a² / Σ b² over the given frames; NaN when either sum is 0.
double energyRatioDb(const std::vector<float>& a, const std::vector<float>& b,
                     const std::vector<std::int64_t>& frames);

// The pattern of a duration bucket in the echo cancellation's log lines.
inline const std::string kDurationBucketPattern = "(lt10|lt50|lt250|lt1000|lt5000|gte5000)";

// The patterns of the lines the adaptive path logs, in order, when it renders one epoch of the
// scene (the far end heard 35 ms late).
inline std::vector<std::string> adaptiveRenderingLinePatterns() {
    const std::string& bucket = kDurationBucketPattern;
    return {
        "echo-cancel: attempt eligibleEpochs=1",
        "echo-cancel: model backend=adaptive-neural correlationBucket=(lt025|lt050|gte050) "
        "delayMs=35\\.00 driftPpmBucket=0 clockWindows=[4-8]",
        "echo-cancel: selection eligibleEpochs=1 probes=8 fits=1 selectorMsBucket=" + bucket +
            " modelMsBucket=" + bucket + " validationMsBucket=" + bucket,
        "echo-cancel: adaptive-validation candidateReduction=(\\d+)of\\1 doubleTalkProofs=\\d+ "
        "doubleTalkCandidates=[1-9]\\d* doubleTalkUnsafe=0 passthrough=\\d+ coverage=8 "
        "nearEnd=(\\d+)of\\2",
        "echo-cancel: timing renderMsBucket=" + bucket,
    };
}

}  // namespace zelvar::audio::testing
