// The offline echo cancellation's renderer: its arithmetic helpers, the probe-window layout, the
// decoder and raw files, the linear rendering on real recordings, and every way the render entry
// declines to make a track.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <utility>

#include "../EchoScene/DecodedTrack.h"
#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "zelvar/platform/clock.h"
#include "zelvar/platform/media/fake_media.h"
#include "zelvar/platform/media/tone_fixture.h"

namespace zelvar::audio {
namespace {

namespace fs = std::filesystem;
namespace media = platform::media;
using R = AcousticEchoCancellationRenderer;
using Reason = AcousticEchoCancellationRejectionReason;
using Mode = AcousticEchoCancellationEpochModel::ProcessingMode;

// A quiet NaN. It compares false with everything, itself included, so a plain range test such as x
// <= 0 lets it through. The helper tests below feed it in wherever a rate, duration or offset is
// taken.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Used as a frame count whose quotient by a tiny rate leaves the 64-bit range, to exercise the
// overflow path rather than a plausible recording length.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Owns one scratch directory for the length of a scope. The process id keeps parallel test
// processes apart, and the counter keeps directories within one process apart.
class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() /
                ("aec-renderer-test-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
        // Process ids are reused, so a directory of the same name may remain from a run that ended
        // before its destructor. Clearing it first keeps old files out of tests that check which
        // files exist.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code reports failure through ec instead of throwing. An
        // exception leaving a destructor would end the whole test program.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    // Shared by all instances, so two that live at once get different paths. That happens in the
    // entry tests, where the fixture holds one directory and a test body makes another for each
    // case.
    static inline int next_ = 0;
    fs::path path_;
};

// Gives the nine owner, group and other permission bits. A file that cannot be examined gives 0,
// which differs from the expected 0600, so a missing file fails the comparison too.
unsigned permissions(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

media::ToneTrackSpec tone(media::AACInputSettings settings, double seconds, float amplitude,
                          double frequency) {
    media::ToneTrackSpec t;
    t.settings = settings;
    // Rounded to the nearest frame, because a product such as seconds times rate may land just
    // under a whole number and truncation would then drop a frame. For 2.0 s at 48 kHz this is
    // 96000 frames.
    t.frames = std::llround(seconds * settings.sampleRate);
    t.amplitude = amplitude;
    t.frequency = frequency;
    return t;
}

// A two-track tone recording: system audio (48 kHz stereo) and microphone (16 kHz mono).
fs::path toneRecording(const fs::path& dir, double seconds, float systemAmplitude = 0.25f) {
    // The name is fixed, so a directory holds one such recording. A test that needs several with
    // different levels makes a new directory for each.
    const fs::path path = dir / "rec.m4a";
    // The order matters: the tests take track 0 as system audio and track 1 as the microphone. The
    // pitches differ, 440 Hz and 300 Hz, so a mix-up of tracks would show in the decoded pitch.
    auto written = media::writeToneM4A(
        path.string(), {tone(media::systemTrackSettings(), seconds, systemAmplitude, 440),
                        tone(media::microphoneTrackSettings(), seconds, 0.1f, 300)});
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so does not
    // compile in a function that returns a path.
    EXPECT_TRUE(written.has_value());
    return path;
}

using testing::decodeAll;

// A model for the linear backend whose route is the epoch itself, with no base delay and no clock
// model, so the reference is read at its nominal rate. The single default tap of 1 passes the
// reference unchanged, which leaves the inversion as the only change to the signal.
AcousticEchoCancellationEpochModel linearModel(EchoCancellationEpoch epoch,
                                               std::vector<float> taps = {1.0f}) {
    return {epoch, epoch, {0, std::move(taps), 0.8f, -12.0f}, std::nullopt, Mode::linearFIR};
}

// A model for the adaptive backend, with no taps. Its clock model starts at the epoch's start in
// seconds, and its lag of 0.035 s is 560 frames at 16 kHz: the base delay of 432 plus the 128
// frames the fallback model test also adds.
AcousticEchoCancellationEpochModel adaptiveModel(EchoCancellationEpoch epoch) {
    return {epoch,
            epoch,
            {432, {}, 0.5f, 0.0f},
            AcousticEchoClockModel{static_cast<double>(epoch.startMs) / 1000.0, 0.035, 0, 0, 6},
            Mode::adaptiveNeural};
}

// ----- Arithmetic helpers -----

TEST(AcousticEchoRendererHelpers, SafeOutputFrameCount) {
    // The count is the smaller of the epoch's frames and ⌊(frames − 1) / rate⌋ + 1. For 16000
    // frames at 0.5 the formula gives 31999 and the cap brings it to 16000; for 160000 at 0.9999
    // it gives a little over 160000 and is capped as well. No frames, a rate that is not positive
    // and finite, or a quotient too large for the integer give 0.
    const struct {
        std::int64_t frames;
        double rate;
        std::int64_t expected;
    } cases[] = {
        // ⌊15999 / 1.0001⌋ + 1: the last output frame's source position stays inside.
        {16000, 1.0001, 15998},
        {16000, 1.0, 16000},
        {16000, 0.5, 16000},  // never more than the epoch's frames
        {1, 1.0, 1},
        {160000, 0.9999, 160000},
        {0, 1.0, 0},
        {-5, 1.0, 0},
        {100, 0.0, 0},
        {100, -1.0, 0},
        {100, kNaN, 0},
        {100, kInf, 0},
        {kMax, 1e-10, 0},  // the count itself would not fit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " at " + std::to_string(c.rate));
        EXPECT_EQ(R::affineReferenceSafeOutputFrameCount(c.frames, c.rate), c.expected);
    }
    // The resampler accepts exactly the counts this gives.
    std::vector<float> buffer(16000, 1.0f);
    // At rate 1.0001 the last of 15998 output frames reads source position 15997 × 1.0001 ≈
    // 15998.6, still before the last source frame, 15999. This ties the helper to the resampler:
    // if one changes its bound, the other must follow.
    EXPECT_TRUE(AcousticEchoClockAlignment::resampleReferenceInPlace(
        buffer, R::affineReferenceSafeOutputFrameCount(16000, 1.0001), 1.0001, 0.0));
    // A second buffer, since the accepted call above works in place and has already changed the
    // first one.
    std::vector<float> longer(16000, 1.0f);
    // One output frame more would read position 15998 × 1.0001 ≈ 15999.6, past source frame 15999,
    // so the resampler refuses the whole request instead of reading beyond the buffer.
    EXPECT_FALSE(AcousticEchoClockAlignment::resampleReferenceInPlace(longer, 15999, 1.0001, 0.0));
}

TEST(AcousticEchoRendererHelpers, ClippedEpoch) {
    // The start is rounded up and the end down to whole milliseconds, so the epoch does not reach
    // outside the span it was cut from: 1.0004 s to 2.0006 s becomes 1001 to 2000. A span that is
    // then empty or reversed, a negative start or a value that is not finite gives no epoch.
    const struct {
        double start;
        double end;
        std::optional<EchoCancellationEpoch> expected;
    } cases[] = {
        {1.0, 2.0, EchoCancellationEpoch{1000, 2000}},
        {1.0004, 2.0006, EchoCancellationEpoch{1001, 2000}},
        {1.0004, 1.0006, std::nullopt},  // 1001 ms is not below 1000 ms
        {0.0, 0.001, EchoCancellationEpoch{0, 1}},
        {-0.5, 2.0, std::nullopt},
        {2.0, 1.0, std::nullopt},
        {1.0, 1.0, std::nullopt},
        {kNaN, 1.0, std::nullopt},
        {0.0, kInf, std::nullopt},
        {0.0, kNaN, std::nullopt},
        // At the stated upper bound the milliseconds would overflow: no epoch.
        {0.0, 9223372036854776.0, std::nullopt},
        {0.0, 9223372036854774.0, EchoCancellationEpoch{0, 9223372036854773760}},
    };
    // The last two cases sit at the edge of the 64-bit range, where doubles are 1024 apart.
    // 9223372036854774 s times 1000 rounds to 9223372036854773760, which fits and is the end
    // expected; 9223372036854776 s rounds to 2^63, which does not fit.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.end));
        EXPECT_EQ(R::clippedEpoch(c.start, c.end), c.expected);
    }
}

TEST(AcousticEchoRendererHelpers, RequiredScratchBytes) {
    // The size is the sum of three parts: 256000 bytes per second of duration, rounded up; twice
    // the source size, but at least 64 MiB; and a further 64 MiB. Half a second with a 1-byte
    // source is therefore 128000 + 67108864 + 67108864. A duration that is not positive and
    // finite, or a negative source size, gives no size.
    const struct {
        double duration;
        std::int64_t source;
        std::optional<std::int64_t> expected;
    } cases[] = {
        // One hour of a 100 MB recording.
        {3600, 100000000, 921600000LL + 200000000LL + 67108864LL},
        {3600, 0, 921600000LL + 67108864LL + 67108864LL},
        {0.5, 1, 128000LL + 67108864LL + 67108864LL},
        {0.0000001, 0, 1LL + 67108864LL + 67108864LL},
        {0, 0, std::nullopt},
        {-1, 0, std::nullopt},
        {kNaN, 0, std::nullopt},
        {kInf, 0, std::nullopt},
        {36028797018964.0, 0, std::nullopt},
        {1, -1, std::nullopt},
        {1, 4611686018393833472LL, std::nullopt},
        // The largest inputs the bounds admit would overflow: no size.
        {36028797018963.97, 0, std::nullopt},
        {1, 4611686018393833471LL, std::nullopt},
        {1, 4611686018360279040LL, 256000LL + 9223372036720558080LL + 67108864LL},
    };
    // The large sources probe the sum, not just the doubling. Twice 4611686018393833471 plus 64
    // MiB is 2^63 − 2 and would still fit, but the 256000 bytes for one second push it over. In
    // the last case the source is small enough for all three parts to fit.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.duration) + " s, " + std::to_string(c.source) + " bytes");
        EXPECT_EQ(R::requiredScratchBytes(c.duration, c.source), c.expected);
    }
}

TEST(AcousticEchoRendererHelpers, DurationBucket) {
    // Upper bounds are exclusive: 9.999 ms is in lt10 and 10 ms already in lt50. The last bucket
    // is open-ended.
    const std::pair<double, std::string_view> cases[] = {
        {0, "lt10"},        {9.999, "lt10"},   {10, "lt50"},      {49.99, "lt50"},
        {50, "lt250"},      {250, "lt1000"},   {999.9, "lt1000"}, {1000, "lt5000"},
        {4999.5, "lt5000"}, {5000, "gte5000"}, {1e9, "gte5000"},
    };
    // The same tokens appear in the log lines, and the regular expressions for the selection and
    // timing lines further down list them. A renamed or added bucket has to change there too.
    for (const auto& [ms, bucket] : cases) {
        EXPECT_EQ(R::durationBucket(std::chrono::duration<double, std::milli>(ms)), bucket) << ms;
    }
}

TEST(AcousticEchoRendererHelpers, PreferredReason) {
    // When several windows fail for different reasons one has to be reported, and this ranks them.
    // The cases chain: a gain below its minimum loses to a gain above its maximum, which loses to
    // failed held-out validation. The gain pair is given both ways round, since the result must
    // not depend on which reason came first.
    const struct {
        Reason a;
        Reason b;
        Reason kept;
    } cases[] = {
        {Reason::correlationBelowThreshold, Reason::firNonfiniteSolution,
         Reason::firNonfiniteSolution},
        {Reason::firNonfiniteSolution, Reason::firNonPositiveDefinite,
         Reason::firNonPositiveDefinite},
        {Reason::gainBelowSafeMinimum, Reason::gainAboveSafeMaximum, Reason::gainAboveSafeMaximum},
        {Reason::gainAboveSafeMaximum, Reason::gainBelowSafeMinimum, Reason::gainAboveSafeMaximum},
        {Reason::heldOutValidationFailed, Reason::gainAboveSafeMaximum,
         Reason::heldOutValidationFailed},
        {Reason::noEligibleWindow, Reason::insufficientAlignedDuration,
         Reason::insufficientAlignedDuration},
        {Reason::referenceBelowPower, Reason::insufficientAlignedDuration,
         Reason::referenceBelowPower},
        {Reason::referenceBelowPower, Reason::referenceBelowPower, Reason::referenceBelowPower},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(R::preferredReason(c.a, c.b), c.kept) << rawValue(c.a) << " " << rawValue(c.b);
    }
}

TEST(AcousticEchoRendererHelpers, FallbackAdaptiveModel) {
    // The start is not zero, so the check on the clock model below also shows that the
    // milliseconds become seconds: 2000 gives an origin of 2.0.
    const EchoCancellationEpoch epoch{2000, 30000};
    // The correlation is negative on purpose. Its magnitude, 0.3, is what has to pass the
    // threshold, so an inverted echo qualifies as well.
    const AcousticEchoCancellationEstimate estimate{432, {0.1f, 0.2f}, -0.3f, -10.0f};
    const auto model = R::fallbackAdaptiveModel(epoch, estimate, Reason::gainAboveSafeMaximum);
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->epoch, epoch);
    EXPECT_EQ(model->routeEpoch, epoch);
    EXPECT_EQ(model->estimate, estimate);
    EXPECT_EQ(model->processingMode, Mode::adaptiveNeural);
    // The lag is the base delay plus 128 frames, over the sample rate: (432 + 128) / 16000 = 0.035
    // s. Drift and the remaining fields are zero, as a single estimate gives nothing to derive a
    // drift from.
    EXPECT_EQ(model->clockAlignment, (AcousticEchoClockModel{2.0, 560.0 / 16000.0, 0, 0, 0}));

