/*
 * Carries a dictation session from a key press or host command to text in the target app. The
 * handle method decodes a host line and dispatches it by type, while key inputs, timer ticks and
 * device loss go through give, which asks the state machine for actions that apply then runs in
 * order. A normal session passes through openMic, beginListening, finishListening,
 * transcriptionDone and insert, and endSession takes it back to idle. The key tap is created only
 * when a known hotkey is configured, dictation is enabled and the process is trusted for
 * accessibility.
 */
#include "ZelvarDictation/DictationService.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <variant>

#include "ZelvarDictation/AudioDevices.h"

namespace zelvar::dictation {

namespace {

platform::Duration seconds(double s) {
    return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(s));
}

// Ticks run 20 times a second, but only in the phases chosen by updateTickTimer.
constexpr double kTickInterval = 0.05;
// Bounds how long a withdrawn accessibility permission goes unnoticed: about one second.
constexpr double kAccessibilityWatchInterval = 1.0;

// Folds the platform's four states into three words; restricted counts as denied because neither
// allows recording.
std::string_view microphoneWord(platform::desktop::MicrophoneAuthorization status) {
    using platform::desktop::MicrophoneAuthorization;
    switch (status) {
        case MicrophoneAuthorization::authorized:
            return "granted";
        case MicrophoneAuthorization::denied:
        case MicrophoneAuthorization::restricted:
            return "denied";
        // Breaking instead of returning gives notDetermined and any value outside the enumerators
        // the same final return.
        case MicrophoneAuthorization::notDetermined:
            break;
    }
    return "undetermined";
}

event::Frontmost frontmostEvent(const std::optional<AppInfo>& app) {
    if (!app) return {};
    return {app->bundleId, app->name, app->iconPngBase64};
}

}  // namespace

// The match is exact and case-sensitive, so "OFF" or "0" leaves muting enabled.
bool outputMuteDisabledByEnvironment() {
    const char* value = std::getenv(kOutputMuteEnv);
    return value != nullptr && std::string_view(value) == "off";
}

// The set goes to insertionTargetBundleId when insert picks the app that receives the text. The
// second entry is the identifier of the stock Electron binary.
const std::set<std::string>& DictationService::ownBundleIds() {
    static const std::set<std::string> ids{"zelvarapp.desktop", "com.github.Electron"};
    return ids;
}

// Leaves frontmost_ and inserter_ null until start runs. The output and the objects referenced by
// platform are not copied, so they must outlive the service.
DictationService::DictationService(EventOutput& output, DictationPlatform platform)
    : output_(output), platform_(std::move(platform)) {}

// start is a separate step because weak_from_this yields an empty pointer inside the constructor,
// and callbacks built there would never reach the service.
std::shared_ptr<DictationService> DictationService::make(EventOutput& output,
                                                         DictationPlatform platform) {
    std::shared_ptr<DictationService> service(new DictationService(output, std::move(platform)));
    service->start();
    return service;
}

void DictationService::start() {
    frontmost_ = std::make_unique<FrontmostAppTracker>(platform_.workspace, platform_.desktop,
                                                       platform_.dispatcher);
    inserter_ = TextInserter::make(platform_.workspace, platform_.desktop, platform_.dispatcher);
    frontmost_->onChange = [weak = weak_from_this()](const std::optional<AppInfo>& app) {
        if (auto self = weak.lock()) self->send(frontmostEvent(app));
    };
}

// Cancelling is enough here, since the timer handlers hold weak references and return when the
// service is gone.
DictationService::~DictationService() {
    if (tickTimer_) tickTimer_->cancel();
    if (accessibilityTimer_) accessibilityTimer_->cancel();
}

void DictationService::sendStartEvents() {
    send(event::Ready{platform_.desktop.fnUsageFunctionsAvailable()});
    send(frontmostEvent(frontmost_->current()));
}

// The answer is written back into platform_, so a value supplied by the creator wins over the
// environment and a later change to the variable has no effect.
bool DictationService::isOutputMuteDisabled() {
    if (!platform_.outputMuteDisabled)
        platform_.outputMuteDisabled = outputMuteDisabledByEnvironment();
    return *platform_.outputMuteDisabled;
}

