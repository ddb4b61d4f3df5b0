// zelvar-m4a-fixture: writes a recording of sine tones for tests, benchmarks and demonstrations.
//
//   zelvar-m4a-fixture <out.m4a> <track>[,<track>...]
//
// Each track is "system:<seconds>" (2 channels, 48 kHz, 96 kbit/s) or "microphone:<seconds>"
// (1 channel, 16 kHz, 32 kbit/s), written in that order. In place of ":<seconds>" a track may
// name "=<file>": headerless 32-bit little-endian float mono samples at the track's rate, the
// track's audio on every channel. The output must not exist yet.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "zelvar/platform/media/tone_fixture.h"

using namespace zelvar::platform::media;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: zelvar-m4a-fixture <out.m4a> system:<s>|system=<f32>[,microphone:<s>|"
                     "microphone=<f32>]\n");
        return 2;
    }
    std::vector<SampleTrackSpec> tracks;
    std::stringstream list(argv[2]);
    std::string item;
    while (std::getline(list, item, ',')) {
        if (const auto equals = item.find('='); equals != std::string::npos) {
            const std::string kind = item.substr(0, equals);
            std::ifstream in(item.substr(equals + 1), std::ios::binary);
            std::vector<char> bytes;
            if (in)
                bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // Read through the stream's buffer, which leaves the stream's own state untouched.
            if ((kind != "system" && kind != "microphone") || !in.is_open() || bytes.empty() ||
                bytes.size() % sizeof(float) != 0) {
                std::fprintf(stderr, "bad track: %s\n", item.c_str());
                return 2;
            }
            SampleTrackSpec t;
            t.settings = kind == "system" ? systemTrackSettings() : microphoneTrackSettings();
            t.samples.resize(bytes.size() / sizeof(float));
            std::memcpy(t.samples.data(), bytes.data(), bytes.size());
            tracks.push_back(std::move(t));
            continue;
        }
        const auto colon = item.find(':');
        const std::string kind = item.substr(0, colon);
        char* end = nullptr;
        const double seconds =
            colon == std::string::npos ? -1 : std::strtod(item.c_str() + colon + 1, &end);
        if ((kind != "system" && kind != "microphone") || !(seconds > 0) ||
            !std::isfinite(seconds) || (end && *end != '\0')) {
            std::fprintf(stderr, "bad track: %s\n", item.c_str());
            return 2;
        }
        // A sine tone of amplitude 0.25: 440 Hz on the system track, 300 Hz on the microphone.
        SampleTrackSpec t;
        t.settings = kind == "system" ? systemTrackSettings() : microphoneTrackSettings();
        const double step =
            2 * std::numbers::pi * (kind == "system" ? 440 : 300) / t.settings.sampleRate;
        t.samples.resize(static_cast<std::size_t>(std::llround(seconds * t.settings.sampleRate)));
        for (std::size_t k = 0; k < t.samples.size(); ++k) {
            t.samples[k] = 0.25f * static_cast<float>(std::sin(step * static_cast<double>(k)));
        }
        tracks.push_back(std::move(t));
    }
    if (auto written = writeSamplesM4A(argv[1], tracks); !written) {
        std::fprintf(stderr, "%s\n", written.error().description.c_str());
        return 1;
    }
    return 0;
}