    // Varies just the delay and the correlation, the two values of an estimate whose limits are
    // probed below.
    auto with = [&](std::int64_t delay, float correlation) {
        return AcousticEchoCancellationEstimate{delay, {}, correlation, 0};
    };
    // The estimate is the one accepted above, so the reason alone decides here. A window refused
    // for low correlation gives no believable delay to build on.
    EXPECT_FALSE(R::fallbackAdaptiveModel(epoch, estimate, Reason::correlationBelowThreshold));
    // The reason is one that allows a fallback, but a magnitude of 0.11 is too low. The accepted
    // case below has 0.12, so the threshold lies above the first and no higher than the second.
    EXPECT_FALSE(
        R::fallbackAdaptiveModel(epoch, with(432, 0.11f), Reason::heldOutValidationFailed));
    // A NaN correlation must be refused explicitly: a check written as "refuse if below the
    // threshold" would accept it, because that comparison is false.
    EXPECT_FALSE(
        R::fallbackAdaptiveModel(epoch, with(432, std::nanf("")), Reason::gainAboveSafeMaximum));
    // With the 128 frames added the lag is exactly 32000 frames, 2 s at 16 kHz, and is still
    // accepted. This case holds both limits at once, the longest lag and the lowest correlation.
    EXPECT_TRUE(
        R::fallbackAdaptiveModel(epoch, with(32000 - 128, 0.12f), Reason::heldOutValidationFailed));
    // One frame past 2 s is refused even with a strong correlation.
    EXPECT_FALSE(
        R::fallbackAdaptiveModel(epoch, with(32001 - 128, 0.5f), Reason::heldOutValidationFailed));
}

TEST(AcousticEchoRendererHelpers, AdaptiveSafeModelKeepsTheDelayedReferenceInsideTheRoute) {
    // Route 10 s to 20 s, lag 0.1 s, no drift: the reference for [t] is read at t − 0.1 s, so the
    // span narrows to [10.1 s, 20 s − one frame + 0.1 s) ∩ the epoch.
    AcousticEchoCancellationEpochModel model = linearModel({10000, 20000});
    // The 128 frames are subtracted here because the lag computation adds them back: 1472 + 128 =
    // 1600 frames, or 0.1 s, in agreement with the clock model.
    model.estimate.baseDelaySamples = 1600 - 128;
    model.clockAlignment = AcousticEchoClockModel{10.0, 0.1, 0, 0, 5};
    auto safe = R::adaptiveSafeModel(model, 0.0);
    ASSERT_TRUE(safe.has_value());
    // The start moves from 10 s to 10.1 s, where the delayed read first reaches the route. The end
    // could go beyond 20 s but is held at the epoch's own end.
    EXPECT_EQ(safe->epoch, (EchoCancellationEpoch{10100, 20000}));
    // Only the epoch is narrowed. The route stays whole because it describes where reference audio
    // may be read, which is the limit the narrowing was computed from.
    EXPECT_EQ(safe->routeEpoch, model.routeEpoch);
    // The input was a linear model, so the conversion also switches the backend.
    EXPECT_EQ(safe->processingMode, Mode::adaptiveNeural);

    // A negative lag cuts the end instead.
    model.estimate.baseDelaySamples = -1600 - 128;
    safe = R::adaptiveSafeModel(model, 0.0);
    ASSERT_TRUE(safe.has_value());
    // The read is now 0.1 s ahead, so the last usable time is 20 s less one frame less 0.1 s, or
    // 19.8999375 s. Rounded down to whole milliseconds that is 19899, not 19900.
    EXPECT_EQ(safe->epoch, (EchoCancellationEpoch{10000, 19899}));

    // A lag longer than the route leaves nothing; no clock model gives nothing.
    model.estimate.baseDelaySamples = 16000 * 11;
    EXPECT_FALSE(R::adaptiveSafeModel(model, 0.0));
    model.clockAlignment.reset();
    // The delay goes back to zero so that the missing clock model is the one thing left to refuse.
    model.estimate.baseDelaySamples = 0;
    EXPECT_FALSE(R::adaptiveSafeModel(model, 0.0));
}