// A line that does not decode yields a diagnostic and changes nothing. Dispatch is by type at
// compile time, and a command type without a branch below still compiles and is ignored.
void DictationService::handle(const std::string& line) {
    auto command = decodeCommand(line);
    if (!command) {
        output_.diagnostic(invalidCommandDiagnostic(line));
        return;
    }
    std::visit(
        [this](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, command::Configure>) {
                configure(c.configuration);
            } else if constexpr (std::is_same_v<T, command::SetEnabled>) {
                // The flag is written first because refreshTap reads it: false leads to stopTap,
                // true to a tap if the hotkey is known.
                enabled_ = c.enabled;
                if (!enabled_) cancelActiveSession();
                refreshTap();
            } else if constexpr (std::is_same_v<T, command::MicTest>) {
                setMicTest(c.active);
            } else if constexpr (std::is_same_v<T, command::StartHandsFree>) {
                if (enabled_) give(HotkeyInput::startHandsFree);
            } else if constexpr (std::is_same_v<T, command::Probe>) {
                send(event::Permissions{
                    platform_.desktop.isProcessTrusted(),
                    std::string(microphoneWord(platform_.desktop.microphoneAuthorization()))});
                // Retries a tap that failed to start earlier. Once the user has granted
                // accessibility, the next probe installs it without a new configuration; until
                // then each such probe reports the error again.
                if (enabled_ && !tap_) refreshTap();
            } else if constexpr (std::is_same_v<T, command::ListInputDevices>) {
                send(event::InputDevices{AudioDevices::inputDevices(platform_.audio)});
            } else if constexpr (std::is_same_v<T, command::Shutdown>) {
                shutdown();
            }
        },
        *command);
}

// Compares the new configuration with the old one and rebuilds only what changed, so resending the
// same configuration keeps the controllers, the worker client and a running tap.
void DictationService::configure(const DictationConfiguration& next) {
    // A copy is needed because configuration_ is overwritten next, while the old values are still
    // compared below.
    const std::optional<DictationConfiguration> previous = configuration_;
    configuration_ = next;
    // Capturing a plain this suffices because the function goes to the two controllers, which the
    // service itself owns.
    const MarkerLog log = [this](const std::string& text) { output_.diagnostic(text); };

    // The old controller restores before it is replaced, since nothing here could undo its change
    // afterwards. The new one restores once before its first suppress, ahead of any change made
    // through it.
    if (!(globe_ && previous && previous->globeStatePath == next.globeStatePath)) {
        if (globe_) globe_->restore();
        globe_ = std::make_unique<GlobeKeyController>(platform_.desktop, next.globeStatePath, log);
        globe_->restore();
    }
    // Same replacement order as for the Globe key. A new state path during listening also ends the
    // muting for that session, because mute is next called by beginListening.
    if (!(muter_ && previous && previous->muteStatePath == next.muteStatePath)) {
        if (muter_) muter_->restore();
        muter_ = std::make_unique<OutputMuter>(platform_.audio, platform_.settable,
                                               next.muteStatePath, log);
        muter_->restore();
    }
    configureModel(previous);
    if (previous && previous->hotkey == next.hotkey) {
        refreshTap();
        return;
    }
    // The key mapper is fixed when a tap is built, so a different hotkey needs a new tap. The
    // Globe key is restored first, and refreshTap suppresses it again only if the new hotkey is
    // fn.
    if (tap_) tap_->stop();
    tap_.reset();
    if (globe_) globe_->restore();
    refreshTap();
}

// Brings the worker and model in line with configuration_. An absent previous forces a new client;
// passing the current configuration as previous keeps the client but repeats a load that has not
// succeeded.
void DictationService::configureModel(const std::optional<DictationConfiguration>& previous) {
    if (!configuration_) return;
    const DictationConfiguration& config = *configuration_;
    if (!(asr_ && previous && previous->asrWorkerPath == config.asrWorkerPath)) {
        if (asr_) asr_->stop();
        asr_ = AsrWorkerClient::make(platform_.dispatcher, config.asrWorkerPath);
        // A new client has no model, and clearing the flag keeps the early return below from
        // skipping its load.
        modelLoaded_ = false;
    }
    if (config.modelDir) {
        // The same engine and directory are skipped only once loaded. If they arrive again while
        // request 1 is pending, request 2 is sent and the answer to 1 is ignored.
        if (previous && previous->modelDir && *previous->modelDir == *config.modelDir &&
            previous->engine == config.engine && modelLoaded_)
            return;
        modelLoaded_ = false;
        modelLoading_ = true;
        modelLoadFailed_ = false;
        const std::uint64_t request = ++modelRequest_;
        asr_->load(config.engine, *config.modelDir,
                   [weak = weak_from_this(), engine = config.engine,
                    request](std::optional<AsrError> error) {
                       auto self = weak.lock();
                       if (!self || self->modelRequest_ != request) return;
                       self->modelLoading_ = false;
                       self->modelLoaded_ = !error;
                       self->modelLoadFailed_ = error.has_value();
                       event::ModelState state;
                       state.loaded = !error;
                       if (!error) state.engine = engine;
                       if (error) state.error = error->code;
                       self->send(state);
                   });
    } else {
        // Raising the counter makes the answer to a load still in flight stale, so it cannot mark
        // a model as loaded after the unload.
        ++modelRequest_;
        asr_->unload();
        modelLoaded_ = modelLoading_ = modelLoadFailed_ = false;
        send(event::ModelState{false, std::nullopt, std::nullopt});
    }
}

