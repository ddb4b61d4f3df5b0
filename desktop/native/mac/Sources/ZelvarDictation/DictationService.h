// The dictation program's spine: turns host commands and hotkey inputs into actions on the
// microphone, the speech worker, text insertion, output muting and the Globe key, and reports
// every step to the host. One instance for the life of the process; everything runs on the main
// queue, and every callback held by another object holds the service weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ZelvarDictation/MicCapture.h"
#include "ZelvarDictation/SettingOwners.h"
#include "ZelvarDictation/TextInsertion.h"
#include "ZelvarDictationSupport/AsrWorkerClient.h"
#include "ZelvarDictationSupport/DictationProtocol.h"
#include "ZelvarDictationSupport/EventOutput.h"
#include "ZelvarDictationSupport/HotkeyStateMachine.h"
#include "ZelvarDictationSupport/HotkeyTap.h"
#include "zelvar/platform/audio/core_audio.h"
#include "zelvar/platform/audio/property_settability.h"
#include "zelvar/platform/desktop/desktop.h"
#include "zelvar/platform/dispatch.h"
#include "zelvar/platform/events/event_tap.h"
#include "zelvar/platform/workspace/workspace.h"

namespace zelvar::dictation {

// What the service reaches of the platform.
struct DictationPlatform {
    platform::Dispatcher& dispatcher;
    platform::audio::AudioHardware& audio;
    platform::audio::PropertySettability& settable;
    platform::desktop::Desktop& desktop;
    platform::workspace::Workspace& workspace;
    platform::events::EventSession& events;
    // Ends the process with status 0 (tests pass their own).
    std::function<void()> exit;
    // Whether output muting is switched off by the environment; read once when absent.
    std::optional<bool> outputMuteDisabled;
};

inline constexpr const char* kOutputMuteEnv = "ZELVAR_DICTATION_OUTPUT_MUTE";
// True exactly when the variable is present and "off".
bool outputMuteDisabledByEnvironment();

class DictationService : public std::enable_shared_from_this<DictationService> {
public:
    static const std::set<std::string>& ownBundleIds();

    static std::shared_ptr<DictationService> make(EventOutput& output, DictationPlatform platform);
    ~DictationService();
    DictationService(const DictationService&) = delete;
    DictationService& operator=(const DictationService&) = delete;

    // The "ready" and "frontmost" events sent at start.
    void sendStartEvents();
    // One command line from the host.
    void handle(const std::string& line);
    // Orderly exit: tap, worker, capture and test stopped, output and Globe key restored.
    void shutdown();

    // For tests.
    const HotkeyStateMachine& machine() const { return machine_; }
    bool hasTap() const { return tap_ != nullptr; }

private:
    DictationService(EventOutput& output, DictationPlatform platform);
    void start();

    void configure(const DictationConfiguration& next);
    void configureModel(const std::optional<DictationConfiguration>& previous);
    void refreshTap();
    void stopTap();
    void startAccessibilityWatch();
    void sendGlobe();
    void cancelActiveSession();
    void setMicTest(bool active);
    void give(HotkeyInput input);
    void apply(const std::vector<HotkeyAction>& actions);
    void openMic();
    void beginListening();
    void finishListening();
    void transcriptionDone(std::expected<AsrResult, AsrError> result, double started);
    void insert(const std::string& text, double started);
    void endSession();
    void updateTickTimer();
    void tick();
    void scheduleAbort(bool sendIdle);
    void send(const DictationEvent& event) { output_.send(event); }
    double uptime() const { return systemUptime(platform_.dispatcher); }
    bool isOutputMuteDisabled();
    void stopCapture(std::shared_ptr<MicCapture>& capture);
    void retire(std::unique_ptr<platform::TimerSource>& timer);

    EventOutput& output_;
    DictationPlatform platform_;
    std::unique_ptr<FrontmostAppTracker> frontmost_;
    std::optional<DictationConfiguration> configuration_;
    bool enabled_ = false;
    HotkeyStateMachine machine_;
    std::unique_ptr<HotkeyTap> tap_;
    std::unique_ptr<GlobeKeyController> globe_;
    std::unique_ptr<OutputMuter> muter_;
    std::shared_ptr<MicCapture> capture_;
    std::shared_ptr<MicCapture> micTestCapture_;
    std::shared_ptr<AsrWorkerClient> asr_;
    bool modelLoaded_ = false;
    bool modelLoading_ = false;
    bool modelLoadFailed_ = false;
    // Counts the loads asked for (and the unloads); a load result is taken only while it
    // answers the latest one, so a replaced client or an earlier load never sets the flags.
    std::uint64_t modelRequest_ = 0;
    std::shared_ptr<TextInserter> inserter_;
    std::optional<std::string> sessionStartBundleId_;
    std::unique_ptr<platform::TimerSource> tickTimer_;
    std::unique_ptr<platform::TimerSource> accessibilityTimer_;
};

}  // namespace zelvar::dictation
