/*
 * Builds a spoken scene with echo and measures signals over chosen stretches of it. Outside
 * programs render the voices, which are levelled and mixed onto 16 kHz tracks at fixed times; the
 * far end also goes onto a 48 kHz track for the recording. The echo is the far end convolved with
 * the room response, and the microphone is the sum of echo, near end and noise. The near-end spans
 * noted during mixing later tell the frame selection which stretches to leave out.
 */
#include "SpokenEchoScene.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>

#include "zelvar/platform/media/tone_fixture.h"

// POSIX leaves this declaration to the program; it hands the child the parent's environment, PATH
// included.
extern char** environ;

namespace zelvar::audio::testing {

namespace fs = std::filesystem;

namespace {

// Spoken from 1 s and again from 31 s, so it must last under 30 s or the two phrases would overlap
// and be summed.
constexpr const char* kFarText =
    "Good morning everyone. Thanks for joining the weekly planning call. Today we will go over "
    "the release schedule, the open issues from the last sprint, and the hiring plan for the "
    "next quarter. Please keep your questions until the end of each section. First, the release "
    "is on track for the fifteenth, and the remaining blockers are small.";
// Starts at 18 s, so it must end within 13 s to leave the near end talking alone before the far
// end returns at 31 s.
constexpr const char* kNearText =
    "Yes, I can hear you well. I have a question about the release. Could we move the date by "
    "one week? The team needs more time for testing.";

// Reads raw floats in the machine's byte order. Trailing bytes short of a whole float are dropped,
// and a file that cannot be opened gives an empty vector, which `voice` reports as an error.
std::vector<float> readFloats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// A voice as 32-bit float mono at `rate`, peak-normalised to `peak`.
std::expected<std::vector<float>, std::string> voice(const fs::path& dir, const std::string& name,
                                                     const std::string& espeakVoice,
                                                     const std::string& text, int rate,
                                                     float peak) {
    const fs::path wav = dir / (name + ".wav");
    const fs::path raw = dir / (name + "-" + std::to_string(rate) + ".f32");
    // The far voice is wanted at two rates. The WAV is synthesised once and reused, so both
    // conversions come from the same utterance and stay aligned; the raw file's name carries the
    // rate to keep them apart.
    if (!fs::exists(wav) &&
        !runProgram({"espeak-ng", "-v", espeakVoice, "-s", "150", "-w", wav.string(), text})) {
        return std::unexpected("espeak-ng failed");
    }
    if (!runProgram({"sox", "-D", wav.string(), "-r", std::to_string(rate), "-c", "1", "-e",
                     "floating-point", "-b", "32", "-t", "raw", raw.string()})) {
        return std::unexpected("sox failed");
    }
    auto samples = readFloats(raw);
    if (samples.empty()) return std::unexpected("no samples from " + raw.string());
    float maximum = 0;
    for (float s : samples) maximum = std::max(maximum, std::fabs(s));
    // A silent voice is left as it is, which avoids dividing by zero. With a maximum of 0.8 and a
    // peak of 0.5, every sample is scaled by 0.625.
    if (maximum > 0) {
        for (float& s : samples) s *= peak / maximum;
    }
    return samples;
}

// Adds rather than overwrites, so overlapping phrases mix. Samples falling before or after the
// track are skipped.
void place(std::vector<float>& track, const std::vector<float>& samples, std::int64_t at) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto k = at + static_cast<std::int64_t>(i);
        if (k >= 0 && k < static_cast<std::int64_t>(track.size())) track[k] += samples[i];
    }
}

// The room: direct path 35 ms late, three reflections and a 12 ms decaying tail.
std::vector<float> roomResponse() {
    constexpr std::int64_t d = SpokenEchoScene::echoDelaySamples;
    std::vector<float> h(d + 400, 0.0f);
    h[d] = 0.20f;
    h[d + 23] = -0.09f;
    h[d + 71] = 0.06f;
    h[d + 160] = 0.035f;
    // The fixed seed gives the same tail on each run, so results can be compared between runs.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    // Starts at 1 to leave the direct path at exactly 0.20. The noise shrinks by a factor e every
    // 60 samples (3.75 ms).
    for (std::int64_t k = 1; k < 200; ++k) {
        h[d + k] += noise(random) * std::exp(-static_cast<float>(k) / 60.0f);
    }
    return h;
}

}  // namespace

