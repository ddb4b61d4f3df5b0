/*
 * Turns a scenario's JSON description into a playable source, and answers what that source sounds
 * like on a channel at a given time. Sound::fromJson parses the object and, for a recording, pulls
 * the whole file into memory through readWav. After that, at and render compute samples purely
 * from the stored settings and the time passed in, so there is no playback position to advance and
 * times can be asked for in any order. writeWav16 goes the other way, from float samples to a
 * 16-bit file.
 */
#include "sound.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace zelvar::platform::sim {
namespace {

constexpr const char* kDomain = "zelvar.sim.audio";
// Noise steps per second: each value is held for 1/48000 s, whatever rate the caller samples at.
constexpr double kNoiseRate = 48000.0;

PlatformError soundError(const std::string& text) { return PlatformError(kDomain, 2, text); }

// Builds the value byte by byte, so it depends on neither the host's byte order nor alignment. The
// casts come before the shifts because a top byte of 0x80 or more shifted by 24 would not fit a
// signed int.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

std::expected<WavData, PlatformError> readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(PlatformError::fromErrno(errno, "cannot open " + path));
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // The length test must come first, since the two tags span the first 12 bytes.
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return std::unexpected(soundError(path + " is not a WAVE file"));
    }
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const unsigned char* data = nullptr;
    std::size_t dataSize = 0;
    std::size_t pos = 12;
    // Walks the chunks in file order, skipping unknown ones. Each needs its 8-byte header of tag
    // and size; a shorter tail is ignored.
    while (pos + 8 <= bytes.size()) {
        std::uint32_t size = le32(&bytes[pos + 4]);
        const unsigned char* body = &bytes[pos + 8];
        std::size_t available = bytes.size() - pos - 8;
        if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && size >= 16 && available >= 16) {
            format = le16(body);
            channels = le16(body + 2);
            rate = le32(body + 4);
            bits = le16(body + 14);
            // 0xFFFE marks the extensible layout, where the real format code is the first two
            // bytes of the subformat field at offset 24.
            if (format == 0xFFFE && size >= 26 && available >= 26) format = le16(body + 24);
        } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
            data = body;
            // A chunk may claim more bytes than the file holds, so the length is cut to what was
            // read. The pointer refers into bytes and lasts only as long as that vector.
            dataSize = std::min<std::size_t>(size, available);
        }
        // Chunk bodies are padded to an even length that the size field leaves out: a size of 5
        // advances by 8 + 5 + 1 = 14.
        pos += 8 + static_cast<std::size_t>(size) + (size & 1u);
    }
    bool pcm16 = format == 1 && bits == 16;
    bool float32 = format == 3 && bits == 32;
    if (data == nullptr || channels == 0 || rate == 0 || !(pcm16 || float32)) {
        return std::unexpected(soundError(path + ": only 16-bit PCM or 32-bit float WAVE"));
    }
    WavData wav;
    wav.sampleRate = rate;
    wav.channels = channels;
    std::size_t bytesPerSample = pcm16 ? 2 : 4;
    // Rounds down to whole frames, so a cut-off file leaves no partial one: 11 bytes of 16-bit
    // stereo give 5 samples, then 2 frames, then 4 samples.
    std::size_t count = dataSize / bytesPerSample / channels * channels;
    wav.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = data + i * bytesPerSample;
        if (pcm16) {
            wav.samples[i] = static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
        } else {
            std::uint32_t bitsValue = le32(p);
            float value;
            std::memcpy(&value, &bitsValue, 4);
            // A NaN or infinity in the file becomes silence here, so it can't spread through the
            // interpolation in wavAt.
            wav.samples[i] = std::isfinite(value) ? value : 0.0f;
        }
    }
    return wav;
}

