// The microphone path of a recorder engine on the simulated audio world and virtual time: a
// recording whose writer keeps every appended buffer, the microphone internals the tests read,
// and ways to make a microphone call hang for a span of virtual time.
#pragma once

#include <gmock/gmock.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "ZelvarAudio/CoreAudioUtils.h"
#include "zelvar/platform/media/fake_media.h"

namespace zelvar::audio {

class SystemAudioRecorderMicTestAccess {
public:
    using R = SystemAudioRecorder;
    using MT = platform::media::MediaTime;
    using Owner = R::MicSampleAppendOwner;

    static AudioSourcePipelineCounters& counters(R& r) { return r.micPipelineCounters; }
    static const MicHALStartCoordinator& halStarts(R& r) { return r.micHALStartCoordinator; }
    static const std::optional<MicInputSelection>& selection(R& r) { return r.micSelection; }
    static bool voiceProcessingGain(R& r) { return r.micVoiceProcessingGainActive; }
    static bool usesHALInput(R& r) { return r.micHALInput != nullptr; }
    static bool usesEngine(R& r) { return r.micEngine != nullptr; }
    static AudioIngressSnapshot ingress(R& r) { return r.micIngress->snapshot(); }
    static std::optional<std::int64_t>& lastFrameEnd(R& r) {
        return r.micLastAcceptedFrameEndMonotonicAtMs;
    }
    static std::optional<MT>& nextExpected(R& r) { return r.nextExpectedMicPTS; }
    static MicMuxProgressState& mux(R& r) { return r.micMuxProgress; }
    static MT& micOffset(R& r) { return r.micPresentationOffset; }
    static const EchoCancellationEpochLedger& epochs(R& r) { return r.echoCancellationEpochs; }
    static platform::media::MediaTime hostTimeOf(R& r) { return r.hostClockNow(); }

    // A configuration-change notification of the current engine and HAL start, as the engine
    // or the HAL input sends it; `engineGenerationsBack` names an older engine.
    static void notifyConfigurationChange(R& r, std::int64_t engineGenerationsBack = 0) {
        const auto& starts = r.micHALStartCoordinator;
        const auto& request = starts.active() ? starts.active() : starts.inFlight();
        r.handleMicEngineConfigurationChange(
            r.micEngineGeneration.current() - engineGenerationsBack,
            request ? request->generation : 0, r.micRouteGeneration);
    }
    // The microphone given up with its writer input kept and a rearm asked for, as the
    // source-candidate path does when its recovery is exhausted.
    static void giveUpForRearm(R& r, const std::string& code) {
        r.stateQueue().sync([&] { r.markMicUnavailable(code, true, true); });
    }
    static bool rearmArmed(R& r) {
        return r.hasLifecycleDeadline(LifecycleDeadlineKey::micRecoveryRearm());
    }
    static bool rearmSettleArmed(R& r) {
        return r.hasLifecycleDeadline(LifecycleDeadlineKey::micRecoveryRearmSettle());
    }
    // Takes the microphone engine out of the recorder and stops it, with the listeners the
    // microphone path installed, as the stop path does.
    static void stopMicrophone(R& r) {
        r.stateQueue().sync([&] {
            SystemAudioRecorder::stopDetachedMicEngine(r.detachMicEngineState(false));
            r.stopMicVoiceProcessingModeMonitoring();
            r.stopOutputRouteMonitoring();
        });
    }
    // A device buffer handed to the append path as the callback does, captured now.
    static bool appendBuffer(R& r, const platform::audio::PCMBuffer& buffer) {
        return r.stateQueue().sync([&] {
            const auto now =
                static_cast<std::uint64_t>(r.captureDriver.monotonicNowMs()) * 1'000'000ull;
            return r.appendMicBuffer(buffer, platform::audio::AudioTime::withHostTime(now),
                                     std::nullopt, std::nullopt, nullptr, false, false);
        });
    }
    // A device buffer stamped `hostTime` on the host clock and accepted at `atMs`.
    static bool appendBufferAt(R& r, const platform::audio::PCMBuffer& buffer, const MT& hostTime,
                               std::int64_t atMs) {
        return r.stateQueue().sync([&] {
            return r.appendMicBuffer(buffer,
                                     platform::audio::AudioTime::withHostTime(
                                         static_cast<std::uint64_t>(hostTime.value)),
                                     hostTime, atMs, nullptr, false, false);
        });
    }
    static std::optional<MT> afterAlternateTimeline(R& r, std::optional<MT> placed) {
        return r.stateQueue().sync([&] { return r.reconcileMicMuxAfterAlternateTimeline(placed); });
    }
    static bool appendSilence(R& r, const MT& duration, const MT& at) {
        return r.stateQueue().sync([&] { return r.appendMicSilence(duration, at); });
    }
    static std::optional<MT> muxTail(R& r, const MT& duration, const MT& at) {
        return r.stateQueue().sync([&] { return r.appendMicMuxTailSilence(duration, at); });
    }
    static std::optional<MT> micGapFrame(R& r, const MT& raw, std::int64_t atMs) {
        return r.stateQueue().sync([&] { return r.reconcileMicGap(raw, atMs); });
    }
    static void advanceMux(R& r, std::optional<MT> to) {
        r.stateQueue().sync([&] { r.advanceMicMuxForSystemOnlyOutageIfNeeded(to); });
    }
    static void outputRouteChanged(R& r) {
        r.stateQueue().sync([&] { r.handleOutputRouteChange(std::nullopt, false, true); });
    }
    static void markSystemHealthy(R& r, std::int64_t frames, std::optional<std::int64_t> endAtMs) {
        r.stateQueue().sync([&] {
            auto continuity = r.coreState.continuity();
            continuity.markSystemHealthy();
            r.coreState.replaceContinuity(continuity);
            auto evidence = r.coreState.systemEvidence();
            evidence.record(1'700'000'000.0, frames, frames / 48.0);
            r.coreState.replaceSystemEvidence(evidence);
            r.systemLastAcceptedFrameEndMonotonicAtMs = endAtMs;
        });
    }
    // What the system-audio path hands the paired clock-sync analysis for one tap buffer.
    static void submitSystem(R& r, const platform::audio::AudioBufferList& list,
                             const platform::audio::AudioStreamBasicDescription& format,
                             std::int64_t frames, const MT& writerPTS) {
        r.stateQueue().sync(
            [&] { r.submitPairedSystemSyncEvidence(list, format, frames, writerPTS); });
    }
};

namespace testing {

// Two built-in microphones (48 kHz stereo, 44.1 kHz mono), built-in speakers whose tone the
// first microphone hears back 120 ms later, and headphones.
inline constexpr const char* kMicScenario = R"({
  "audio": {
    "devices": [
      {"uid": "speakers", "transport": "built-in", "outputStreams": [2], "sampleRate": 48000,
       "sound": {"noise": 0.2}},
      {"uid": "headphones", "transport": "usb", "outputStreams": [2], "sampleRate": 48000},
      {"uid": "mic-48k-stereo", "transport": "built-in", "inputStreams": [2],
       "sampleRate": 48000, "sound": {"tone": {"hz": 300, "amplitude": 0.1}}},
      {"uid": "mic-44k-mono", "transport": "built-in", "inputStreams": [1],
       "sampleRate": 44100, "sound": {"tone": {"hz": 300, "amplitude": 0.1}}},
      {"uid": "echo-mic", "transport": "built-in", "inputStreams": [1], "sampleRate": 48000,
       "sound": {"silence": true}, "echo": {"of": "speakers", "delayMs": 120, "gain": 0.5}},
      {"uid": "quiet-mic", "transport": "built-in", "inputStreams": [1], "sampleRate": 48000,
       "sound": {"silence": true}}
    ],
    "defaultInput": "mic-48k-stereo", "defaultOutput": "speakers",
    "thisProcess": {"pid": 100, "bundleId": "zelvarapp.audio-mac"}
  }
})";

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* key, const char* value) : key_(key) {
        if (const char* old = std::getenv(key)) old_ = old;
        if (value)
            ::setenv(key, value, 1);
        else
            ::unsetenv(key);
    }
    ~ScopedEnvironment() {
        if (old_)
            ::setenv(key_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(key_.c_str());
    }

private:
    std::string key_;
    std::optional<std::string> old_;
};