TEST(AcousticEchoRendererHelpers, PassthroughGain) {
    // The gain is 0 inside a range and rises linearly over 160 frames, 10 ms at 16 kHz, on either
    // side. It is the distance to the range over 160: frame 841 is 159 frames before 1000 and gets
    // 159/160, frame 840 is 160 away and gets 1. After the range the distance is counted from its
    // end, so frame 2000 still gets 0.
    const std::vector<AdaptiveEchoCancellationPassthroughRange> one{{1000, 2000}};
    const std::pair<std::int64_t, float> cases[] = {
        {0, 1.0f},      {840, 1.0f},  {841, 159.0f / 160}, {999, 1.0f / 160},    {1000, 0.0f},
        {1500, 0.0f},   {2000, 0.0f}, {2001, 1.0f / 160},  {2159, 159.0f / 160}, {2160, 1.0f},
        {100000, 1.0f},
    };
    for (const auto& [frame, gain] : cases) {
        EXPECT_FLOAT_EQ(R::passthroughGain(one, frame), gain) << frame;
    }
    // Two ranges whose ramps overlap: the smaller gain wins.
    const std::vector<AdaptiveEchoCancellationPassthroughRange> two{{1000, 2000}, {2100, 3000}};
    // Frame 2050 lies 50 frames from both ranges, so both ramps give 50/160. The next check, at
    // 2090, separates them: 90/160 from the first range against 10/160 from the second.
    EXPECT_FLOAT_EQ(R::passthroughGain(two, 2050), 50.0f / 160);
    EXPECT_FLOAT_EQ(R::passthroughGain(two, 2090), 10.0f / 160);
    // A malformed range anywhere silences the whole epoch; no ranges leave it whole.
    for (const auto& bad : {AdaptiveEchoCancellationPassthroughRange{500, 500},
                            AdaptiveEchoCancellationPassthroughRange{-1, 10},
                            AdaptiveEchoCancellationPassthroughRange{20, 10}}) {
        // The malformed range follows a valid one, and the frame asked for is far from both, where
        // the gain would otherwise be 1. The 0 shows that the whole list is checked, not just the
        // ranges near the frame.
        const std::vector<AdaptiveEchoCancellationPassthroughRange> ranges{{5000, 6000}, bad};
        EXPECT_EQ(R::passthroughGain(ranges, 100000), 0.0f);
    }
    // No ranges is not an error, unlike a malformed one: the frame keeps full gain.
    EXPECT_EQ(R::passthroughGain({}, 5), 1.0f);
}

