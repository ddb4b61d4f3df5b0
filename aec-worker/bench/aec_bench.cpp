// Echo-cancellation benchmark on a synthetic echo scene.
//
// usage: aec_bench <far-end.wav> <near-end.wav> [scene-dir]
//
// The far-end speech plays through a room-like impulse response (a delayed direct path and an
// exponentially decaying tail) into the microphone; near-end speech joins in some stretches.
// The scene runs through our canceller (the shipped models, in the worker's 4096-sample chunks)
// and through SpeexDSP's echo canceller (alone and with its residual-echo preprocessor), and
// the bench prints per canceller:
//   - echo return loss enhancement (ERLE) over the echo-only stretches, after the first two
//     seconds: 10 log10(microphone energy / output energy);
//   - the near-end level change over the double-talk stretches: 20 log10 of the least-squares
//     gain of the near-end speech in the output (0 dB = kept at its level), and the same over
//     the near-end-only stretch; the output is first aligned to the near-end speech (a
//     canceller's post-filter may add latency, which is printed);
//   - seconds of audio processed per CPU second.
// With a scene directory it also writes mic.f32, ref.f32 (raw f32le, 16 kHz) and scene.txt, the
// worker's inputs for the same scene.

#include <sndfile.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zelvar/aec/aec.h"

namespace {

constexpr int kRate = 16000;
constexpr std::size_t kStretch = 4 * kRate;  // 4 s
constexpr std::size_t kEchoDelay = 320;      // 20 ms to the direct path
constexpr std::size_t kTailLength = 4000;    // 250 ms of reflections
constexpr double kRt60Seconds = 0.25;

enum class Stretch { EchoOnly, DoubleTalk, NearOnly };
const std::vector<Stretch> kLayout{Stretch::EchoOnly,   Stretch::DoubleTalk, Stretch::EchoOnly,
                                   Stretch::DoubleTalk, Stretch::EchoOnly,   Stretch::NearOnly};

std::vector<float> read_wav(const char* path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path, SFM_READ, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "aec_bench: cannot read %s\n", path);
        std::exit(2);
    }
    if (info.samplerate != kRate || info.channels != 1) {
        std::fprintf(stderr, "aec_bench: %s must be 16 kHz mono\n", path);
        std::exit(2);
    }
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    return samples;
}

// `source` repeated to `count` samples and scaled to the given RMS.
std::vector<float> loop_to(const std::vector<float>& source, std::size_t count, double rms) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = source[i % source.size()];
    double e = 0;
    for (float s : out) e += double(s) * s;
    const double scale = rms / std::sqrt(e / count + 1e-20);
    for (float& s : out) s = static_cast<float>(s * scale);
    return out;
}

std::vector<float> room_response() {
    std::mt19937 gen(7);
    std::normal_distribution<double> n(0.0, 1.0);
    std::vector<float> h(kEchoDelay + kTailLength, 0.0f);
    h[kEchoDelay] = 0.6f;
    const double decay = 6.9 / (kRt60Seconds * kRate);
    for (std::size_t t = 1; t < kTailLength; ++t) {
        h[kEchoDelay + t] = static_cast<float>(0.025 * n(gen) * std::exp(-decay * t));
    }
    return h;
}

std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t k = 0; k < h.size(); ++k) {
        if (h[k] == 0.0f) continue;
        for (std::size_t i = k; i < x.size(); ++i) y[i] += h[k] * x[i - k];
    }
    return y;
}

struct Scene {
    std::vector<float> mic, reference, echo, near;
};

