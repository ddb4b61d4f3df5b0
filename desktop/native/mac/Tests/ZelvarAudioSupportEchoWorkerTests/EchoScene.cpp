/*
 * Builds repeatable far-end, near-end and noise signals and mixes them into a microphone signal
 * whose echo is known exactly. The far end is generated and silenced first, because the echo is
 * then computed from it by convolution, and the microphone is the sum of the finished parts.
 * Keeping those parts in the scene lets the echo be subtracted again later. The file helpers store
 * samples as bare floats in host byte order, without a header.
 */
#include "EchoScene.h"

#include <fstream>
#include <random>
#include <stdexcept>

namespace zelvar::audio::testing {

std::vector<float> whiteNoise(std::size_t count, std::uint32_t seed, float deviation) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, deviation);
    std::vector<float> x(count);
    for (float& v : x) v = normal(generator);
    return x;
}

// Alternates noise and exact zeros, starting with noise. Run lengths and samples come from one
// generator, and pauses draw no samples, so changing either range or order alters everything after
// it.
std::vector<float> burstNoise(std::size_t count, std::uint32_t seed, float deviation) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, deviation);
    std::uniform_int_distribution<int> length(800, 4800);
    std::vector<float> x(count, 0.0f);
    std::size_t at = 0;
    bool on = true;
    while (at < count) {
        const auto n = static_cast<std::size_t>(length(generator));
        // The bound cuts the last run at the end of the buffer: with count 1000 and a first run of
        // 800, the second covers only 800 to 999.
        for (std::size_t i = at; i < std::min(count, at + n); ++i) {
            x[i] = on ? normal(generator) : 0.0f;
        }
        at += n;
        on = !on;
    }
    return x;
}

EchoScene makeEchoScene(std::uint32_t seed, std::int64_t tailSamples) {
    const auto total = static_cast<std::size_t>(4 * kSectionSamples + tailSamples);
    const auto section = static_cast<std::size_t>(kSectionSamples);
    EchoScene scene;
    scene.reference = burstNoise(total, seed, 0.1f);
    // Must precede the convolution below, so that the echo falls silent too, apart from the first
    // 7 samples, which still carry the response's tail.
    for (std::size_t i = 3 * section; i < 4 * section; ++i) scene.reference[i] = 0.0f;
    const auto talker = burstNoise(total, seed + 1, 0.05f);
    scene.nearEnd.assign(total, 0.0f);
    // The talker is generated at full length and copied only into sections 1 and 3; the near end
    // stays zero elsewhere, including the tail.
    for (std::size_t i = section; i < 2 * section; ++i) scene.nearEnd[i] = talker[i];
    for (std::size_t i = 3 * section; i < 4 * section; ++i) scene.nearEnd[i] = talker[i];
    scene.noiseFloor = whiteNoise(total, seed + 2, 1e-4f);

    const std::vector<float> room = {0.25f, -0.1f, 0.06f, 0.035f, -0.02f, 0.012f, -0.006f, 0.003f};
    scene.echo.assign(total, 0.0f);
    for (std::size_t t = 0; t < total; ++t) {
        double sum = 0.0;
        for (std::size_t k = 0; k < room.size(); ++k) {
            // Signed arithmetic lets the index go negative before the start of the signal, where
            // the reference counts as silence: at t = 2 only k = 0, 1 and 2 contribute.
            const auto source = static_cast<std::int64_t>(t) - static_cast<std::int64_t>(k);
            if (source >= 0) sum += room[k] * static_cast<double>(scene.reference[source]);
        }
        scene.echo[t] = static_cast<float>(sum);
    }
    scene.microphone.resize(total);
    for (std::size_t i = 0; i < total; ++i) {
        scene.microphone[i] = scene.echo[i] + scene.nearEnd[i] + scene.noiseFloor[i];
    }
    return scene;
}

// Leaves near end plus noise floor, up to float rounding.
std::vector<float> EchoScene::withoutEcho() const {
    std::vector<float> out(microphone.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = microphone[i] - echo[i];
    return out;
}

void writeRawFile(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
    // Also catches a failed open, since writing to such a stream leaves it in the failed state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<float> readRawFile(const std::filesystem::path& path) {
    // Opening at the end makes tellg report the size in bytes; the seek back to 0 is then needed
    // before reading.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    const auto size = static_cast<std::size_t>(in.tellg());
    std::vector<float> samples(size / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(size));
    return samples;
}

}  // namespace zelvar::audio::testing
