// Runs echo scenes through several cancellers and writes their outputs for scoring.
//
// usage: aec_scene_bench <scene-dir> <name>=<mask.onnx>:<time_domain.onnx> ...
//
// The scene directory holds pairs of raw f32le 16 kHz files, <scene>.mic.f32 and <scene>.ref.f32.
// Every scene runs through SpeexDSP's echo canceller (frame 128, filter 4096; linear only, and
// with its preprocessor's residual-echo suppression) and through our canceller with each named
// model pair, fed in the worker's 4096-sample chunks. Outputs go to <scene>.<canceller>.f32,
// aligned with the microphone (our canceller's 384-sample lag removed, the tail zero-filled),
// and speed.txt gets one line per canceller: name, seconds of audio, CPU seconds.

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "zelvar/aec/aec.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRate = 16000;
// A multiple of 128, so only the last chunk of a scene can need padding in run_pair.
constexpr std::size_t kChunk = 4096;
// 384 samples are three 128-sample frames, or 24 ms at 16 kHz. run_pair shifts its output by this
// much.
constexpr std::size_t kLatency = 384;

std::vector<float> read_raw(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    // The division drops an incomplete sample at the end: 10 bytes give 2 samples. A file that
    // cannot be opened gives an empty vector, which main rejects through its length check.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), samples.size() * sizeof(float),
                reinterpret_cast<char*>(samples.data()));
    return samples;
}

void write_raw(const fs::path& path, const std::vector<float>& samples) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

// Ends the process with status 2 when the file cannot be opened. main loads the models while
// parsing its arguments, so a bad path stops the run before a scene is processed.
std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "aec_scene_bench: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Counts the CPU time of the whole process, summed over its threads, so work that a canceller
// spreads over several threads is charged in full and time spent waiting is not.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The model bytes are read once and reused for each scene; run_pair builds a canceller from them.
struct Pair {
    std::string name;
    std::vector<unsigned char> mask, time_domain;
};

// Builds a fresh canceller on each call, so nothing adapted on one scene carries into the next.
// That set-up falls inside the interval measured by `timed`. `ref` must be at least as long as
// `mic`, which main ensures.
std::vector<float> run_pair(const Pair& pair, const std::vector<float>& mic,
                            const std::vector<float>& ref) {
    auto aec = zelvar::aec::AEC::from_models(pair.mask, pair.time_domain);
    if (!aec) {
        std::fprintf(stderr, "aec_scene_bench: %s: %s\n", pair.name.c_str(),
                     aec.error().text().c_str());
        std::exit(1);
    }
    std::vector<float> out;
    out.reserve(mic.size());
    for (std::size_t pos = 0; pos < mic.size(); pos += kChunk) {
        const std::size_t chunk = std::min(kChunk, mic.size() - pos);
        // Rounds up to whole 128-sample frames: a last chunk of 1000 gives 1127 / 128 = 8 frames,
        // so 1024 samples, while 4096 stays 4096.
        const std::size_t padded = (chunk + 127) / 128 * 128;
        std::vector<float> m(mic.begin() + pos, mic.begin() + pos + chunk);
        std::vector<float> x(ref.begin() + pos, ref.begin() + pos + chunk);
        m.resize(padded, 0.0f);
        x.resize(padded, 0.0f);
        auto y = aec->process(m, x);
        if (!y) {
            std::fprintf(stderr, "aec_scene_bench: %s: %s\n", pair.name.c_str(),
                         y.error().text().c_str());
            std::exit(1);
        }
        // Leaves out the samples that belong to the zero padding, so `out` ends up exactly as long
        // as `mic`.
        out.insert(out.end(), y->begin(), y->begin() + chunk);
    }
    std::vector<float> aligned(mic.size(), 0.0f);
    // out[384] becomes aligned[0], and the last 384 samples keep their zeros. Adding the lag to
    // `i` instead of subtracting it from the unsigned size avoids wrap-around: with 300 samples
    // the loop never runs and the result is all zeros.
    for (std::size_t i = 0; i + kLatency < out.size(); ++i) aligned[i] = out[i + kLatency];
    return aligned;
}