Scene build_scene(const std::vector<float>& far_speech, const std::vector<float>& near_speech) {
    const std::size_t n = kStretch * kLayout.size();
    Scene s;
    s.reference = loop_to(far_speech, n, 0.1);
    std::vector<float> near_full = loop_to(near_speech, n, 0.05);
    s.echo = convolve(s.reference, room_response());
    s.near.assign(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        Stretch kind = kLayout[i / kStretch];
        if (kind != Stretch::EchoOnly) s.near[i] = near_full[i];
        if (kind == Stretch::NearOnly) s.reference[i] = 0.0f, s.echo[i] = 0.0f;
    }
    std::mt19937 gen(11);
    std::normal_distribution<float> noise(0.0f, 3e-4f);  // about -70 dBFS
    s.mic.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.mic[i] = s.echo[i] + s.near[i] + noise(gen);
    return s;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Result {
    std::string name;
    std::vector<float> output;  // aligned with the microphone (latency removed)
    double cpu = 0;
};

Result run_ours(const Scene& s) {
    Result r{"zelvar-aec (shipped models)", {}, 0};
    auto aec = zelvar::aec::AEC::create();
    if (!aec) {
        std::fprintf(stderr, "aec_bench: %s\n", aec.error().text().c_str());
        std::exit(1);
    }
    std::vector<float> out;
    const double t0 = cpu_seconds();
    for (std::size_t pos = 0; pos < s.mic.size(); pos += 4096) {
        const std::size_t chunk = std::min<std::size_t>(4096, s.mic.size() - pos);
        const std::size_t padded = (chunk + 127) / 128 * 128;
        std::vector<float> m(s.mic.begin() + pos, s.mic.begin() + pos + chunk);
        std::vector<float> x(s.reference.begin() + pos, s.reference.begin() + pos + chunk);
        m.resize(padded, 0.0f);
        x.resize(padded, 0.0f);
        auto y = aec->process(m, x);
        if (!y) {
            std::fprintf(stderr, "aec_bench: %s\n", y.error().text().c_str());
            std::exit(1);
        }
        out.insert(out.end(), y->begin(), y->begin() + chunk);
    }
    r.cpu = cpu_seconds() - t0;
    // The canceller's output lags by 384 samples.
    r.output.assign(s.mic.size(), 0.0f);
    for (std::size_t i = 0; i + 384 < out.size(); ++i) r.output[i] = out[i + 384];
    return r;
}

Result run_speex(const Scene& s, bool preprocess) {
    Result r{preprocess ? "speexdsp echo canceller + residual suppression"
                        : "speexdsp echo canceller (linear only)",
             {},
             0};
    constexpr int frame = 128;
    constexpr int filter = 4096;
    int rate = kRate;
    auto to_i16 = [](float v) {
        return static_cast<spx_int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    };
    std::vector<spx_int16_t> mic(s.mic.size()), ref(s.mic.size()), out(s.mic.size());
    for (std::size_t i = 0; i < s.mic.size(); ++i) {
        mic[i] = to_i16(s.mic[i]);
        ref[i] = to_i16(s.reference[i]);
    }
    const double t0 = cpu_seconds();
    SpeexEchoState* echo = speex_echo_state_init(frame, filter);
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pp = nullptr;
    if (preprocess) {
        pp = speex_preprocess_state_init(frame, rate);
        speex_preprocess_ctl(pp, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
        // Default settings: its residual-echo suppression works through its noise suppressor.
    }
    for (std::size_t pos = 0; pos + frame <= s.mic.size(); pos += frame) {
        speex_echo_cancellation(echo, &mic[pos], &ref[pos], &out[pos]);
        if (pp != nullptr) speex_preprocess_run(pp, &out[pos]);
    }
    if (pp != nullptr) speex_preprocess_state_destroy(pp);
    speex_echo_state_destroy(echo);
    r.cpu = cpu_seconds() - t0;
    r.output.resize(s.mic.size());
    for (std::size_t i = 0; i < out.size(); ++i) r.output[i] = out[i] / 32768.0f;
    return r;
}

// Sums f(i) over the samples of the stretches of `kind`, skipping the first `skip` samples.
double over(Stretch kind, std::size_t skip, const std::function<double(std::size_t)>& f) {
    double sum = 0;
    for (std::size_t st = 0; st < kLayout.size(); ++st) {
        if (kLayout[st] != kind) continue;
        for (std::size_t i = st * kStretch; i < (st + 1) * kStretch; ++i) {
            if (i >= skip) sum += f(i);
        }
    }
    return sum;
}

// The extra delay (in samples, at most 1024) at which the output best matches the near-end
// speech in the near-end-only stretch; a block-based post-filter may add some.
std::size_t extra_latency(const Scene& s, const std::vector<float>& y) {
    std::size_t best_lag = 0;
    double best = -1;
    for (std::size_t lag = 0; lag <= 1024; ++lag) {
        double c = over(Stretch::NearOnly, 0, [&](auto i) {
            return i + lag < y.size() ? double(y[i + lag]) * s.near[i] : 0.0;
        });
        if (std::fabs(c) > best) best = std::fabs(c), best_lag = lag;
    }
    return best_lag;
}

void report(const Scene& s, const Result& r) {
    const std::size_t skip = 2 * kRate;
    const std::size_t lag = extra_latency(s, r.output);
    std::vector<float> y(r.output.size(), 0.0f);
    for (std::size_t i = 0; i + lag < y.size(); ++i) y[i] = r.output[i + lag];
    double mic_e =
        over(Stretch::EchoOnly, skip, [&](auto i) { return double(s.mic[i]) * s.mic[i]; });
    double out_e = over(Stretch::EchoOnly, skip, [&](auto i) { return double(y[i]) * y[i]; });
    double cross = over(Stretch::DoubleTalk, 0, [&](auto i) { return double(y[i]) * s.near[i]; });
    double near_e =
        over(Stretch::DoubleTalk, 0, [&](auto i) { return double(s.near[i]) * s.near[i]; });
    double near_only_in =
        over(Stretch::NearOnly, 0, [&](auto i) { return double(s.near[i]) * s.near[i]; });
    double near_only_cross =
        over(Stretch::NearOnly, 0, [&](auto i) { return double(y[i]) * s.near[i]; });
    const double seconds = double(s.mic.size()) / kRate;

    std::printf(
        "%-48s ERLE %5.1f dB  near-end in double talk %+5.1f dB  near-end alone %+5.1f dB"
        "  extra latency %2zu ms  speed %6.1f s/CPU-s\n",
        r.name.c_str(), 10.0 * std::log10(mic_e / out_e),
        20.0 * std::log10(std::fabs(cross / near_e)),
        20.0 * std::log10(std::fabs(near_only_cross / near_only_in)), lag * 1000 / kRate,
        seconds / r.cpu);
}

void write_raw(const std::string& path, const std::vector<float>& samples) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: aec_bench <far-end.wav> <near-end.wav> [scene-dir]\n");
        return 64;
    }
    Scene scene = build_scene(read_wav(argv[1]), read_wav(argv[2]));
    std::printf(
        "scene: %zu s at 16 kHz, stretches of 4 s: echo, double talk, echo, double talk, "
        "echo, near end only; echo path %zu ms delay + %.0f ms RT60 tail\n",
        scene.mic.size() / kRate, kEchoDelay * 1000 / kRate, kRt60Seconds * 1000);
    if (argc == 4) {
        const std::string dir = argv[3];
        write_raw(dir + "/mic.f32", scene.mic);
        write_raw(dir + "/ref.f32", scene.reference);
        std::ofstream(dir + "/scene.txt") << "frames=" << scene.mic.size() << "\n";
    }
    report(scene, run_ours(scene));
    report(scene, run_speex(scene, false));
    report(scene, run_speex(scene, true));
    return 0;
}