// Brings the tap and the Globe key in line with enabled_ and the configured hotkey. It can be
// called repeatedly: a tap already present is kept, and the Globe state is reported again.
void DictationService::refreshTap() {
    const auto kind = configuration_ ? hotkeyKindFromRaw(configuration_->hotkey) : std::nullopt;
    if (!enabled_ || !kind) {
        stopTap();
        return;
    }
    if (!tap_) {
        auto weak = weak_from_this();
        auto tap = std::make_unique<HotkeyTap>(
            platform_.events, HotkeyKeyMapper(*kind),
            [weak](HotkeyInput input) {
                if (auto self = weak.lock()) self->give(input);
            },
            [weak] {
                auto self = weak.lock();
                return self && self->machine_.isListening();
            });
        // Trust is tested first, so start is not tried without it. The tap stays local until it
        // has started, which keeps tap_ null on failure; returning here also avoids suppressing
        // the Globe key with no tap to listen for it.
        if (!platform_.desktop.isProcessTrusted() || !tap->start()) {
            send(event::Error{DictationErrorCode::accessibilityMissing, std::nullopt});
            return;
        }
        tap_ = std::move(tap);
        startAccessibilityWatch();
    }
    // Only the fn hotkey needs the key's system action suppressed. The other branch matters
    // because the controller outlives a change of hotkey.
    if (globe_) {
        if (*kind == HotkeyKind::fn)
            globe_->suppress();
        else
            globe_->restore();
    }
    sendGlobe();
}

// The session is cancelled before the tap goes. The watch timer is retired rather than destroyed
// because its own handler calls this method.
void DictationService::stopTap() {
    cancelActiveSession();
    if (tap_) tap_->stop();
    tap_.reset();
    retire(accessibilityTimer_);
    if (globe_) globe_->restore();
    sendGlobe();
}

// Polls for accessibility being withdrawn while the tap runs.
void DictationService::startAccessibilityWatch() {
    if (accessibilityTimer_) accessibilityTimer_->cancel();
    accessibilityTimer_ = std::make_unique<platform::TimerSource>(platform_.dispatcher.mainQueue());
    accessibilityTimer_->setEventHandler([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->platform_.desktop.isProcessTrusted()) return;
        // stopTap also retires this timer, so one loss gives one error instead of one per second.
        self->stopTap();
        self->send(event::Error{DictationErrorCode::accessibilityMissing, std::nullopt});
    });
    accessibilityTimer_->schedule(seconds(kAccessibilityWatchInterval),
                                  seconds(kAccessibilityWatchInterval));
    accessibilityTimer_->resume();
}

// Reports one of three cases: no controller yet, the key taken over together with the value it had
// before, or the key left alone with its current value.
void DictationService::sendGlobe() {
    if (!globe_) {
        send(event::Globe{false, std::nullopt});
    } else if (const auto& owned = globe_->owned()) {
        send(event::Globe{true, owned->originalValue});
    } else {
        send(event::Globe{false, globe_->currentValue()});
    }
}

void DictationService::cancelActiveSession() {
    // Read before the abort, which moves the machine out of listening and would hide that a
    // session was active.
    const bool wasListening = machine_.isListening();
    apply(machine_.handle(HotkeyInput::abort, uptime()));
    if (wasListening) send(event::State{DictationRunState::idle});
}