class MicEngineTest : public EngineTest {
protected:
    using Mic = SystemAudioRecorderMicTestAccess;
    using MT = platform::media::MediaTime;

    void SetUp() override {
        EngineTest::SetUp();
        makeWorld(kMicScenario);
        driver = CaptureDriver::live(*world, dispatcher, lines.writer());
    }

    static MicInputSelection pinned(const std::string& uid) {
        return MicInputSelection{0, uid, AudioInputTransport::builtIn,
                                 MicSelectionReason::systemDefault};
    }
    // A recording of `uid` whose writer keeps what it is given. As on a computer, the recorded
    // microphone is the one the start selects: `uid` becomes the default input, and the
    // selection and the initial microphone authority come from the same resolution as the
    // program's start, so the recording's authority reads keep to it. With `callBundleID` the
    // recording belongs to that call application, which captures from `uid`.
    void makeRecording(const std::string& uid,
                       const std::optional<std::string>& callBundleID = std::nullopt) {
        ASSERT_TRUE(world->setDefaultInput(uid)) << uid;
        if (callBundleID) {
            platform::sim::SimProcess call;
            call.pid = 4242;
            call.bundleId = *callBundleID;
            call.runningInput = true;
            call.inputDeviceUIDs = {uid};
            world->upsertProcess(call);
        }
        const ResolvedMicInputAuthority resolved =
            resolveRuntimeMicInputAuthority(*world, callBundleID, driver.monotonicNowMs());
        ASSERT_EQ(resolved.selection.deviceUID, uid);
        auto o = options(true, resolved.selection);
        o.callBundleID = callBundleID;
        o.initialMicAuthority = resolved.descriptor;
        make(std::move(o), [this](const std::filesystem::path&) {
            auto w = std::make_unique<platform::media::FakeAssetWriter>();
            fake = w.get();
            return std::expected<std::unique_ptr<platform::media::AssetWriter>,
                                 platform::PlatformError>(std::move(w));
        });
    }
    // The buffers the writer's microphone input accepted (the second input added).
    const std::vector<platform::media::SampleBuffer>& micAppends() const {
        return fake->inputs().at(1)->appended;
    }
    std::int64_t micFramesWritten() const {
        std::int64_t frames = 0;
        for (const auto& b : micAppends()) frames += b.frameCount;
        return frames;
    }
    // The calling work waits `ms` of virtual time: everything else runs meanwhile.
    void hangFor(int ms) {
        platform::DispatchSemaphore(dispatcher, 0).waitFor(std::chrono::milliseconds(ms));
    }
    std::vector<std::string> linesWith(const std::string& text) const {
        std::vector<std::string> out;
        for (const auto& l : lines.all())
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

    platform::media::FakeAssetWriter* fake = nullptr;
};

}  // namespace testing
}  // namespace zelvar::audio