std::expected<void, PlatformError> writeWav16(const std::string& path, const WavData& data) {
    std::string out;
    std::uint32_t dataBytes = static_cast<std::uint32_t>(data.samples.size() * 2);
    out += "RIFF";
    // 36 counts what follows this field before the samples: 4 for "WAVE", 24 for the format chunk
    // and 8 for the data header.
    put32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, static_cast<std::uint16_t>(data.channels));
    put32(out, static_cast<std::uint32_t>(data.sampleRate));
    put32(out, static_cast<std::uint32_t>(data.sampleRate) * data.channels * 2);
    put16(out, static_cast<std::uint16_t>(data.channels * 2));
    put16(out, 16);
    out += "data";
    put32(out, dataBytes);
    for (float s : data.samples) {
        // The upper limit is one step below 1.0 because 1.0 * 32768 doesn't fit in 16 bits. So 1.0
        // is stored as 32767, -1.0 as -32768 and 0.5 as 16384.
        double clamped = std::clamp(static_cast<double>(s), -1.0, 32767.0 / 32768.0);
        put16(out, static_cast<std::uint16_t>(
                       static_cast<std::int16_t>(std::lround(clamped * 32768.0))));
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return std::unexpected(PlatformError::fromErrno(errno, "cannot write " + path));
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!file) return std::unexpected(PlatformError::fromErrno(errno, "cannot write " + path));
    return {};
}

float noiseSample(std::uint64_t seed, std::int64_t index) {
    // splitmix64 of (seed, index): a stateless generator, so any sample can be asked for.
    std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(index);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits fit a double exactly. Dividing by 2^52 gives 0 up to just under 2, and
    // subtracting 1 centres it on zero; the narrowing to float can still round the largest values
    // up to 1.
    return static_cast<float>(static_cast<double>(z >> 11) / 4503599627370496.0 - 1.0);
}

// Gain and start time are read first because they apply to whichever kind follows. If several
// kinds are present, "wav" wins over "tone", and "tone" over "noise". A null spec is silence, but
// an object naming no kind is an error.
std::expected<Sound, PlatformError> Sound::fromJson(const json::Value& spec,
                                                    const std::string& baseDirectory,
                                                    std::uint64_t seed) {
    Sound sound;
    sound.seed_ = seed;
    if (spec.is_null()) return sound;
    if (!spec.is_object()) return std::unexpected(soundError("a sound is an object"));
    if (spec.contains("gain")) {
        if (!spec["gain"].is_number()) return std::unexpected(soundError("\"gain\" is a number"));
        sound.gain_ = spec["gain"].get<double>();
    }
    if (spec.contains("startMs")) {
        if (!spec["startMs"].is_number() || spec["startMs"].get<double>() < 0)
            return std::unexpected(soundError("\"startMs\" is a time from 0"));
        sound.startSeconds_ = spec["startMs"].get<double>() / 1000.0;
    }
    if (spec.contains("wav")) {
        if (!spec["wav"].is_string()) return std::unexpected(soundError("\"wav\" is a path"));
        std::string path = spec["wav"].get<std::string>();
        // Only a relative path is joined: "a.wav" with base "scenes" becomes "scenes/a.wav".
        if (!path.empty() && path[0] != '/' && !baseDirectory.empty()) {
            path = baseDirectory + "/" + path;
        }
        auto wav = readWav(path);
        if (!wav) return std::unexpected(wav.error());
        sound.kind_ = Kind::wav;
        // Copies of a Sound share this one read-only buffer instead of duplicating the samples.
        sound.wav_ = std::make_shared<const WavData>(std::move(*wav));
        sound.loop_ = spec.value("loop", false);
    } else if (spec.contains("tone")) {
        const auto& tone = spec["tone"];
        if (!tone.is_object() || !tone.contains("hz") || !tone["hz"].is_number()) {
            return std::unexpected(soundError("\"tone\" needs a number \"hz\""));
        }
        sound.kind_ = Kind::tone;
        sound.hz_ = tone["hz"].get<double>();
        sound.amplitude_ = tone.value("amplitude", 0.2);
    } else if (spec.contains("noise")) {
        if (!spec["noise"].is_number()) return std::unexpected(soundError("\"noise\" is a level"));
        sound.kind_ = Kind::noise;
        sound.amplitude_ = spec["noise"].get<double>();
    } else if (!spec.contains("silence")) {
        return std::unexpected(
            soundError("a sound is \"wav\", \"tone\", \"noise\" or \"silence\""));
    }
    return sound;
}