void DictationService::setMicTest(bool active) {
    if (!active) {
        stopCapture(micTestCapture_);
        return;
    }
    // A test does not start beside a running test or a session; in the other direction, openMic
    // ends a running test.
    if (micTestCapture_ || capture_) return;
    try {
        auto capture =
            MicCapture::make(platform_.audio, platform_.dispatcher,
                             configuration_ ? configuration_->micDeviceUid : std::nullopt);
        // Stored before start, so the catch below can stop a capture that failed halfway through.
        micTestCapture_ = capture;
        capture->start([weak = weak_from_this()](float level) {
            if (auto self = weak.lock()) self->send(event::Level{level});
        });
    } catch (const MicCaptureError& error) {
        stopCapture(micTestCapture_);
        send(event::Error{DictationErrorCode::microphoneFailed, std::string(error.what())});
    }
}

// Discards the recorded samples, which suits tests and cancelled sessions. finishListening calls
// stop on the capture itself because it needs them.
void DictationService::stopCapture(std::shared_ptr<MicCapture>& capture) {
    if (capture) (void)capture->stop();
    capture.reset();
}

// Empties the caller's pointer at once, so a replacement timer can be created before the old one
// is released. Holding it in a shared_ptr keeps the lambda copyable.
void DictationService::retire(std::unique_ptr<platform::TimerSource>& timer) {
    if (!timer) return;
    timer->cancel();
    // The timer may be the one whose handler runs now: it is released after that run.
    platform_.dispatcher.mainQueue().async(
        [released = std::shared_ptr<platform::TimerSource>(std::move(timer))] {});
}

// Calls can nest: finishing without a model goes through endSession back to here, and those inner
// actions run before the outer list continues.
void DictationService::give(HotkeyInput input) { apply(machine_.handle(input, uptime())); }

void DictationService::apply(const std::vector<HotkeyAction>& actions) {
    for (const HotkeyAction& action : actions) {
        switch (action.kind) {
            case HotkeyAction::Kind::cancel:
                send(event::Cancelled{dictationCancelReason(rawValue(action.reason))});
                send(event::State{DictationRunState::idle});
                break;
            case HotkeyAction::Kind::openMic:
                openMic();
                break;
            // Closing without finishing throws the recording away and lifts the muting.
            case HotkeyAction::Kind::closeMic:
                stopCapture(capture_);
                if (muter_) muter_->restore();
                break;
            case HotkeyAction::Kind::beginListening:
                beginListening();
                break;
            case HotkeyAction::Kind::finish:
                finishListening();
                break;
        }
    }
    // Comes after the actions because the timer follows the phase the machine has ended up in.
    updateTickTimer();
}

// Posted instead of called directly because the callers run inside the loop in apply. The
// remaining actions of that list finish before the machine sees the abort.
void DictationService::scheduleAbort(bool sendIdle) {
    platform_.dispatcher.mainQueue().async([weak = weak_from_this(), sendIdle] {
        auto self = weak.lock();
        if (!self) return;
        self->give(HotkeyInput::abort);
        if (sendIdle) self->send(event::State{DictationRunState::idle});
    });
}

void DictationService::openMic() {
    stopCapture(micTestCapture_);
    try {
        auto capture =
            MicCapture::make(platform_.audio, platform_.dispatcher,
                             configuration_ ? configuration_->micDeviceUid : std::nullopt);
        // Set before start, which is where the device listeners are installed.
        capture->onDeviceLost = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->give(HotkeyInput::deviceLost);
        };
        capture->start([weak = weak_from_this()](float level) {
            if (auto self = weak.lock()) self->send(event::Level{level});
        });
        // Assigned only after start has returned, so beginListening can take a non-null capture_
        // as a running microphone. If start throws, dropping the local pointer stops the partial
        // capture.
        capture_ = std::move(capture);
    } catch (const MicCaptureError& error) {
        send(event::Error{DictationErrorCode::microphoneFailed, std::string(error.what())});
        scheduleAbort(false);
    }
}

void DictationService::beginListening() {
    // openMic has failed, and it has already reported the error and scheduled the abort.
    if (!capture_) return;
    // A model still loading is good enough, so the user can speak while it loads.
    if (modelLoaded_ || modelLoading_) {
        // Remembered for insert, since another app may be in front by the time the text is ready.
        sessionStartBundleId_ =
            frontmost_->current() ? frontmost_->current()->bundleId : std::nullopt;
        inserter_->prepare(sessionStartBundleId_);
        if (configuration_ && configuration_->muteOutput && !isOutputMuteDisabled() && muter_)
            muter_->mute();
        send(event::Target{frontmost_->isFullScreen()});
        send(event::State{DictationRunState::listening});
        return;
    }
    send(event::Error{
        modelLoadFailed_ ? DictationErrorCode::modelLoadFailed : DictationErrorCode::modelNotReady,
        std::nullopt});
    // Tries the failed load again for a later session. The error goes out first because this call
    // clears modelLoadFailed_, which selects its code.
    if (modelLoadFailed_) configureModel(configuration_);
    scheduleAbort(true);
}

