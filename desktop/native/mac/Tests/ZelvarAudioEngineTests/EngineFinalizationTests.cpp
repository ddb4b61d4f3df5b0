// Finalization on virtual time: the writer's status before and after its finish, the mixdown's
// result, the 480000 ms bound and the commit fence that keeps it from cutting the swap short,
// and the final status each of them leaves.
#include <gmock/gmock.h>

#include <stop_token>

#include "EngineFixture.h"

namespace zelvar::audio {
namespace {

using platform::media::AACInputSettings;
using platform::media::AssetWriterStatus;
using platform::media::MediaTime;
using platform::media::SampleBuffer;
using ::testing::Contains;
using testing::EngineTest;

// A writer whose status the test scripts: what it reports when the finalization begins, and
// what `finishWriting` leaves.
class ScriptedWriter final : public platform::media::AssetWriter {
public:
    // The defaults describe the ordinary success: still writing when the recording stops,
    // completed by the finish. A test that is not about the writer passes an empty script.
    struct Script {
        AssetWriterStatus atStop = AssetWriterStatus::writing;
        AssetWriterStatus afterFinish = AssetWriterStatus::completed;
        // The writer's error, by its description; none when null.
        const char* error = nullptr;
    };
    // Takes each sample without keeping it and is ready at all times, so no wait for the writer
    // enters the timing of these tests.
    struct Input final : platform::media::AssetWriterInput {
        AACInputSettings inputSettings;
        bool finished = false;
        const AACInputSettings& settings() const override { return inputSettings; }
        bool isReadyForMoreMediaData() const override { return true; }
        bool append(const SampleBuffer&) override { return true; }
        void markAsFinished() override { finished = true; }
    };

    explicit ScriptedWriter(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    bool canAddInput(const AACInputSettings&) const override { return true; }
    // The inputs are held by pointer, so an address handed out earlier stays valid when the vector
    // grows.
    platform::media::AssetWriterInput* addInput(const AACInputSettings& s) override {
        inputs_.push_back(std::make_unique<Input>());
        inputs_.back()->inputSettings = s;
        return inputs_.back().get();
    }
    // Succeeds whatever the script says, which lets the recording start normally even in a row
    // whose scripted status is unknown or failed.
    bool startWriting() override {
        status_ = AssetWriterStatus::writing;
        return true;
    }
    void startSession(const MediaTime&) override {}
    // Takes effect before returning and uses no virtual time. The call count also ends the hold
    // that status() keeps on the starting status.
    void finishWriting() override {
        ++finishCalls;
        status_ = script_->afterFinish;
    }
    void cancelWriting() override {
        ++cancelCalls;
        status_ = AssetWriterStatus::cancelled;
    }
    // In the "never started" row startWriting has set status_ to writing, yet an armed writer
    // reports unknown. After cancelWriting the sum of calls is 1 and the real status_, cancelled,
    // shows through.
    AssetWriterStatus status() const override {
        // Once armed, the script's starting status holds until the finalization acts on the
        // writer.
        return armed && finishCalls + cancelCalls == 0 ? script_->atStop : status_;
    }
    // Depends on the script alone and not on the status, so an error meant for the finish can
    // already be read while the writer is writing.
    std::optional<platform::PlatformError> error() const override {
        if (!script_->error) return std::nullopt;
        return platform::PlatformError("AVFoundationErrorDomain", -11800, script_->error);
    }

    // Set by makeScripted once the recording is running. Until then status() follows the calls
    // made on the writer.
    bool armed = false;
    int finishCalls = 0;
    int cancelCalls = 0;

private:
    std::shared_ptr<Script> script_;
    std::vector<std::unique_ptr<Input>> inputs_;
    AssetWriterStatus status_ = AssetWriterStatus::unknown;
};

class EngineFinalizationTest : public EngineTest {
protected:
    // Builds and starts a recording around a scripted writer. The factory passes ownership on and
    // keeps only a bare pointer for the test. Arming comes last: armed earlier, a script that
    // begins as failed or unknown would already show while the recording starts and proves its
    // system audio.
    void makeScripted(ScriptedWriter::Script script) {
        auto shared = std::make_shared<ScriptedWriter::Script>(std::move(script));
        make(options(), [this, shared](const std::filesystem::path&) {
            auto w = std::make_unique<ScriptedWriter>(shared);
            scripted = w.get();
            return std::expected<std::unique_ptr<platform::media::AssetWriter>,
                                 platform::PlatformError>(std::move(w));
        });
        start();
        Access::proveSystem(*recorder, driver.wallNowMs() / 1000.0);
        scripted->armed = true;
    }
    // A mixdown that reports `result` and counts its runs.
    void mixdownReturns(AudioMixdownResult result) {
        // The generic parameter list accepts whatever the engine passes. The result is held by
        // value, so the caller's temporary may be gone by the time the mixdown runs.
        Access::setMixdown(*recorder, [this, result](auto&&...) {
            ++mixdownRuns;
            return result;
        });
    }
    static AudioMixdownResult mixResult(bool didMix, std::int64_t tracks,
                                        std::optional<std::string> code) {
        AudioMixdownResult r;
        r.didMix = didMix;
        r.trackCount = tracks;
        r.failureCode = std::move(code);
        return r;
    }