std::vector<float> run_speex(const std::vector<float>& mic, const std::vector<float>& ref,
                             bool residual_suppression) {
    constexpr int frame = 128;
    constexpr int filter = 4096;
    int rate = kRate;
    auto to_i16 = [](float v) {
        // Clamping keeps the result within 16 bits: 1.5 becomes 32767 and -1.0 becomes -32767.
        return static_cast<spx_int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    };
    // Speex takes whole frames only. Of 1000 samples, 896 are processed and the last 104 stay zero
    // in the returned vector.
    const std::size_t n = mic.size() / frame * frame;
    std::vector<spx_int16_t> m(n), x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        m[i] = to_i16(mic[i]);
        x[i] = to_i16(ref[i]);
    }
    SpeexEchoState* echo = speex_echo_state_init(frame, filter);
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pp = nullptr;
    if (residual_suppression) {
        pp = speex_preprocess_state_init(frame, rate);
        // Links the preprocessor to the echo state, from which it estimates the echo left after
        // linear cancellation.
        speex_preprocess_ctl(pp, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    }
    for (std::size_t pos = 0; pos < n; pos += frame) {
        // The echo canceller must run first: it fills this frame of `y`, which the preprocessor
        // then changes in place.
        speex_echo_cancellation(echo, &m[pos], &x[pos], &y[pos]);
        if (pp != nullptr) speex_preprocess_run(pp, &y[pos]);
    }
    // The preprocessor refers to the echo state, so it goes first.
    if (pp != nullptr) speex_preprocess_state_destroy(pp);
    speex_echo_state_destroy(echo);
    std::vector<float> out(mic.size(), 0.0f);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(y[i]) / 32768.0f;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: aec_scene_bench <scene-dir> <name>=<mask.onnx>:<time_domain.onnx> "
                     "...\n");
        return 64;
    }
    const fs::path dir = argv[1];
    std::vector<Pair> pairs;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        // Searching from the equals sign lets the name contain a colon: "a:b=m.onnx:t.onnx" gives
        // the name "a:b" and the mask path "m.onnx". The first colon after the sign splits the
        // paths.
        const auto colon = arg.find(':', eq == std::string::npos ? 0 : eq);
        if (eq == std::string::npos || colon == std::string::npos) {
            std::fprintf(stderr, "aec_scene_bench: expected name=mask.onnx:time_domain.onnx: %s\n",
                         arg.c_str());
            return 64;
        }
        pairs.push_back(Pair{arg.substr(0, eq), read_bytes(arg.substr(eq + 1, colon - eq - 1)),
                             read_bytes(arg.substr(colon + 1))});
    }
    std::vector<std::string> scenes;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string file = entry.path().filename().string();
        const std::string suffix = ".mic.f32";
        // The strict comparison skips a file called just ".mic.f32", which would give an empty
        // scene name.
        if (file.size() > suffix.size() && file.ends_with(suffix)) {
            scenes.push_back(file.substr(0, file.size() - suffix.size()));
        }
    }
    // Directory iteration has no specified order; sorting makes runs process the scenes in the
    // same sequence.
    std::sort(scenes.begin(), scenes.end());

    std::map<std::string, std::pair<double, double>> speed;  // audio seconds, CPU seconds
    // Times only the canceller call; writing the output comes after the second clock reading.
    // Totals add up over the scenes under the canceller's name: a scene of 48000 samples adds 3
    // seconds of audio.
    auto timed = [&](const std::string& name, const std::string& scene, std::size_t n, auto&& fn) {
        const double t0 = cpu_seconds();
        std::vector<float> out = fn();
        const double cpu = cpu_seconds() - t0;
        speed[name].first += static_cast<double>(n) / kRate;
        speed[name].second += cpu;
        write_raw(dir / (scene + "." + name + ".f32"), out);
    };
    for (const std::string& scene : scenes) {
        const std::vector<float> mic = read_raw(dir / (scene + ".mic.f32"));
        const std::vector<float> ref = read_raw(dir / (scene + ".ref.f32"));
        // Both runners index `ref` by the length of `mic`, so equal lengths are a precondition for
        // them.
        if (mic.size() != ref.size() || mic.empty()) {
            std::fprintf(stderr, "aec_scene_bench: %s: inputs differ in length\n", scene.c_str());
            return 1;
        }
        timed("speex-linear", scene, mic.size(), [&] { return run_speex(mic, ref, false); });
        timed("speex-residual", scene, mic.size(), [&] { return run_speex(mic, ref, true); });
        for (const Pair& pair : pairs) {
            timed(pair.name, scene, mic.size(), [&] { return run_pair(pair, mic, ref); });
        }
    }
    // Reached only after all scenes went through. The map puts the lines in order of name, not of
    // the command line.
    std::ofstream out(dir / "speed.txt", std::ios::trunc);
    for (const auto& [name, s] : speed) out << name << " " << s.first << " " << s.second << "\n";
    // The 2 stands for the two Speex variants.
    std::printf("%zu scenes through %zu cancellers\n", scenes.size(), pairs.size() + 2);
    return 0;
}