// Takes the samples before releasing the capture and lifts the muting before transcription, so
// output is not silent while the worker runs.
void DictationService::finishListening() {
    std::vector<float> samples;
    if (capture_) samples = capture_->stop();
    capture_.reset();
    if (muter_) muter_->restore();
    // Checked again because a configuration received during recording may have unloaded the model.
    if ((modelLoaded_ || modelLoading_) && asr_) {
        const double started = uptime();
        send(event::State{DictationRunState::transcribing});
        asr_->transcribe(
            samples, [weak = weak_from_this(), started](std::expected<AsrResult, AsrError> result) {
                if (auto self = weak.lock()) self->transcriptionDone(std::move(result), started);
            });
        return;
    }
    send(event::Error{
        modelLoadFailed_ ? DictationErrorCode::modelLoadFailed : DictationErrorCode::modelNotReady,
        std::nullopt});
    endSession();
}

void DictationService::transcriptionDone(std::expected<AsrResult, AsrError> result,
                                         double started) {
    if (!result) {
        send(event::Error{DictationErrorCode::asrFailed, result.error().code});
    } else if (result->speech) {
        send(event::Transcript{result->text, result->audioMs});
        insert(result->text, started);
        // The session stays open until the inserter reports back; its callback calls endSession.
        return;
    } else {
        send(event::Cancelled{DictationCancelReason::noSpeech});
    }
    endSession();
}

void DictationService::endSession() {
    give(HotkeyInput::transcriptionFinished);
    send(event::State{DictationRunState::idle});
}

void DictationService::insert(const std::string& text, double started) {
    const std::optional<std::string> frontmostNow =
        frontmost_->current() ? frontmost_->current()->bundleId : std::nullopt;
    const auto target = insertionTargetBundleId(machine_.startedFromPill, frontmostNow,
                                                sessionStartBundleId_, ownBundleIds());
    // Activation is requested only when the target is not already in front. Two absent identifiers
    // compare equal, so that case requests none.
    const bool activate = target != frontmostNow;
    inserter_->deliver(text, target, activate,
                       [weak = weak_from_this(), started](InsertionPlan plan) {
                           auto self = weak.lock();
                           if (!self) return;
                           // Covers transcription and insertion but not the recording: a start at
                           // 12.5 s and delivery at 12.75 s give 250 ms.
                           const double elapsed = (self->uptime() - started) * 1000.0;
                           self->send(event::Result{plan, static_cast<std::int64_t>(elapsed)});
                           self->endSession();
                       });
}

// Only the armed and hands-free phases get ticks. A timer already running is kept, so handling a
// tick does not restart the interval.
void DictationService::updateTickTimer() {
    const auto kind = machine_.phase.kind;
    if (kind == HotkeyStateMachine::Phase::Kind::handsFree ||
        kind == HotkeyStateMachine::Phase::Kind::armed) {
        if (tickTimer_) return;
        tickTimer_ = std::make_unique<platform::TimerSource>(platform_.dispatcher.mainQueue());
        tickTimer_->setEventHandler([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->tick();
        });
        tickTimer_->schedule(seconds(kTickInterval), seconds(kTickInterval));
        tickTimer_->resume();
        return;
    }
    // The tick handler itself can lead here through give, so the timer must not be destroyed on
    // the spot.
    retire(tickTimer_);
}

void DictationService::tick() {
    if (machine_.phase.kind == HotkeyStateMachine::Phase::Kind::armed && tap_) {
        // While armed, the mapper is checked against the current modifier flags. An input found
        // this way goes in before the tick, so the machine judges the tick with the key state up
        // to date.
        if (auto input = tap_->keyMapper().resync(platform_.events.flagsState())) give(*input);
    }
    give(HotkeyInput::tick);
}

// The tap goes first so that no new key input arrives during teardown. Recordings are dropped
// untranscribed, and exit comes last because the restores could not run after it.
void DictationService::shutdown() {
    if (tap_) tap_->stop();
    tap_.reset();
    if (asr_) asr_->stop();
    stopCapture(capture_);
    stopCapture(micTestCapture_);
    if (muter_) muter_->restore();
    if (globe_) globe_->restore();
    if (platform_.exit) platform_.exit();
}

}  // namespace zelvar::dictation