    // Not owned, and replaced by each makeScripted. Tests read its counters after stop(), so the
    // recorder must still hold the writer then.
    ScriptedWriter* scripted = nullptr;
    // Keeps counting across recordings in one test, so a table of cases has to reset it for each
    // row.
    int mixdownRuns = 0;
};

TEST_F(EngineFinalizationTest, TheWritersStatusDecidesTheFinalization) {
    using S = AssetWriterStatus;
    // An empty line means that no finishWriting line may appear, and an empty failure means that
    // the recording ends finalized. writerFinished says whether a finish time is recorded, not
    // whether the writer succeeded: it is true for failed and cancelled writers too. mixes is true
    // only where the writer ends completed.
    struct Case {
        const char* name;
        ScriptedWriter::Script script;
        std::optional<std::string> line;
        std::optional<std::string> failure;
        bool writerFinished;
        bool mixes;
    };
    const char* diskFull = "disk full";
    // Where the writer is not writing at the stop, the finish is skipped, so afterFinish just
    // repeats atStop. Only the rows that start from writing let afterFinish decide the result.
    const Case cases[] = {
        {"never started",
         {S::unknown, S::unknown, nullptr},
         "finishWriting skipped: writer never started",
         "writer never started",
         false,
         false},
        {"already completed",
         {S::completed, S::completed, nullptr},
         "finishWriting skipped: writer already completed",
         std::nullopt,
         true,
         true},
        {"failed before, with an error",
         {S::failed, S::failed, diskFull},
         "finishWriting skipped: writer failed: disk full",
         "disk full",
         true,
         false},
        {"failed before, without an error",
         {S::failed, S::failed, nullptr},
         "finishWriting skipped: writer failed: unknown",
         "writer failed before finishWriting",
         true,
         false},
        {"cancelled before",
         {S::cancelled, S::cancelled, nullptr},
         "finishWriting skipped: writer cancelled",
         "writer cancelled",
         true,
         false},
        {"finished", {S::writing, S::completed, nullptr}, std::nullopt, std::nullopt, true, true},
        {"failed while finishing, without an error",
         {S::writing, S::failed, nullptr},
         "finishWriting failed: unknown",
         "writer failed during finishWriting",
         true,
         false},
        {"failed while finishing, with an error",
         {S::writing, S::failed, diskFull},
         "finishWriting failed: disk full",
         "disk full",
         true,
         false},
        {"cancelled while finishing",
         {S::writing, S::cancelled, nullptr},
         std::nullopt,
         "writer cancelled during finishWriting",
         true,
         false},
        {"still writing after finishing",
         {S::writing, S::writing, nullptr},
         std::nullopt,
         "writer remained nonterminal after finishWriting status=1",
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives through the whole table, so the count left by the previous row must be
        // cleared.
        mixdownRuns = 0;
        // The log also spans all rows. Remembering its length here keeps the finishWriting lines
        // of earlier rows out of this one.
        const auto before = lines.all().size();
        makeScripted(c.script);
        // Has to follow makeScripted, which makes the recorder that the mixdown is set on. The
        // mixdown is told to succeed, so a failure in the status can only stem from the writer.
        mixdownReturns(mixResult(true, 2, std::nullopt));
        await(recorder->stop());
        const auto all = lines.all();
        std::vector<std::string> finishLines;
        for (auto i = before; i < all.size(); ++i)
            if (all[i].starts_with("finishWriting")) finishLines.push_back(all[i]);
        // ElementsAre demands exactly one such line, so a second report of the same failure would
        // fail the row.
        if (c.line) {
            EXPECT_THAT(finishLines, ::testing::ElementsAre(*c.line));
        } else {
            // Two failing rows end here as well: a writer cancelled by its finish, and one still
            // writing after it. Their failure is checked in the status alone.
            EXPECT_TRUE(finishLines.empty());
        }
        // A source that the writer did not complete must not reach the mixdown, and a completed
        // one is mixed once, not repeatedly.
        EXPECT_EQ(mixdownRuns, c.mixes ? 1 : 0);
        auto s = status();
        if (c.failure) {
            EXPECT_EQ(s["errorMessage"], *c.failure);
            EXPECT_EQ(s["state"], "error");
            EXPECT_EQ(s["finalizationTiming"]["compositionOutcome"], "failed");
        } else {
            // On success the key is absent altogether, not present with an empty message.
            EXPECT_FALSE(s.contains("errorMessage"));
            EXPECT_EQ(s["state"], "finalized");
            EXPECT_EQ(s["finalizationTiming"]["compositionOutcome"], "completed");
        }
        EXPECT_EQ(s["finalizationTiming"]["writerFinishedAtMs"].is_null(), !c.writerFinished);
        // These two times are expected in every row, because a failed finalization also fences its
        // sources and comes to an end.
        EXPECT_FALSE(s["finalizationTiming"]["nativeFinalizedAtMs"].is_null());
        EXPECT_FALSE(s["finalizationTiming"]["sourcesFencedAtMs"].is_null());
        // A writer that never started is cancelled instead of finished.
        if (c.script.atStop == S::unknown) {
            EXPECT_EQ(scripted->cancelCalls, 1);
        }
        // One finish is all a writer gets, even when it leaves the status at failed or still
        // writing.
        if (c.script.atStop == S::writing) {
            EXPECT_EQ(scripted->finishCalls, 1);
        }
    }
}

TEST_F(EngineFinalizationTest, TheMixdownsResultBecomesTheOutcome) {
    // The outcome and the failure are separate: "no usable source" counts as skipped and still
    // puts the recording in error.
    struct Case {
        const char* name;
        AudioMixdownResult result;
        const char* outcome;
        std::optional<std::string> failure;
        std::optional<std::string> terminalReason;
    };
    // Without a mix, the track count and the code decide. One track and no code is a plain skip,
    // while two tracks and no code is a failure whose reason reads "unknown". Only the duration
    // outlier also sets a terminal reason.
    const Case cases[] = {
        {"mixed", mixResult(true, 2, std::nullopt), "completed", std::nullopt, std::nullopt},
        {"one track, nothing to mix", mixResult(false, 1, std::nullopt), "skipped", std::nullopt,
         std::nullopt},
        {"two tracks left unmixed without a code", mixResult(false, 2, std::nullopt), "failed",
         "mixdown failed after writer completion: sourceTracks=2 reason=unknown", std::nullopt},
        {"no usable source", mixResult(false, 2, "no-usable-audio-source"), "skipped",
         "mixdown failed after writer completion: sourceTracks=2 reason=no-usable-audio-source",
         std::nullopt},
        {"duration outlier", mixResult(false, 2, "source-duration-outlier"), "failed",
         "mixdown failed after writer completion: sourceTracks=2 reason=source-duration-outlier",
         "source-duration-outlier"},
        {"export failed", mixResult(false, 2, "mixdown-export-failed"), "failed",
         "mixdown failed after writer completion: sourceTracks=2 reason=mixdown-export-failed",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The default script completes the writer, so the differences between rows come from the
        // mixdown alone.
        makeScripted({});
        mixdownReturns(c.result);
        await(recorder->stop());
        auto s = status();
        EXPECT_EQ(s["finalizationTiming"]["compositionOutcome"], c.outcome);
        EXPECT_EQ(s["writerCompleted"], true);
        if (c.failure) {
            EXPECT_EQ(s["state"], "error");
            EXPECT_EQ(s["errorMessage"], *c.failure);
            // The failure is logged twice, bare and with the "recording error: " prefix. The log
            // is shared by all rows, but each failure text is different, so an earlier row cannot
            // satisfy this check.
            EXPECT_THAT(lines.all(), Contains(*c.failure));
            EXPECT_THAT(lines.all(), Contains("recording error: " + *c.failure));
        } else {
            EXPECT_EQ(s["state"], "finalized");
            EXPECT_FALSE(s.contains("errorMessage"));
        }
        if (c.terminalReason) {
            EXPECT_EQ(s["terminalReason"], *c.terminalReason);
        } else {
            EXPECT_FALSE(s.contains("terminalReason"));
        }
    }
}

TEST_F(EngineFinalizationTest, TheMixdownGetsTheRecordingsInputsAndAnEarlierFailureStaysFirst) {
    makeScripted({});
    // Recorded before the stop, so it precedes anything the finalization reports.
    Access::markRecordingError(*recorder, "system mux: writer failed");
    std::optional<double> expected;
    std::optional<AudioMixdownSourcePlan> plan;
    std::string statusDuringMix;
    bool fenceGiven = false;
    // The arguments are copied out to be checked after the stop. The status has to be read inside
    // the call, since "mixing" is gone once the mixdown has returned.
    Access::setMixdown(
        *recorder,
        [&](const std::filesystem::path& output, const auto&, std::optional<double> expectedSeconds,
            double, const std::optional<AudioMixdownSourcePlan>& sourcePlan,
            FinalizationCommitFence* fence, const auto& logger, std::stop_token) {
            EXPECT_EQ(output, dir / "rec.m4a");
            expected = expectedSeconds;
            plan = sourcePlan;
            fenceGiven = fence != nullptr;
            statusDuringMix = status()["state"].get<std::string>();
            logger("mixdown: a line of its own");
            return mixResult(true, 2, std::nullopt);
        });
    // Read while the recording runs, as the start of the expected length. With 3000 ms from
    // acceptance to stop, the mixdown should be given 3.0 + 0.2 = 3.2 seconds.
    const std::int64_t accepted = *Access::encoderAcceptedAtMs(*recorder);
    advanceMs(3000);
    await(recorder->stop());
    EXPECT_EQ(statusDuringMix, "mixing");
    EXPECT_TRUE(fenceGiven);
    ASSERT_TRUE(expected.has_value());
    // Measured, like the written tracks, from the writer's session start 200 ms before the
    // acceptance.
    EXPECT_NEAR(*expected, (driver.monotonicNowMs() - accepted) / 1000.0 + 0.2, 0.001);
    ASSERT_TRUE(plan.has_value());
    // The second of system audio every scripted recording proves, and no microphone input.
    EXPECT_EQ(plan->system.acceptedSampleFrames, 48000);
    // 48000 frames at 48 kHz are 1000 ms.
    EXPECT_EQ(plan->system.acceptedDurationMs, 1000);
    EXPECT_FALSE(plan->microphone.has_value());
    EXPECT_THAT(lines.all(), Contains("mixdown: a line of its own"));
    auto s = status();
    // The scripted writer was given no sample: the status has no media timeline to report yet.
    EXPECT_FALSE(s.contains("mediaTimelineDurationMs")) << s.dump();
    // The mix completed, but the recording's first failure is what the status reports.
    EXPECT_EQ(s["state"], "error");
    // The earlier error wins over the successful mix in the state and message, while the
    // composition outcome below still reports the mix itself.
    EXPECT_EQ(s["errorMessage"], "system mux: writer failed");
    EXPECT_EQ(s["mixdownRecoveryEligible"], false);
    EXPECT_EQ(s["finalizationTiming"]["compositionOutcome"], "completed");
}

// The 480000 ms bound: before the swap it cuts the finalization off and the two-track source
// stays; during the swap it waits for it; after the swap the mixed file counts.
TEST_F(EngineFinalizationTest, TheBoundCutsOffOnlyBeforeTheSwap) {
    enum class When { beforeSwap, afterSwap, duringSwap };
    struct Case {
        // An empty line marks the row in which the time-out never cuts in. That row is checked by
        // its elapsed time instead.
        const char* name;
        When when;
        std::optional<std::string> line;
        const char* state;
        const char* outcome;
    };
    const Case cases[] = {
        {"before the swap", When::beforeSwap,
         "native_finalization_timeout timeoutMs=480000 lastGood=writer-source", "error", "failed"},
        {"after the swap", When::afterSwap,
         "native_finalization_postcommit_timeout timeoutMs=480000 lastGood=mixed-canonical",
         "finalized", "completed"},
        {"during the swap", When::duringSwap, std::nullopt, "finalized", "completed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeScripted({});
        bool sawStopRequest = false;
        Access::setMixdown(*recorder,
                           [&](const auto&, const auto&, std::optional<double>, double, const auto&,
                               FinalizationCommitFence* fence, const auto&, std::stop_token stop) {
                               // The waits below count from the start of the mixdown, while the
                               // elapsed time checked at the end counts from the call to stop().
                               const auto started = dispatcher.now();
                               // Starts at zero, so a wait lasts until the stop request signals it
                               // or its deadline passes.
                               platform::DispatchSemaphore wake(dispatcher, 0);
                               // Registered before any wait. A request that had already been made
                               // would run the callback at once, so it cannot be missed.
                               std::stop_callback onStop(stop, [wake] { wake.signal(); });
                               // The swap is over before the wait begins, so the bound finds a
                               // committed file and a mixdown that has yet to return. The
                               // cancelled result it returns later does not undo the completed
                               // outcome.
                               if (c.when == When::afterSwap) {
                                   EXPECT_TRUE(fence->beginCommit());
                                   fence->finishCommit(true);
                               }
                               // A stop request during the swap would wake this wait early, and
                               // the elapsed time would then fall short of the 481000 ms checked
                               // below.
                               if (c.when == When::duringSwap) {
                                   EXPECT_TRUE(fence->beginCommit());
                                   // The swap outlasts the bound by a second; the time-out keeps
                                   // asking meanwhile.
                                   wake.wait(started + std::chrono::milliseconds(481000));
                                   fence->finishCommit(true);
                                   return mixResult(true, 2, std::nullopt);
                               }
                               // The deadline lies 120 seconds beyond the bound. If no stop were
                               // requested, the mixdown would still return and the test would fail
                               // on sawStopRequest instead of hanging.
                               wake.wait(started + std::chrono::milliseconds(600000));
                               sawStopRequest = stop.stop_requested();
                               return mixResult(false, 2, "mixdown-cancelled");
                           });
        const std::int64_t stoppedAt = driver.monotonicNowMs();
        await(recorder->stop());
        auto s = status();
        EXPECT_EQ(s["state"], c.state);
        EXPECT_EQ(s["finalizationTiming"]["compositionOutcome"], c.outcome);
        if (c.line) {
            EXPECT_THAT(lines.all(), Contains(*c.line));
            EXPECT_TRUE(sawStopRequest);
            // Equality is possible because time is virtual: the finalization ends at the bound
            // itself, with no slack for the mixdown to wind down.
            EXPECT_EQ(driver.monotonicNowMs() - stoppedAt, 480000);
        } else {
            // At least one second past the bound, which shows that the finalization waited for the
            // swap to finish.
            EXPECT_GE(driver.monotonicNowMs() - stoppedAt, 481000);
        }
        if (c.when == When::beforeSwap) {
            EXPECT_EQ(s["errorMessage"], "native finalization timed out after 480000ms");
            EXPECT_THAT(lines.all(),
                        Contains("recording error: native finalization timed out after 480000ms"));
        } else {
            // A time-out after the swap is logged but is no recording error, because the mixed
            // file is already in place.
            EXPECT_FALSE(s.contains("errorMessage"));
        }
    }
}

}  // namespace
}  // namespace zelvar::audio