// `argv` must hold at least the program's name. The child's output is discarded, and a program
// ended by a signal counts as failed.
bool runProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Returns the error number itself instead of setting `errno`.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    // A signal may interrupt the wait; it is repeated so that the child is still reaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::expected<SpokenEchoScene, std::string> makeSpokenEchoScene(const fs::path& workDirectory,
                                                                int periods) {
    auto far16 = voice(workDirectory, "far", "en-us", kFarText, 16000, 0.5f);
    if (!far16) return std::unexpected(far16.error());
    auto far48 = voice(workDirectory, "far", "en-us", kFarText, 48000, 0.5f);
    if (!far48) return std::unexpected(far48.error());
    auto near16 = voice(workDirectory, "near", "en-gb", kNearText, 16000, 0.4f);
    if (!near16) return std::unexpected(near16.error());

    SpokenEchoScene scene;
    const auto period = static_cast<std::int64_t>(SpokenEchoScene::periodSeconds * 16000);
    const std::int64_t total = period * periods;
    scene.farEnd.assign(total, 0.0f);
    scene.nearEnd.assign(total, 0.0f);
    scene.farEnd48k.assign(total * 3, 0.0f);
    for (int p = 0; p < periods; ++p) {
        const std::int64_t base = p * period;
        for (const double at : {1.0, 31.0}) {
            // The second phrase is cut at the period's end.
            const auto start = base + static_cast<std::int64_t>(at * 16000);
            // Samples left in the period: 17 s, or 272000, for the phrase at 31 s. Without this
            // cut a long phrase would spill into the next period.
            const std::int64_t room = base + period - start;
            std::vector<float> phrase16(
                far16->begin(), far16->begin() + std::min<std::int64_t>(room, far16->size()));
            std::vector<float> phrase48(
                far48->begin(), far48->begin() + std::min<std::int64_t>(room * 3, far48->size()));
            // The 48 kHz copy uses three times the start and the length, which keeps both far-end
            // tracks in step.
            place(scene.farEnd, phrase16, start);
            place(scene.farEnd48k, phrase48, start * 3);
        }
        const auto nearStart = base + 18 * 16000;
        place(scene.nearEnd, *near16, nearStart);
        scene.nearEndSpans.push_back(
            {nearStart, nearStart + static_cast<std::int64_t>(near16->size())});
    }
    const auto h = roomResponse();
    scene.echo.assign(total, 0.0f);
    for (std::int64_t n = 0; n < total; ++n) {
        float sum = 0;
        // Limits the sum to samples that exist. The response is zero before the direct path, so
        // the inner loop starts there: frame 559 gets no echo, and frame 560 gets only h[560] *
        // farEnd[0].
        const auto taps = std::min<std::int64_t>(static_cast<std::int64_t>(h.size()), n + 1);
        for (std::int64_t k = SpokenEchoScene::echoDelaySamples; k < taps; ++k) {
            sum += h[k] * scene.farEnd[n - k];
        }
        scene.echo[n] = sum;
    }
    std::mt19937 random(11);
    std::normal_distribution<float> floor(0.0f, 1e-4f);
    scene.microphone.resize(total);
    for (std::int64_t n = 0; n < total; ++n) {
        scene.microphone[n] = scene.echo[n] + scene.nearEnd[n] + floor(random);
    }
    return scene;
}

std::vector<std::int64_t> SpokenEchoScene::farEndOnlyFrames(std::int64_t from,
                                                            std::int64_t to) const {
    constexpr std::int64_t kMargin = 800;
    constexpr std::int64_t kWindow = 320;
    std::vector<std::int64_t> frames;
    from = std::max<std::int64_t>(from, 0);
    to = std::min(to, static_cast<std::int64_t>(farEnd.size()));
    // Works in whole 20 ms windows counted from `from`; a shorter remainder is dropped. For a near
    // end starting at 288000 and windows from 0, the window at 286720 can still be kept, while the
    // one at 287040 ends at 287360, inside the margin that begins at 287200.
    for (std::int64_t w = from; w + kWindow <= to; w += kWindow) {
        const bool nearTalks = std::ranges::any_of(nearEndSpans, [&](const auto& span) {
            return w + kWindow > span.first - kMargin && w < span.second + kMargin;
        });
        if (nearTalks) continue;
        float energy = 0;
        for (std::int64_t k = w; k < w + kWindow; ++k) energy += farEnd[k] * farEnd[k];
        // Pauses in the far-end speech are left out too: the mean square must reach 1e-4, an RMS
        // of 0.01.
        if (energy / kWindow < 1e-4f) continue;
        for (std::int64_t k = w; k < w + kWindow; ++k) frames.push_back(k);
    }
    return frames;
}

std::expected<void, std::string> writeSpokenEchoRecording(const SpokenEchoScene& scene,
                                                          const fs::path& path) {
    using namespace zelvar::platform::media;
    // The far end is passed at 48 kHz and the microphone at 16 kHz, both covering the same
    // duration, with the system track first.
    const SampleTrackSpec system{systemTrackSettings(), scene.farEnd48k};
    const SampleTrackSpec microphone{microphoneTrackSettings(), scene.microphone};
    if (auto written = writeSamplesM4A(path.string(), {system, microphone}); !written) {
        return std::unexpected(written.error().description);
    }
    return {};
}

double energyRatioDb(const std::vector<float>& a, const std::vector<float>& b,
                     const std::vector<std::int64_t>& frames) {
    double ea = 0;
    double eb = 0;
    for (const auto k : frames) {
        // A frame must exist in both signals to count, so the two sums always cover the same
        // frames even when the lengths differ.
        if (k < 0 || k >= static_cast<std::int64_t>(std::min(a.size(), b.size()))) continue;
        ea += static_cast<double>(a[k]) * a[k];
        eb += static_cast<double>(b[k]) * b[k];
    }
    if (ea == 0 || eb == 0) return std::numeric_limits<double>::quiet_NaN();
    // Energies, hence the factor 10: an `a` with ten times the amplitude of `b` gives 20 dB.
    return 10.0 * std::log10(ea / eb);
}

}  // namespace zelvar::audio::testing