TEST(AcousticEchoRendererHelpers, PassthroughGainsOfABlockAreThoseOfEachFrame) {
    // The gains of a block of the track, as the writer takes them, frame for frame those of
    // passthroughGain over all the epoch's ranges: ranges and ramps across the block's edges,
    // overlapping and out of order, many far away, a malformed one anywhere, none.
    using Range = AdaptiveEchoCancellationPassthroughRange;
    std::vector<Range> many;
    // 208 ranges of 960 frames, one every 4800. Most lie far from any one block, which is where a
    // block version that skips distant ranges could go wrong.
    for (std::int64_t s = 3000; s < 1'000'000; s += 4800) many.push_back({s, s + 960});
    // The list is unsorted, so a block version may not rely on order. The first range straddles
    // the block edge at 160000, {1950, 2300} overlaps the end of {1000, 2000}, and {480000,
    // 480001} is a single frame whose ramps are far longer than itself.
    std::vector<Range> edges{{159'900, 160'100}, {319'841, 320'500}, {160'160, 160'200},
                             {480'000, 480'001}, {1000, 2000},       {1950, 2300}};
    std::vector<Range> malformed = many;
    // An empty range at 700000, outside all the blocks below. The per-frame function returns 0 for
    // such a list, so a block must notice the bad range even when it does not touch it.
    malformed.push_back({700'000, 700'000});
    const struct {
        const char* name;
        const std::vector<Range>* ranges;
    } sets[] = {{"many", &many}, {"edges", &edges}, {"malformed", &malformed}, {"none", nullptr}};
    // The first three are whole 160000-frame blocks side by side; the rest are short ones on the
    // edges. The block of 161 frames from 319680 ends at 319840, one frame before a range starts,
    // so it sees that range through its ramp alone. The block at 480161 starts exactly where a
    // ramp has reached 1.
    const std::pair<std::int64_t, std::int64_t> blocks[] = {
        {0, 160'000}, {160'000, 160'000}, {320'000, 160'000}, {159'700, 400}, {319'680, 161},
        {480'100, 5}, {480'161, 5},       {479'839, 1},       {2160, 3},
    };
    const std::vector<Range> noRanges;
    for (const auto& set : sets) {
        const auto& ranges = set.ranges ? *set.ranges : noRanges;
        for (const auto& [start, count] : blocks) {
            // Filled with −1, which no gain can be, so a frame the function leaves unwritten is
            // caught.
            std::vector<float> gains(static_cast<std::size_t>(count), -1.0f);
            R::passthroughGains(ranges, start, gains);
            for (std::int64_t j = 0; j < count; ++j) {
                // Exact equality, not a tolerance: both versions have to use the same arithmetic
                // for a frame. The fatal assertion stops at the first difference, as a block can
                // have 160000 of them.
                ASSERT_EQ(gains[static_cast<std::size_t>(j)], R::passthroughGain(ranges, start + j))
                    << set.name << " at frame " << start + j;
            }
        }
    }
}

// ----- Probe windows and fit windows -----

AcousticEchoCancellationAnalysisInterval interval(std::int64_t startMs, std::int64_t endMs) {
    // Both track offsets are the epoch's start in seconds, which corresponds to two tracks that
    // begin at time zero.
    const double start = static_cast<double>(startMs) / 1000.0;
    return {{startMs, endMs}, start, start, static_cast<double>(endMs - startMs) / 1000.0};
}

TEST(AcousticEchoRendererSelection, ProbeWindowLayout) {
    // 3.1 s is below the shortest usable interval.
    EXPECT_TRUE(R::probeCandidates({interval(0, 3100)}, 8, 6.0).empty());

    // 5 s: all eight windows are the same 0.1 s at the end.
    auto five = R::probeCandidates({interval(1000, 6000)}, 8, 6.0);
    // Short intervals do not lower the number of windows; the eight coincide instead. A caller
    // therefore has to expect duplicates in the list.
    ASSERT_EQ(five.size(), 8u);
    for (const auto& c : five) {
        // Offsets count from the interval's start, not from the start of the track: the interval
        // begins at 1 s, yet the offset is 4.9 and not 5.9. The 4.9 s left in front is what the
        // fit window test below uses for the same length.
        EXPECT_NEAR(c.offsetSeconds, 4.9, 1e-9);
        EXPECT_NEAR(c.durationSeconds, 0.1, 1e-9);
    }

    // 60 s: eight 6 s windows from the start to the end.
    auto sixty = R::probeCandidates({interval(0, 60000)}, 8, 6.0);
    ASSERT_EQ(sixty.size(), 8u);
    for (std::size_t i = 0; i < sixty.size(); ++i) {
        // The last window must end at 60 s, so it starts at 54 s, and the eight starts are spread
        // over 54 s in seven equal steps of about 7.71 s. Neighbouring windows therefore do not
        // overlap.
        EXPECT_NEAR(sixty[i].offsetSeconds, static_cast<double>(i) * 54.0 / 7.0, 1e-9);
        EXPECT_EQ(sixty[i].durationSeconds, 6.0);
    }

    // 100 s and 20 s: seven windows and one, sorted by start on the system track.
    auto two = R::probeCandidates({interval(0, 100000), interval(200000, 220000)}, 8, 6.0);
    ASSERT_EQ(two.size(), 8u);
    // The longer interval gets the larger share of the eight windows, but the 20 s one is still
    // given one of its own.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(two[i].interval.epoch.startMs, 0);
    EXPECT_EQ(two[7].interval.epoch.startMs, 200000);
    EXPECT_NEAR(two[7].offsetSeconds, 14.0, 1e-9);  // a single window ends with its interval

    // A count of zero, a window length of 0.05 s and a length of NaN each give an empty list
    // rather than an error. The interval is the 60 s one that worked above, so these arguments
    // alone cause it.
    EXPECT_TRUE(R::probeCandidates({interval(0, 60000)}, 0, 6.0).empty());
    EXPECT_TRUE(R::probeCandidates({interval(0, 60000)}, 8, 0.05).empty());
    EXPECT_TRUE(R::probeCandidates({interval(0, 60000)}, 8, kNaN).empty());
}

TEST(AcousticEchoRendererSelection, FitWindowBesideTheProbe) {
    // The fit window touches the probe but does not overlap it, so the probe stays unseen by the
    // fit and can test it. It is at most 38 s long: a probe at 0 to 6 s gives 6 to 44 s, and one
    // at 54 to 60 s gives 16 to 54 s. In the last case each side has 3 s, which is too little.
    const struct {
        const char* name;
        AcousticEchoCancellationCandidate probe;
        std::optional<std::pair<double, double>> fit;  // offset, length
    } cases[] = {
        {"short interval: the 4.9 s before the end window",
         {interval(0, 5000), 4.9, 0.1},
         std::pair{0.0, 4.9}},
        {"probe at the start: the stretch after it",
         {interval(0, 60000), 0.0, 6.0},
         std::pair{6.0, 38.0}},
        {"probe at the end: the 38 s before it",
         {interval(0, 60000), 54.0, 6.0},
         std::pair{16.0, 38.0}},
        {"probe in the middle of a short interval: no room either side",
         {interval(0, 12000), 3.0, 6.0},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fit = R::fullFitCandidate(c.probe);
        // Fatal, because the checks below dereference the expected value whenever the result has
        // one.
        ASSERT_EQ(fit.has_value(), c.fit.has_value());
        if (!fit) continue;
        EXPECT_NEAR(fit->offsetSeconds, c.fit->first, 1e-9);
        EXPECT_NEAR(fit->durationSeconds, c.fit->second, 1e-9);
        EXPECT_EQ(fit->interval, c.probe.interval);
    }
    // Seconds become whole 16 kHz frames, so windows that differ by floating-point noise compare
    // equal. Here 2.00003 × 16000 = 32000.48 becomes 32000.
    EXPECT_EQ(R::fitWindowIdentity(1.5, 2.00003),
              (std::pair<std::int64_t, std::int64_t>{24000, 32000}));
    // Negative and NaN inputs become 0, since converting a NaN to an integer is undefined in C++.
    EXPECT_EQ(R::fitWindowIdentity(-1, kNaN), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST(AcousticEchoRendererSelection, AnalysisIntervalsAreTheEpochsWhereBothTracksExist) {
    // System from 1 s for 30 s, microphone from 0 s for 20 s: the common span is 1 s to 20 s.
    const auto intervals = R::analysisIntervals(
        {{0, 5000}, {8000, 9000}, {19500, 40000}, {25000, 26000}}, 1.0, 30.0, 0.0, 20.0);
    // Of the four epochs the last, 25 to 26 s, lies after the microphone's end and is dropped. The
    // second is inside the common span and stays whole.
    ASSERT_EQ(intervals.size(), 3u);
    EXPECT_EQ(intervals[0].epoch, (EchoCancellationEpoch{1000, 5000}));
    // Each track's offset is the epoch's start less that track's own start. At 1 s the system
    // track is just beginning, while the microphone is already 1 s in.
    EXPECT_DOUBLE_EQ(intervals[0].systemOffsetSeconds, 0.0);
    EXPECT_DOUBLE_EQ(intervals[0].microphoneOffsetSeconds, 1.0);
    EXPECT_DOUBLE_EQ(intervals[0].durationSeconds, 4.0);
    // Asked for up to 40 s, cut at 20 s where the microphone ends, although the system track goes
    // on to 31 s.
    EXPECT_EQ(intervals[2].epoch, (EchoCancellationEpoch{19500, 20000}));
    // A track start that is NaN, or negative as in the next check, makes the whole call give
    // nothing, even though the epoch itself is valid.
    EXPECT_TRUE(R::analysisIntervals({{0, 5000}}, kNaN, 30.0, 0.0, 20.0).empty());
    EXPECT_TRUE(R::analysisIntervals({{0, 5000}}, 0.0, 30.0, -1.0, 20.0).empty());
}

// ----- Decoding, sample buffers and raw files -----

TEST(AcousticEchoRendererDecoding, RangesOfARealRecording) {
    TempDir dir;
    const auto path = toneRecording(dir.path(), 2.0);
    auto asset = media::openAudioAsset(path.string());
    auto tracks = asset->loadAudioTracks();
    ASSERT_TRUE(tracks && tracks->size() == 2);
    const auto& system = (*tracks)[0];
    const AcousticEchoCancellationTask task;
    // Takes a start and a length, not a start and an end. The 16 kHz timescale makes whole output
    // frames exact.
    auto range = [](double start, double seconds) {
        return media::MediaTimeRange{media::MediaTime::fromSeconds(start, 16000),
                                     media::MediaTime::fromSeconds(seconds, 16000)};
    };

    // The 48 kHz stereo tone comes back at 16 kHz mono: its level and its pitch.
    auto second = R::decodeRange(asset, system, range(0.5, 1.0), 1 << 30, std::nullopt, task);
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->size(), 16000u);
    double energy = 0;
    int crossings = 0;
    for (std::size_t i = 0; i < second->size(); ++i) {
        energy += (*second)[i] * (*second)[i];
        // Counts sign changes between neighbours. A sine changes sign twice a cycle, so 440 Hz
        // over one second should give 880, whatever the phase the range starts at.
        if (i > 0 && ((*second)[i - 1] < 0) != ((*second)[i] < 0)) ++crossings;
    }
    // A sine's RMS level is its amplitude over √2, here about 0.177. A downmix that added the two
    // channels instead of averaging them would double it.
    EXPECT_NEAR(std::sqrt(energy / 16000), 0.25 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(crossings, 880, 4);

    // A range past the end of the audio is padded with zeros; one wholly past it is empty.
    auto tail = R::decodeRange(asset, system, range(1.5, 1.0), 1 << 30, std::nullopt, task);
    ASSERT_TRUE(tail.has_value());
    ASSERT_EQ(tail->size(), 16000u);
    // The range starts at 1.5 s and the audio ends at 2 s, so about the first 8000 frames are
    // real. Frame 4000 lies well inside them, and frames 12000 and 15999 in the padding, clear of
    // any codec tail.
    EXPECT_NE((*tail)[4000], 0.0f);
    EXPECT_EQ((*tail)[12000], 0.0f);
    EXPECT_EQ((*tail)[15999], 0.0f);
    auto outside = R::decodeRange(asset, system, range(5.0, 1.0), 1 << 30, std::nullopt, task);
    ASSERT_TRUE(outside.has_value());
    // Empty, not a second of zeros. Callers can thus tell a range without any audio from one that
    // is merely cut short.
    EXPECT_TRUE(outside->empty());

    // The budget is the smaller of the maximum and the range.
    auto capped = R::decodeRange(asset, (*tracks)[1], range(0.0, 1.0), 100, std::nullopt, task);
    ASSERT_TRUE(capped.has_value());
    // The range holds 16000 frames, so here the maximum is the smaller one.
    EXPECT_EQ(capped->size(), 100u);

    // These requests are refused as errors, unlike the range past the end above, which is valid
    // and just finds no audio.
    const struct {
        const char* name;
        media::MediaTimeRange range;
        std::int64_t maximum;
    } refused[] = {
        {"no frames allowed", range(0, 1), 0},
        {"a negative maximum", range(0, 1), -3},
        {"an empty range", range(0, 0), 100},
        {"an invalid range", media::MediaTimeRange::invalid(), 100},
    };
    for (const auto& c : refused) {
        auto r = R::decodeRange(asset, system, c.range, c.maximum, std::nullopt, task);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(isRendererError(r.error(), RendererError::sampleBufferFailed)) << c.name;
    }
}

TEST(AcousticEchoRendererDecoding, RangesMatchTheWholeDecode) {
    // A range well into the track, starting between two output frames of the 48 kHz track: the
    // samples are those of the whole track's decode, unmoved. The noise is encoded without noise
    // substitution, whose decoded noise depends on every packet before it: a decode that starts
    // mid-track gives other noise in those bands.
    TempDir dir;
    const auto path = dir.path() / "speech.m4a";
    // Noise within ±0.3. Unlike a tone it does not repeat, so a decode that is off by even one
    // frame differs clearly from the whole one.
    const std::string noise = "0.6*(random(0)-0.5)";
    // Needs ffmpeg on the search path. The first stream is 48 kHz stereo, the bar in the
    // expression separating its two channels, and the second is 16 kHz mono, the same track order
    // as in the recordings. The output path is wrapped in single quotes for the shell.
    const std::string cmd = "ffmpeg -v error -f lavfi -i 'aevalsrc=" + noise + "|" + noise +
                            ":s=48000:d=6' -f lavfi -i 'aevalsrc=" + noise +
                            ":s=16000:d=6' -map 0 -map 1 -c:a aac -aac_pns 0 -b:a:0 96k "
                            "-b:a:1 32k '" +
                            path.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto asset = media::openAudioAsset(path.string());
    auto tracks = asset->loadAudioTracks();
    ASSERT_TRUE(tracks && tracks->size() == 2);
    const AcousticEchoCancellationTask task;
    for (const auto& track : *tracks) {
        const auto whole = decodeAll(asset, track);
        ASSERT_EQ(whole.size(), 96000u);
        // Frame 70001 is frame 210003 of the 48 kHz track, which is no multiple of the 1024 frames
        // of an AAC packet. The decoder has to start in an earlier packet and discard the surplus
        // exactly.
        auto part = R::decodeRange(
            asset, track,
            {media::MediaTime::make(70001, 16000), media::MediaTime::make(8000, 16000)}, 8000,
            std::nullopt, task);
        ASSERT_TRUE(part.has_value());
        ASSERT_EQ(part->size(), 8000u);
        double worst = 0;
        for (std::size_t i = 0; i < part->size(); ++i) {
            // The index into the whole decode uses the range's start frame, so a shift in time
            // shows up as a large difference and not just as a small error in level.
            worst = std::max(worst, static_cast<double>(std::fabs((*part)[i] - whole[70001 + i])));
        }
        EXPECT_LT(worst, 1e-6) << track->trackID();
    }
}

TEST(AcousticEchoRendererDecoding, AKeptReaderGivesTheSamplesOfADecodePerRange) {
    // The recorder's own tracks (48 kHz stereo, resampled; 16 kHz mono), decoded range after
    // range through one kept reader per track, as the adaptive render reads its blocks: each
    // range bit for bit what a decode of that range alone gives.
    TempDir dir;
    // Deterministic noise of ±0.15 over a 330 Hz sine of 0.2. The peak stays at or below 0.35, so
    // nothing clips, and the fixed seed gives the same file in each run.
    auto noisy = [](std::int64_t frames, double rate) {
        std::vector<float> samples(static_cast<std::size_t>(frames));
        std::uint32_t state = 99;
        for (std::int64_t i = 0; i < frames; ++i) {
            // Unsigned arithmetic wraps modulo 2^32 by definition, which this generator relies on.
            // The shift below keeps the upper 24 bits, as the low bits of such a generator repeat
            // quickly.
            state = state * 1664525u + 1013904223u;
            samples[static_cast<std::size_t>(i)] =
                static_cast<float>((static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.3 +
                                   0.2 * std::sin(2 * M_PI * 330 * static_cast<double>(i) / rate));
        }
        return samples;
    };
    const auto path = dir.path() / "blocks.m4a";
    // Both tracks are 10 s long, 480000 frames at 48 kHz and 160000 at 16 kHz, so the output ends
    // at frame 160000 for either.
    ASSERT_TRUE(media::writeSamplesM4A(path.string(),
                                       {{media::systemTrackSettings(), noisy(480000, 48000)},
                                        {media::microphoneTrackSettings(), noisy(160000, 16000)}}));
    auto asset = media::openAudioAsset(path.string());
    auto tracks = asset->loadAudioTracks();
    ASSERT_TRUE(tracks && tracks->size() == 2);
    const AcousticEchoCancellationTask task;
    auto frames = [](std::int64_t start, std::int64_t count) {
        return media::MediaTimeRange{media::MediaTime::make(start, 16000),
                                     media::MediaTime::make(count, 16000)};
    };
    // The order is part of the test, since the kept reader carries its position from one range to
    // the next. It first moves forward without gaps, then skips a little, goes back to 40000, runs
    // past the end at 160000, and must still return to earlier audio after an empty result.
    const struct {
        const char* name;
        media::MediaTimeRange range;
    } ranges[] = {
        {"at zero", frames(0, 32000)},
        {"the next block", frames(32000, 32000)},
        {"the next, a drifting reference's length", frames(64000, 32003)},
        {"across packet boundaries", frames(96341, 10007)},
        {"a block already passed", frames(40000, 16000)},
        {"the end, past the audio", frames(150000, 32000)},
        {"wholly after the end", frames(170000, 1000)},
        {"again after the end", frames(120000, 16000)},
        {"again at zero", frames(0, 5000)},
    };
    for (const auto& track : *tracks) {
        // Made once per track, outside the loop over ranges; inside it, each range would get a new
        // reader and the reuse would go untested.
        R::TrackDecoder kept(asset, track);
        for (const auto& r : ranges) {
            SCOPED_TRACE(std::string(r.name) + ", track " + std::to_string(track->trackID()));
            // A maximum of 1048576 frames is larger than any of the ranges, so the cap does not
            // shorten a result.
            auto once = R::decodeRange(asset, track, r.range, 1 << 20, std::nullopt, task);
            auto reused = R::decodeRange(kept, r.range, 1 << 20, std::nullopt, task);
            ASSERT_TRUE(once && reused);
            // Compared without a tolerance. Resampling state left over from the preceding range
            // would show here as small differences in the first samples.
            EXPECT_EQ(*reused, *once);
        }
    }
    // The first block's samples from frame 0 on: the decode does not reach before the track.
    const auto whole = decodeAll(asset, (*tracks)[1]);
    auto first = R::decodeRange(asset, (*tracks)[1], frames(0, 3200), 3200, std::nullopt, task);
    // The length check protects the comparison below, which reads as many samples from the whole
    // decode as the first block holds.
    ASSERT_TRUE(first && whole.size() >= 3200u);
    EXPECT_TRUE(std::equal(first->begin(), first->end(), whole.begin()));
}

TEST(AcousticEchoRendererDecoding, ReaderFailuresAndTheDeadline) {
    // Builds an asset with one scripted track and returns both, so that the asset stays alive
    // while its track is used.
    auto fake = [](media::FakeTrackSpec track) {
        media::FakeAssetSpec spec;
        spec.tracks = std::vector<media::FakeTrackSpec>{std::move(track)};
        auto asset = media::makeFakeAsset(spec);
        return std::pair{asset, (*asset->loadAudioTracks())[0]};
    };
    // Asks for one second, but each call below allows 100 frames at most, so the failures come
    // from the reader, the buffers or the task and not from a refused range.
    const media::MediaTimeRange second{media::MediaTime::zero(), media::MediaTime::make(1, 1)};
    const AcousticEchoCancellationTask task;

    media::FakeTrackSpec refusing;
    refusing.refuseOutput = true;
    auto [a1, t1] = fake(refusing);
    auto r1 = R::decodeRange(a1, t1, second, 100, std::nullopt, task);
    ASSERT_FALSE(r1);
    EXPECT_TRUE(isRendererError(r1.error(), RendererError::cannotAddReaderOutput));

    // Buffers without sample data cannot be copied.
    media::FakeTrackSpec empty;
    empty.buffers = media::fakeDecodedBuffers(1600, 16000, 1);
    auto [a2, t2] = fake(empty);
    auto r2 = R::decodeRange(a2, t2, second, 100, std::nullopt, task);
    ASSERT_FALSE(r2);
    EXPECT_TRUE(isRendererError(r2.error(), RendererError::sampleBufferFailed));

    // A passed deadline, and a cancelled task, end the decode before it reads.
    auto r3 = R::decodeRange(a2, t2, second, 100, task.nowMs() - 1, task);
    // The same track gave a sample buffer error just above. Getting the timed-out error now shows
    // that the deadline is checked before a buffer is touched.
    ASSERT_FALSE(r3);
    EXPECT_TRUE(isWorkerError(r3.error(), WorkerError::timedOut));
    std::stop_source stop;
    stop.request_stop();
    const AcousticEchoCancellationTask cancelled(stop.get_token());
    // The deadline is a minute away, so the stop request alone can end this decode. It is reported
    // as a cancellation, a different kind of error from a timeout.
    auto r4 = R::decodeRange(a2, t2, second, 100, cancelled.nowMs() + 60000, cancelled);
    ASSERT_FALSE(r4);
    EXPECT_TRUE(isCancellationError(r4.error()));
}

TEST(AcousticEchoRendererDecoding, SampleBuffers) {
    const auto& description = R::trackFormatDescription();
    // An empty block makes no buffer, so a caller must skip it rather than append a buffer of no
    // frames.
    EXPECT_FALSE(R::makeSampleBuffer({}, media::MediaTime::zero(), description));
    const std::vector<float> samples{0.5f, -0.25f, 1.0f};
    auto buffer = R::makeSampleBuffer(samples, media::MediaTime::make(48000, 16000), description);
    ASSERT_TRUE(buffer.has_value());
    EXPECT_EQ(buffer->frameCount, 3);
    // The time was given as 48000/16000 and is compared with 3/1: equal times in different
    // timescales count as equal.
    EXPECT_EQ(buffer->presentationTime, media::MediaTime::make(3, 1));
    ASSERT_EQ(buffer->buffers.size(), 1u);
    // Twelve bytes are three 4-byte floats. Comparing bytes shows that the samples are copied
    // without conversion.
    EXPECT_EQ(std::memcmp(buffer->buffers[0].data(), samples.data(), 12), 0);
    // The samples are uncompressed floats, so a description of AAC audio does not fit them and is
    // refused.
    EXPECT_FALSE(
        R::makeSampleBuffer(samples, media::MediaTime::zero(), media::fakeAACFormat(16000, 1)));
}

TEST(AcousticEchoRendererDecoding, RawScratchFilesAreOwnerOnlyLittleEndianFloats) {
    TempDir dir;
    const auto path = dir.path() / "mic-0.f32";
    {
        auto file = R::createSecureRawFile(path);
        ASSERT_TRUE(file.has_value());
        // Checked before the first sample is written, so that the recorded audio is not readable
        // by other users even for a moment.
        EXPECT_EQ(permissions(path), 0600u);
        const std::vector<float> first{1.0f, -2.0f};
        const std::vector<float> second{0.5f};
        ASSERT_TRUE(R::appendRawSamples(first, *file));
        // The second append must continue after the first and not overwrite it; the expected bytes
        // hold the three samples in that order.
        ASSERT_TRUE(R::appendRawSamples(second, *file));
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The length is given because the literal contains zero bytes. Without it the string would end
    // at the first one and be empty.
    const std::string expected("\x00\x00\x80\x3f\x00\x00\x00\xc0\x00\x00\x00\x3f", 12);
    EXPECT_EQ(bytes, expected);

    // A directory that does not exist is not created; the open fails and comes back as a writer
    // error.
    auto missing = R::createSecureRawFile(dir.path() / "no-such-dir" / "ref-0.f32");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(isRendererError(missing.error(), RendererError::writerFailed));
}

// ----- Linear rendering -----

TEST(AcousticEchoRendererLinear, TrackIsSilenceThenTheInvertedFilteredReference) {
    TempDir dir;
    const auto path = toneRecording(dir.path(), 40.0);
    auto asset = media::openAudioAsset(path.string());
    auto tracks = asset->loadAudioTracks();
    ASSERT_TRUE(tracks && tracks->size() == 2);
    const AcousticEchoCancellationTask task;
    const auto output = dir.path() / "rec.echo-cancel.caf";
    // Three unequal taps with mixed signs, so that reversed taps or a lost sign would change the
    // output.
    const std::vector<float> taps{0.5f, -0.25f, 0.125f};
    // 25 s in: silence blocks of 160000, 160000 and 80000 frames, then 12.5 s of epoch in
    // blocks of 160000 and 40000 frames.
    const auto rendered =
        R::renderInvertedReference(asset, (*tracks)[0], 0.0, {linearModel({25000, 37500}, taps)},
                                   output, task.nowMs() + 60000, task);
    ASSERT_TRUE(rendered.has_value()) << rendered.error().description;

    auto track = media::openAudioAsset(output.string());
    auto trackTracks = track->loadAudioTracks();
    ASSERT_TRUE(trackTracks && trackTracks->size() == 1);
    const auto formats = (*trackTracks)[0]->loadFormatDescriptions();
    ASSERT_TRUE(formats && formats->size() == 1 && (*formats)[0].audioStreamDescription);
    EXPECT_EQ((*formats)[0].audioStreamDescription->sampleRate, 16000);
    EXPECT_EQ((*formats)[0].audioStreamDescription->formatID, media::formats::kLinearPCM);
    const auto samples = decodeAll(track, (*trackTracks)[0]);
    // The track starts at time zero, not at the epoch: 25 s of silence and 12.5 s of epoch are
    // 400000 + 200000 frames.
    ASSERT_EQ(samples.size(), 600000u);
    // A stride of 997 keeps the check quick with about 400 samples, and being prime it does not
    // fall into step with the block lengths.
    for (std::size_t i = 0; i < 400000; i += 997) ASSERT_EQ(samples[i], 0.0f) << i;

    auto reference = R::decodeRange(
        asset, (*tracks)[0], {media::MediaTime::make(25, 1), media::MediaTime::make(200000, 16000)},
        200000, std::nullopt, task);
    ASSERT_TRUE(reference.has_value());
    // The filter remembers past samples. Here it takes all 200000 frames in one call, while the
    // render feeds it 160000 and then 40000, so the two agree only if the render carries the
    // filter's state across the block edge.
    StreamingEchoReferenceFilter filter(taps);
    const auto expected = filter.process(*reference);
    double worst = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The rendered track is the negative of the filtered reference, so the sum should be zero.
        // A missing inversion would give twice the signal instead.
        worst = std::max(worst, static_cast<double>(std::fabs(samples[400000 + i] + expected[i])));
    }
    EXPECT_LT(worst, 1e-6);
    // Two silent signals would also pass the comparison above. The taps sum to 0.375, so the 0.25
    // tone should come out at roughly 0.09; the 400 frames looked at span 11 of its cycles.
    float loudest = 0;
    for (std::size_t i = 400000; i < 400400; ++i)
        loudest = std::max(loudest, std::fabs(samples[i]));
    EXPECT_GT(loudest, 0.05f);
}

TEST(AcousticEchoRendererLinear, ClockDriftIsFollowedAcrossBlocksWithoutASeam) {
    // +100 ppm: the reference is read at 0.9999 frames per output frame. The second block starts
    // at source frame 160000 − 16; its samples continue the first block's exactly.
    TempDir dir;
    const auto path = toneRecording(dir.path(), 16.0);
    auto asset = media::openAudioAsset(path.string());
    auto tracks = asset->loadAudioTracks();
    ASSERT_TRUE(tracks && tracks->size() == 2);
    const AcousticEchoCancellationTask task;
    auto model = linearModel({1000, 13500}, {0.75f, -0.25f});
    // The route goes on to 15 s, past the epoch's end at 13.5 s, so the end of the route does not
    // limit how much reference can be read.
    model.routeEpoch = {1000, 15000};
    // In order: an origin at 1 s where the epoch begins, no lag, and a drift of +100 ppm.
    model.clockAlignment = AcousticEchoClockModel{1.0, 0.0, 100.0, 0, 4};
    const auto output = dir.path() / "drift.caf";
    ASSERT_TRUE(R::renderInvertedReference(asset, (*tracks)[0], 0.0, {model}, output,
                                           task.nowMs() + 60000, task));
    auto track = media::openAudioAsset(output.string());
    auto trackTracks = track->loadAudioTracks();
    ASSERT_TRUE(trackTracks && trackTracks->size() == 1);
    const auto samples = decodeAll(track, (*trackTracks)[0]);
    // One second of silence, then 12.5 s of epoch. Drift changes where the reference is read, not
    // how many frames are written.
    ASSERT_EQ(samples.size(), 16000u + 200000u);

    // The last output frame, 199999, reads source position 199999 × 0.9999 ≈ 199979, so 199982
    // source frames cover the whole epoch.
    auto reference = R::decodeRange(
        asset, (*tracks)[0], {media::MediaTime::make(1, 1), media::MediaTime::make(199982, 16000)},
        199982, std::nullopt, task);
    ASSERT_TRUE(reference.has_value());
    ASSERT_TRUE(
        AcousticEchoClockAlignment::resampleReferenceInPlace(*reference, 200000, 0.9999, 0));
    StreamingEchoReferenceFilter filter(model.estimate.coefficients);
    const auto expected = filter.process(*reference);
    double worst = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs(samples[16000 + i] + expected[i])));
    }
    // Looser than the test without drift. The render works out its read positions block by block
    // and this comparison in one run, so rounding in the interpolation may differ slightly.
    EXPECT_LT(worst, 1e-5);
}

TEST(AcousticEchoRendererLinear, EmptyModelListGivesAnEmptyTrack) {
    TempDir dir;
    const auto path = toneRecording(dir.path(), 1.0);
    auto asset = media::openAudioAsset(path.string());
    auto tracks = asset->loadAudioTracks();
    ASSERT_TRUE(tracks);
    const AcousticEchoCancellationTask task;
    const auto output = dir.path() / "empty.caf";
    ASSERT_TRUE(R::renderInvertedReference(asset, (*tracks)[0], 0.0, {}, output,
                                           task.nowMs() + 60000, task));
    ASSERT_TRUE(fs::exists(output));
    auto track = media::openAudioAsset(output.string());
    auto trackTracks = track->loadAudioTracks();
    ASSERT_TRUE(trackTracks && trackTracks->size() == 1);
    // The file is a valid one with a single track and no samples, so a reader can open it like any
    // other result.
    EXPECT_TRUE(decodeAll(track, (*trackTracks)[0]).empty());
}

TEST(AcousticEchoRendererLinear, EpochGeometryChecks) {
    TempDir dir;
    const auto path = toneRecording(dir.path(), 4.0);
    auto asset = media::openAudioAsset(path.string());
    auto tracks = asset->loadAudioTracks();
    ASSERT_TRUE(tracks);
    const AcousticEchoCancellationTask task;
    // The epoch begins at 1000 ms but its route only at 1500, so its first half second has no
    // reference within the route.
    auto inside = linearModel({1000, 2000});
    inside.routeEpoch = {1500, 3000};
    const struct {
        const char* name;
        AcousticEchoCancellationEpochModel model;
        double systemStart;
    } cases[] = {
        {"epoch starts before its route epoch", inside, 0.0},
        {"epoch starts before the system track", linearModel({1000, 2000}), 1.5},
        {"route epoch ends before any reference", linearModel({1000, 2000}), 0.9999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto output = dir.path() / "geometry.caf";
        // Clears what an earlier case may have left, so each render starts without a file at its
        // output path.
        fs::remove(output);
        auto model = c.model;
        // Selects the third case by the start of its name, so renaming that case would silently
        // drop this step. The route now ends where it begins, at 1000 ms, and the system track
        // starts just before it at 0.9999 s; the check on the track's start passes and the empty
        // route is what remains.
        if (std::string(c.name).starts_with("route")) model.routeEpoch.endMs = 1000;
        const auto r = R::renderInvertedReference(asset, (*tracks)[0], c.systemStart, {model},
                                                  output, task.nowMs() + 60000, task);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(isRendererError(r.error(), RendererError::sampleBufferFailed))
            << r.error().domain << " " << r.error().code;
    }
}

// ----- The render entry -----

class AcousticEchoRendererEntry : public ::testing::Test {
protected:
    // Collects the log lines in order. The entry reports why it declined only through these, so
    // most tests below compare them word for word.
    std::vector<std::string> lines_;
    R::Logger logger_ = [this](const std::string& line) { lines_.push_back(line); };
    TempDir dir_;
    // Members are initialised in the order they are declared, so this has to stay below the
    // directory it takes its path from.
    fs::path cancellation_ = dir_.path() / "rec.echo-cancel.caf";

    // Runs the full entry on a recorded file, taking track 0 as system audio and track 1 as the
    // microphone, both starting at time zero. A test sets the renderer's hooks before passing it
    // in.
    std::optional<AcousticEchoCancellationRenderResult> renderFile(
        const fs::path& recording, std::vector<EchoCancellationEpoch> epochs, R& renderer,
        std::stop_token stop = {}) {
        auto asset = media::openAudioAsset(recording.string());
        auto tracks = asset->loadAudioTracks();
        EXPECT_TRUE(tracks && tracks->size() == 2);
        return renderer.render(asset, (*tracks)[0], (*tracks)[1], 0.0, 0.0, epochs, cancellation_,
                               logger_, stop);
    }
};

TEST_F(AcousticEchoRendererEntry, EpochsFailingValidationAreNotRead) {
    std::vector<EchoCancellationEpoch> many;
    // Each epoch is 5 ms long with a 5 ms gap to the next, in order and without overlap, so the
    // number of them is the only thing to object to.
    for (std::int64_t i = 0; i < 257; ++i) many.push_back({i * 10, i * 10 + 5});
    const struct {
        const char* name;
        std::vector<EchoCancellationEpoch> epochs;
        const char* attempt;
    } cases[] = {
        {"257 epochs", many, "echo-cancel: attempt eligibleEpochs=257"},
        {"overlapping epochs", {{0, 5000}, {4000, 9000}}, "echo-cancel: attempt eligibleEpochs=2"},
        {"an empty epoch", {{3000, 3000}}, "echo-cancel: attempt eligibleEpochs=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        // A reader would fail: the render must stop before reading anything.
        media::FakeTrackSpec track;
        // If the render did start a reader, it would fail and log a render failure instead of the
        // reason expected below.
        track.failStart = true;
        track.timeRange =
            media::MediaTimeRange{media::MediaTime::zero(), media::MediaTime::make(60, 1)};
        media::FakeAssetSpec spec;
        spec.tracks = std::vector<media::FakeTrackSpec>{track, track};
        auto asset = media::makeFakeAsset(spec);
        auto tracks = asset->loadAudioTracks();
        R renderer;
        const auto result = renderer.render(asset, (*tracks)[0], (*tracks)[1], 0, 0, c.epochs,
                                            cancellation_, logger_, {});
        EXPECT_FALSE(result.has_value());
        // The attempt line comes first and counts the epochs as they were handed in, before
        // validation. All three kinds of invalid list give the same reason.
        EXPECT_EQ(lines_, (std::vector<std::string>{
                              c.attempt, "echo-cancel: skipped reason=no-eligible-window"}));
    }
}

TEST_F(AcousticEchoRendererEntry, ScratchSpaceRefusals) {
    const auto recording = toneRecording(dir_.path(), 12.0);
    // Computed with the renderer's own helper, so the limit follows the formula if it changes. For
    // 12 s and a small file it is 3072000 + 2 × 67108864 = 137289728 bytes.
    const auto required =
        *R::requiredScratchBytes(12.0, static_cast<std::int64_t>(fs::file_size(recording)));
    // With those numbers the second case logs 130 MiB for both values: the division drops the
    // remainder, and one byte makes no difference to it. Equal figures in this line are therefore
    // no contradiction.
    const struct {
        const char* name;
        std::optional<std::int64_t> available;
        std::string line;
    } cases[] = {
        {"capacity unknown", std::nullopt, "echo-cancel: skipped reason=scratch-capacity-unknown"},
        {"one byte short", required - 1,
         "echo-cancel: skipped reason=insufficient-disk requiredMiB=" +
             std::to_string(required / 1048576) +
             " availableMiB=" + std::to_string((required - 1) / 1048576)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        R renderer;
        // Records which directory the renderer asks about. It has to be the one that will hold the
        // output, as another volume may have a different amount of free space.
        std::optional<fs::path> asked;
        renderer.availableCapacity = [&](const fs::path& directory) {
            asked = directory;
            return c.available;
        };
        EXPECT_FALSE(renderFile(recording, {{1000, 11000}}, renderer).has_value());
        EXPECT_EQ(asked, dir_.path());
        EXPECT_EQ(lines_,
                  (std::vector<std::string>{"echo-cancel: attempt eligibleEpochs=1", c.line}));
    }

    // A system track whose range cannot be loaded, and one whose duration gives no size.
    const struct {
        const char* name;
        std::expected<media::MediaTimeRange, platform::PlatformError> range;
        const char* line;
    } tracks[] = {
        {"range unreadable", std::unexpected(platform::PlatformError("test", 1, "no range")),
         "echo-cancel: skipped reason=scratch-capacity-unknown"},
        {"zero duration", media::MediaTimeRange::zero(),
         "echo-cancel: skipped reason=scratch-capacity-invalid"},
    };
    for (const auto& c : tracks) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        media::FakeTrackSpec track;
        track.timeRange = c.range;
        media::FakeAssetSpec spec;
        spec.tracks = std::vector<media::FakeTrackSpec>{track, track};
        auto asset = media::makeFakeAsset(spec);
        auto fakeTracks = asset->loadAudioTracks();
        R renderer;
        // Plenty of space, so the refusal must come from the track's range. An unreadable range is
        // reported as unknown and a zero duration, for which no size exists, as invalid.
        renderer.availableCapacity = [](const fs::path&) { return std::int64_t{1} << 50; };
        EXPECT_FALSE(renderer.render(asset, (*fakeTracks)[0], (*fakeTracks)[1], 0, 0,
                                     {{1000, 5000}}, cancellation_, logger_, {}));
        EXPECT_EQ(lines_,
                  (std::vector<std::string>{"echo-cancel: attempt eligibleEpochs=1", c.line}));
    }
}

// Bucket tokens of the selection line.
const std::regex kSelectionLine(
    "echo-cancel: selection eligibleEpochs=(\\d+) probes=(\\d+) fits=(\\d+) "
    "selectorMsBucket=(lt10|lt50|lt250|lt1000|lt5000|gte5000) "
    "modelMsBucket=(lt10|lt50|lt250|lt1000|lt5000|gte5000) "
    "validationMsBucket=(lt10|lt50|lt250|lt1000|lt5000|gte5000)");

TEST_F(AcousticEchoRendererEntry, SelectionWithoutModelsReportsItsBestReason) {
    // An empty probe count marks the case in which selection does not run at all. The second epoch
    // is 3.1 s long, the length the probe layout above gives no windows for, so selection runs
    // there with 0 probes.
    const struct {
        const char* name;
        float systemAmplitude;
        std::vector<EchoCancellationEpoch> epochs;
        std::string probes;
        const char* reason;
    } cases[] = {
        {"a silent reference", 0.0f, {{1000, 11000}}, "8", "reference-below-power"},
        {"an epoch too short to probe", 0.25f, {{1000, 4100}}, "0", "no-eligible-window"},
        {"an epoch past both tracks", 0.25f, {{20000, 30000}}, "", "no-eligible-window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        // A directory for each case, because the recording's name is fixed and its level differs
        // between cases.
        TempDir dir;
        const auto recording = toneRecording(dir.path(), 12.0, c.systemAmplitude);
        R renderer;
        EXPECT_FALSE(renderFile(recording, c.epochs, renderer).has_value());
        ASSERT_FALSE(lines_.empty());
        EXPECT_EQ(lines_.front(), "echo-cancel: attempt eligibleEpochs=1");
        EXPECT_EQ(lines_.back(), std::string("echo-cancel: skipped reason=") + c.reason);
        if (c.probes.empty()) {
            // No epoch overlaps both tracks: no selection ran.
            EXPECT_EQ(lines_.size(), 2u);
        } else {
            // The attempt, the selection summary and the final reason. The summary is logged
            // although selection found nothing.
            ASSERT_EQ(lines_.size(), 3u);
            std::smatch m;
            // Durations vary from run to run, so the line is matched by pattern and just the three
            // counts are compared.
            ASSERT_TRUE(std::regex_match(lines_[1], m, kSelectionLine)) << lines_[1];
            EXPECT_EQ(m[1], "1");
            EXPECT_EQ(m[2], c.probes);
            // A silent reference is refused at the probe stage, so no fit is spent on its eight
            // windows.
            EXPECT_EQ(m[3], "0");
        }
        EXPECT_FALSE(fs::exists(cancellation_));
    }
}

TEST_F(AcousticEchoRendererEntry, ModelsThatCannotBeRenderedTogether) {
    const auto recording = toneRecording(dir_.path(), 12.0);
    auto asset = media::openAudioAsset(recording.string());
    auto tracks = asset->loadAudioTracks();
    ASSERT_TRUE(tracks);
    const AcousticEchoCancellationTask task;
    // The last field tells whether an existing output file is gone afterwards. Overlapping epochs
    // are refused before the file is touched, so the old one stays; the mixed set removes it.
    const struct {
        const char* name;
        std::vector<AcousticEchoCancellationEpochModel> models;
        const char* line;
        bool fileRemoved;
    } cases[] = {
        {"overlapping epochs",
         {linearModel({5000, 9000}), linearModel({1000, 6000})},
         "echo-cancel: skipped reason=held-out-validation-failed",
         false},
        {"linear and adaptive",
         {linearModel({1000, 4000}), adaptiveModel({5000, 9000})},
         "echo-cancel: skipped reason=mixed-backend-unsupported backend=mixed-unsupported",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        // The temporary stream writes and closes within this statement, so the file is complete
        // before the render starts.
        std::ofstream(cancellation_) << "stale";
        R renderer;
        EXPECT_FALSE(renderer.renderModels(asset, (*tracks)[0], (*tracks)[1], 0, 0, c.models,
                                           cancellation_, logger_, task.nowMs() + 45000, task));
        // A single line, as the attempt line belongs to the outer entry and not to this inner
        // step.
        EXPECT_EQ(lines_, std::vector<std::string>{c.line});
        EXPECT_EQ(fs::exists(cancellation_), !c.fileRemoved);
        fs::remove(cancellation_);
    }
}

TEST_F(AcousticEchoRendererEntry, FailuresRemoveThePartialFileAndLogTheError) {
    const auto recording = toneRecording(dir_.path(), 12.0);
    auto asset = media::openAudioAsset(recording.string());
    auto tracks = asset->loadAudioTracks();
    ASSERT_TRUE(tracks);

    // A cancelled task fails at the first check.
    std::ofstream(cancellation_) << "partial";
    std::stop_source stop;
    stop.request_stop();
    R renderer;
    // The stop was requested before the call. The attempt line still appears, and the failure is
    // then logged with the error's domain and code, the form shared by all the failures in this
    // test.
    EXPECT_FALSE(renderFile(recording, {{1000, 11000}}, renderer, stop.get_token()));
    EXPECT_EQ(lines_,
              (std::vector<std::string>{"echo-cancel: attempt eligibleEpochs=1",
                                        "echo-cancel: skipped reason=render-failed "
                                        "domain=ZelvarAudioSupport.CancellationError code=1"}));
    EXPECT_FALSE(fs::exists(cancellation_));

    // A render past its deadline: the linear backend's first decode gives up.
    lines_.clear();
    const AcousticEchoCancellationTask task;
    // The deadline passed 1 ms ago while the model itself is valid, so the failure comes from the
    // time check and not from the model.
    EXPECT_FALSE(renderer.renderModels(asset, (*tracks)[0], (*tracks)[1], 0, 0,
                                       {linearModel({1000, 4000})}, cancellation_, logger_,
                                       task.nowMs() - 1, task));
    EXPECT_EQ(lines_, (std::vector<std::string>{"echo-cancel: skipped reason=render-failed "
                                                "domain=ZelvarAudioSupport.WorkerError code=2"}));
    // The first failure already removed the file that was put there, so this shows that the linear
    // backend leaves no unfinished one of its own.
    EXPECT_FALSE(fs::exists(cancellation_));

    // The adaptive backend refuses a model without a clock model before making anything.
    lines_.clear();
    auto noClock = adaptiveModel({1000, 9000});
    // The adaptive backend needs the clock model to place the reference in time, and without one
    // there is no default it could use.
    noClock.clockAlignment.reset();
    EXPECT_FALSE(renderer.renderModels(asset, (*tracks)[0], (*tracks)[1], 0, 0, {noClock},
                                       cancellation_, logger_, task.nowMs() + 45000, task));
    EXPECT_EQ(lines_, (std::vector<std::string>{"echo-cancel: skipped reason=render-failed "
                                                "domain=ZelvarAudioSupport.RendererError code=5"}));
    // The output's directory is searched for a leftover work directory, which shows that the
    // refusal came before any scratch files were made, or that they were removed.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".aec-work-"));
    }
}

TEST_F(AcousticEchoRendererEntry, TheDeadlineIs45SecondsAfterTheAttemptOnTheRenderersClock) {
    // Two 12 s tracks of a tone (the microphone a quieter copy); the renderer's clock jumps
    // forward when the first sample buffer is decoded. A jump to 45 s fails the render through
    // the timed-out error and removes the partial file; after a jump 1 ms short of it the render
    // goes on and writes its track.
    auto fakeTrack = [](std::int32_t id, float amplitude, std::function<void()> onBuffer) {
        media::FakeTrackSpec track;
        track.trackID = id;
        track.timeRange = {media::MediaTime::zero(), media::MediaTime::make(12 * 16000, 16000)};
        track.formatDescriptions = std::vector{media::fakeAACFormat(16000, 1)};
        // 120 buffers of 1600 frames make up the 12 s. Delivery in pieces lets the clock jump
        // while a decode is under way.
        for (std::int64_t start = 0; start < 12 * 16000; start += 1600) {
            auto buffer = media::SampleBuffer::makeFloat32(media::MediaTime::make(start, 16000),
                                                           1600, 16000, 1);
            for (std::int64_t k = 0; k < 1600; ++k) {
                // The phase comes from the absolute frame, so the tone runs on across buffer edges
                // without a click. At 0.3 radians a frame it is about 764 Hz.
                buffer.floatChannel(0)[k] =
                    amplitude * static_cast<float>(std::sin(0.3 * static_cast<double>(start + k)));
            }
            track.buffers.push_back(std::move(buffer));
        }
        track.onBuffer = [onBuffer](std::size_t) { onBuffer(); };
        return track;
    };
    const std::string timedOut =
        "echo-cancel: skipped reason=render-failed domain=ZelvarAudioSupport.WorkerError code=2";
    const struct {
        std::int64_t jumpMs;
        bool timesOut;
    } cases[] = {{44999, false}, {45000, true}, {600000, true}};
    // The deadline itself counts as passed: a jump of 44999 ms goes on, and one of exactly 45000
    // ms fails. The clock moves only by the jump, so the limit is tested to the millisecond.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.jumpMs) + " ms");
        lines_.clear();
        std::ofstream(cancellation_) << "partial";
        platform::ManualClock clock;
        bool jumped = false;
        const auto jump = [&] {
            // One flag serves the hooks of both tracks, so the clock leaps once, at whichever
            // buffer comes first. Without it each buffer would add another jump and the 44999 ms
            // case would time out as well.
            if (!std::exchange(jumped, true)) clock.advance(std::chrono::milliseconds(c.jumpMs));
        };
        media::FakeAssetSpec spec;
        // The microphone is the same waveform at a third of the level, an echo that one gain
        // describes, so the linear model can fit it.
        spec.tracks = std::vector{fakeTrack(1, 0.3f, jump), fakeTrack(2, 0.1f, jump)};
        spec.duration = media::MediaTime::make(12 * 16000, 16000);
        auto asset = media::makeFakeAsset(spec);
        auto tracks = *asset->loadAudioTracks();
        R renderer;
        renderer.clock = &clock;
        renderer.availableCapacity = [](const fs::path&) { return std::int64_t{1} << 40; };
        // No program is at this path, so a result in the 44999 ms case has to come about without a
        // worker process.
        renderer.workerExecutable = "/nonexistent/worker";
        const auto result = renderer.render(asset, tracks[0], tracks[1], 0.0, 0.0, {{1000, 11000}},
                                            cancellation_, logger_, {});
        // If no buffer were decoded the clock would not move, and the case that expects success
        // would pass without testing the deadline.
        ASSERT_TRUE(jumped);
        ASSERT_FALSE(lines_.empty());
        EXPECT_EQ(lines_.front(), "echo-cancel: attempt eligibleEpochs=1");
        if (c.timesOut) {
            EXPECT_FALSE(result.has_value());
            EXPECT_EQ(lines_.back(), timedOut);
            EXPECT_FALSE(fs::exists(cancellation_));
        } else {
            // The tone gives a linear echo path: the render goes on to its track.
            EXPECT_TRUE(result.has_value()) << ::testing::PrintToString(lines_);
            EXPECT_EQ(std::ranges::find(lines_, timedOut), lines_.end());
        }
    }
}

TEST_F(AcousticEchoRendererEntry, LinearModelsRenderAndReportTheirTiming) {
    const auto recording = toneRecording(dir_.path(), 12.0);
    auto asset = media::openAudioAsset(recording.string());
    auto tracks = asset->loadAudioTracks();
    ASSERT_TRUE(tracks);
    const AcousticEchoCancellationTask task;
    R renderer;
    // Given with the later epoch first. The track has to be written in order of time, so the order
    // of this list must not matter to the render.
    const std::vector models{linearModel({6000, 9000}), linearModel({1000, 4000})};
    const auto result = renderer.renderModels(asset, (*tracks)[0], (*tracks)[1], 0, 0, models,
                                              cancellation_, logger_, task.nowMs() + 45000, task);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->cancellationURL, cancellation_);
    // The result keeps the models in the order they were handed in, even though the track is
    // written from the earliest epoch on.
    EXPECT_EQ(result->models, models);
    // Calling this step directly gives neither an attempt nor a selection line, so timing is all
    // that is logged on success.
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines_[0],
        std::regex("echo-cancel: timing renderMsBucket=(lt10|lt50|lt250|lt1000|lt5000|gte5000)")))
        << lines_[0];
    auto track = media::openAudioAsset(cancellation_.string());
    auto trackTracks = track->loadAudioTracks();
    ASSERT_TRUE(trackTracks && trackTracks->size() == 1);
    // Ends where the last epoch ends.
    EXPECT_EQ(decodeAll(track, (*trackTracks)[0]).size(), 9u * 16000u);
}

}  // namespace
}  // namespace zelvar::audio