Sound Sound::tone(double hz, double amplitude) {
    Sound sound;
    sound.kind_ = Kind::tone;
    sound.hz_ = hz;
    sound.amplitude_ = amplitude;
    return sound;
}

namespace {
// std::fmod(x, n) for x >= 0 and a whole n > 0. Below 2^52 the multiple of n that is taken away
// and the difference are exact, so the result is fmod's, without its bit-by-bit division.
double wrapPosition(double x, double n) {
    if (x < n) return x;
    if (!(x < 4503599627370496.0)) return std::fmod(x, n);
    double r = x - std::floor(x / n) * n;
    // Just below a multiple of n, the quotient can round up to the next whole number and leave r
    // slightly negative; adding n brings it back into range.
    if (r < 0) {
        r += n;
    } else if (r >= n) {
        r -= n;
    }
    return r;
}
}  // namespace

float Sound::wavAt(std::uint32_t channel, double seconds) const {
    seconds -= startSeconds_;
    if (seconds < 0 || !std::isfinite(seconds)) return 0.0f;
    const WavData& wav = *wav_;
    std::size_t frames = wav.frames();
    if (frames == 0) return 0.0f;
    // Position is in source frames and may be fractional: at 8000 Hz, 0.0003125 s is 2.5, halfway
    // between frames 2 and 3.
    double position = seconds * wav.sampleRate;
    if (loop_) position = wrapPosition(position, static_cast<double>(frames));
    if (position >= static_cast<double>(frames)) return 0.0f;
    auto index = static_cast<std::size_t>(position);
    double fraction = position - static_cast<double>(index);
    // Channels beyond the file's own wrap round, so a mono file is heard on every channel.
    std::uint32_t c = channel % wav.channels;
    float a = wav.samples[index * wav.channels + c];
    // Past the last frame, a loop blends into frame 0, while a one-shot blends towards zero: a
    // last sample of 0.8 at fraction 0.75 gives 0.2. The loop_ test below keeps a looped
    // single-frame file from fading, as its next frame is itself.
    std::size_t nextIndex = index + 1 < frames ? index + 1 : (loop_ ? 0 : index);
    float b = nextIndex == index && !loop_ ? 0.0f : wav.samples[nextIndex * wav.channels + c];
    return static_cast<float>(gain_ * (a + (b - a) * fraction));
}

float Sound::at(std::uint32_t channel, double seconds) const {
    // Must return before the subtraction below, because wavAt takes off the start time itself and
    // the delay would count twice.
    if (kind_ == Kind::wav) return wavAt(channel, seconds);
    seconds -= startSeconds_;
    if (seconds < 0 || !std::isfinite(seconds)) return 0.0f;
    switch (kind_) {
        case Kind::silence:
        case Kind::wav:
            return 0.0f;
        case Kind::tone:
            return static_cast<float>(gain_ * amplitude_ *
                                      std::sin(2.0 * std::numbers::pi * hz_ * seconds));
        // The channel plays no part, so all channels get the same noise. Half a second after the
        // start is index 24000.
        case Kind::noise:
            return static_cast<float>(
                gain_ * amplitude_ *
                noiseSample(seed_, static_cast<std::int64_t>(std::floor(seconds * kNoiseRate))));
    }
    return 0.0f;
}

// Each time is evaluated on its own, so the times need not be evenly spaced or sorted. The kind is
// chosen once outside the loop for recordings, which go straight to wavAt.
void Sound::render(std::uint32_t channel, const double* seconds, std::size_t count,
                   float* out) const {
    switch (kind_) {
        case Kind::silence:
            std::fill_n(out, count, 0.0f);
            return;
        case Kind::wav:
            for (std::size_t i = 0; i < count; ++i) out[i] = wavAt(channel, seconds[i]);
            return;
        case Kind::tone:
        case Kind::noise:
            for (std::size_t i = 0; i < count; ++i) out[i] = at(channel, seconds[i]);
            return;
    }
}

}  // namespace zelvar::platform::sim
