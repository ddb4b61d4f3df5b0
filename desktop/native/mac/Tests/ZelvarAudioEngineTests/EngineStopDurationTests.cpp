// How long the tracks of a recording last when it stops at a known instant of virtual time: from
// the writer session's start, 200 ms before its reference time, to the stop boundary. The system
// track ends there, short only by the part of the last buffer's audio that the stop fill's
// anchor counts as already written (less than one AAC frame); the microphone, which is not
// filled at the stop, ends with its last delivered chunk. The status file's capture duration
// plus the lead is the same span, to the millisecond.
#include <gmock/gmock.h>

#include "EngineFixture.h"
#include "zelvar/platform/media/asset.h"
#include "zelvar/platform/media/asset_writer.h"

namespace zelvar::audio {
namespace {

using platform::media::AACInputSettings;
using platform::media::AssetWriter;
using platform::media::AssetWriterStatus;
using platform::media::MediaTime;
using testing::EngineTest;

// The real writer, whose start takes `startMs` of virtual time, as creating the file and opening
// the encoders takes real time.
class SlowStartingWriter final : public AssetWriter {
public:
    SlowStartingWriter(std::unique_ptr<AssetWriter> inner, platform::VirtualDispatcher& dispatcher,
                       std::chrono::milliseconds startMs)
        : inner_(std::move(inner)), dispatcher_(dispatcher), startMs_(startMs) {}
    bool canAddInput(const AACInputSettings& s) const override { return inner_->canAddInput(s); }
    platform::media::AssetWriterInput* addInput(const AACInputSettings& s) override {
        return inner_->addInput(s);
    }
    bool startWriting() override {
        dispatcher_.advanceClock(startMs_);
        return inner_->startWriting();
    }
    void startSession(const MediaTime& t) override { inner_->startSession(t); }
    void finishWriting() override { inner_->finishWriting(); }
    void cancelWriting() override { inner_->cancelWriting(); }
    AssetWriterStatus status() const override { return inner_->status(); }
    std::optional<platform::PlatformError> error() const override { return inner_->error(); }

private:
    std::unique_ptr<AssetWriter> inner_;
    platform::VirtualDispatcher& dispatcher_;
    std::chrono::milliseconds startMs_;
};

constexpr double kSystemAACFrameMs = 1024.0 / 48.0;
// The microphone's audio arrives in chunks of about 100 ms, gathered from 512-frame cycles at
// 48 kHz: at the stop, at most that much has not been delivered yet.
constexpr double kMicChunkMs = 100.0 + 512.0 / 48.0;

class EngineStopDurationTest : public EngineTest {
protected:
    // The system tap's private aggregate device, whose callbacks carry the system audio.
    std::string tapDevice() const {
        std::string uid;
        for (const auto& line : journal.lines())
            if (line["kind"] == "audio-aggregate-created") uid = line["uid"].get<std::string>();
        return uid;
    }
};

TEST_F(EngineStopDurationTest, TracksLastFromTheSessionStartToTheStopBoundary) {
    struct Case {
        const char* name;
        bool mic = false;
        int writerStartMs = 0;
        int stopAtMs = 2000;  // after the start
        // The tap's callbacks pause over [from, to) (ms after the start); `to` 0: never.
        int pauseFromMs = 0;
        int pauseToMs = 0;
        bool stopFill = false;  // the stop fill writes silence (pauses with an end: a gap fill)
    };
    const Case cases[] = {
        {"system only, stop on a buffer boundary", false, 0, 2000},
        {"system only, stop mid-buffer", false, 0, 2005},
        {"system only, the writer takes 80 ms to start", false, 80, 2013},
        {"stop right after a gap was filled", false, 0, 1805, 1500, 1800},
        {"stop filled with silence after the source went quiet", false, 0, 2000, 1700, 0, true},
        {"two tracks, stop mid-buffer", true, 0, 2005},
        {"two tracks, the writer takes 80 ms to start", true, 80, 2040},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeWorld();
        std::filesystem::remove(dir / "rec.m4a");
        driver = CaptureDriver::live(*world, dispatcher, lines.writer());
        const int writerStartMs = c.writerStartMs;
        make(options(c.mic, c.mic ? std::optional(selection()) : std::nullopt),
             [this, writerStartMs](const std::filesystem::path& path)
                 -> std::expected<std::unique_ptr<AssetWriter>, platform::PlatformError> {
                 auto inner = platform::media::makeAssetWriter(
                     path.string(), platform::media::AssetWriterLayout::classic,
                     platform::media::AssetWriterPacing::waitForRoom);
                 if (!inner) return std::unexpected(inner.error());
                 return std::make_unique<SlowStartingWriter>(
                     std::move(*inner), dispatcher, std::chrono::milliseconds(writerStartMs));
             });
        // The file stays as the writer left it: the mixdown reports that it had nothing to mix.
        std::optional<double> mixdownExpectedSeconds;
        Access::setMixdown(*recorder,
                           [&mixdownExpectedSeconds](const std::filesystem::path&, const auto&,
                                                     std::optional<double> seconds, auto&&...) {
                               mixdownExpectedSeconds = seconds;
                               AudioMixdownResult result;
                               result.trackCount = 1;
                               return result;
                           });
        const std::size_t linesBefore = lines.all().size();
        start();
        const std::int64_t startedAt = *Access::encoderAcceptedAtMs(*recorder);
        auto advanceTo = [&](int ms) {
            advanceMs(static_cast<int>(startedAt + ms - driver.monotonicNowMs()));
        };
        if (c.pauseFromMs > 0) {
            advanceTo(c.pauseFromMs);
            ASSERT_TRUE(world->setCallbacksStopped(tapDevice(), true));
            if (c.pauseToMs > 0) {
                advanceTo(c.pauseToMs);
                ASSERT_TRUE(world->setCallbacksStopped(tapDevice(), false));
            }
        }
        advanceTo(c.stopAtMs);
        await(recorder->stop());

        const auto s = status();
        ASSERT_EQ(s["state"], "finalized") << s.dump();
        const double reference = Access::sessionReferencePTS(*recorder)->seconds() * 1000.0;
        const double stopAt = s["captureStoppedMonotonicMs"].get<double>();
        const double expected = stopAt - reference + 200.0;
        // The capture duration starts where the file's timeline does, less the lead.
        EXPECT_EQ(s["captureDurationMs"].get<double>() + 200.0, expected);
        // The status's media timeline and the duration the mixdown is told to expect are that
        // span too.
        ASSERT_TRUE(s.contains("mediaTimelineDurationMs")) << s.dump();
        EXPECT_EQ(s["mediaTimelineDurationMs"].get<double>(), expected);
        ASSERT_TRUE(mixdownExpectedSeconds.has_value());
        EXPECT_NEAR(*mixdownExpectedSeconds * 1000.0, expected, 1e-6);

        auto asset = platform::media::openAudioAsset((dir / "rec.m4a").string());
        auto tracks = asset->loadAudioTracks();
        ASSERT_TRUE(tracks.has_value());
        ASSERT_EQ(tracks->size(), c.mic ? 2u : 1u);
        auto durationMs = [&](std::size_t index) {
            const auto range = (*tracks)[index]->loadTimeRange();
            EXPECT_TRUE(range.has_value());
            EXPECT_EQ(range->start, MediaTime::zero());
            return range->duration.seconds() * 1000.0;
        };
        const double system = durationMs(0);
        EXPECT_LE(system, expected + 1e-6);
        EXPECT_GT(system, expected - kSystemAACFrameMs);
        if (c.mic) {
            const double mic = durationMs(1);
            EXPECT_LE(mic, expected + 1e-6);
            EXPECT_GT(mic, expected - kMicChunkMs);
        }

        std::vector<std::string> gapLines;
        const auto all = lines.all();
        for (std::size_t i = linesBefore; i < all.size(); ++i)
            if (all[i].starts_with("system gap: inserted")) gapLines.push_back(all[i]);
        if (c.stopFill) {
            EXPECT_THAT(gapLines, ::testing::Contains(::testing::EndsWith("reason=stop")));
        }
        if (c.pauseToMs > 0) {
            EXPECT_THAT(gapLines, ::testing::Contains(::testing::EndsWith("reason=gap")));
        }
        recorder.reset();
        dispatcher.runUntilIdle();
    }
}

}  // namespace
}  // namespace zelvar::audio
