// zelvar-dictation-mac: turns a hotkey into text pasted into the application in front, talking
// to its host through JSON lines on standard input and output (see DictationProtocol.h).
//
//   zelvar-dictation-mac                      the long-lived dictation process
//   zelvar-dictation-mac --restore-leftovers [globe-marker [mute-marker]]
//                                             puts back the Globe key and then the output device
//                                             recorded in the markers a crashed run left, and
//                                             exits 0 without writing events
//
// ZELVAR_DICTATION_OUTPUT_MUTE=off switches output muting off whatever the host configures.
// The devices, applications, pasteboard, focus and keyboard are those of the simulated world:
// the scenario named by ZELVAR_SIM_SCENARIO, its timeline played from start-up on (see
// docs/architecture.md).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "ZelvarDictation/DictationService.h"
#include "ZelvarDictationSupport/DictationProtocol.h"
#include "ZelvarDictationSupport/EventOutput.h"
#include "ZelvarDictationSupport/StdinLineReader.h"
#include "zelvar/base/bundle_info.h"
#include "zelvar/platform/events/event_tap.h"
#include "zelvar/platform/real_dispatcher.h"
#include "zelvar/platform/signals.h"
#include "zelvar/platform/sim/audio_world.h"
#include "zelvar/platform/sim/desktop_world.h"
#include "zelvar/platform/sim/workspace_world.h"
#include "zelvar/platform/sim/world.h"

namespace {

// Bundle information embedded in the executable: its identifier and the text shown when the
// user is asked for microphone access.
[[gnu::used, gnu::section(".info_plist")]] const char kInfoPlist[] =
    ZELVAR_INFO_PLIST(R"(	<key>CFBundleIdentifier</key>
	<string>zelvarapp.dictation-mac</string>
	<key>CFBundleName</key>
	<string>zelvar-dictation-mac</string>
	<key>NSMicrophoneUsageDescription</key>
	<string>Zelvar слушает микрофон, пока вы диктуете, и распознаёт речь на этом Mac.</string>
)");

using namespace zelvar;
using platform::sim::AudioWorld;
using platform::sim::DesktopWorld;
using platform::sim::Journal;
using platform::sim::OutputControlsWorld;
using platform::sim::Scenario;
using platform::sim::WorkspaceWorld;

void invalid(Journal& journal, const platform::PlatformError& error) {
    journal.append("scenario-invalid", {{"reason", error.description}});
}

Scenario loadScenario(Journal& journal) {
    auto scenario = Scenario::fromEnvironment();
    if (scenario) return *scenario;
    invalid(journal, scenario.error());
    return Scenario();
}

// The simulated world of the program; every part falls back to an empty one when its section is
// malformed (journaled). Lives for the whole process.
struct World {
    std::unique_ptr<AudioWorld> audio;
    std::unique_ptr<OutputControlsWorld> outputs;
    std::unique_ptr<WorkspaceWorld> workspace;
    std::unique_ptr<DesktopWorld> desktop;
    std::unique_ptr<platform::events::EventSession> events;
    std::unique_ptr<platform::sim::ScenarioPlayer> player;

    World(const Scenario& scenario, Journal& journal, platform::Dispatcher& dispatcher) {
        const Scenario empty;
        AudioWorld::Options options;
        if (const char* path = std::getenv(platform::sim::kScenarioEnv); path != nullptr && *path)
            options.baseDirectory = std::filesystem::path(path).parent_path().string();
        auto audioMade = AudioWorld::make(scenario, dispatcher, journal, options);
        if (!audioMade) invalid(journal, audioMade.error());
        audio = audioMade ? std::move(*audioMade)
                          : std::move(*AudioWorld::make(empty, dispatcher, journal, options));
        auto outputsMade = OutputControlsWorld::make(scenario, *audio, journal);
        if (!outputsMade) invalid(journal, outputsMade.error());
        outputs = outputsMade ? std::move(*outputsMade)
                              : std::move(*OutputControlsWorld::make(empty, *audio, journal));
        auto workspaceMade = WorkspaceWorld::make(scenario, journal);
        if (!workspaceMade) invalid(journal, workspaceMade.error());
        workspace = workspaceMade ? std::move(*workspaceMade)
                                  : std::move(*WorkspaceWorld::make(empty, journal));
        auto desktopMade = DesktopWorld::make(scenario, journal, workspace.get());
        if (!desktopMade) invalid(journal, desktopMade.error());
        desktop = desktopMade ? std::move(*desktopMade)
                              : std::move(*DesktopWorld::make(empty, journal, workspace.get()));
        auto eventOptions =
            platform::events::EventSessionOptions::fromScenario(scenario.section("input"));
        if (!eventOptions) invalid(journal, eventOptions.error());
        events = std::make_unique<platform::events::EventSession>(
            dispatcher.mainQueue(), journal,
            eventOptions ? *eventOptions : platform::events::EventSessionOptions{});
        player = std::make_unique<platform::sim::ScenarioPlayer>(scenario.timeline(), journal);
        audio->attach(*player);
        outputs->attach(*player);
        workspace->attach(*player);
        desktop->attach(*player);
        events->attach(*player);
    }
};

int restoreLeftovers(int argc, char** argv) {
    Journal& journal = Journal::shared();
    auto& dispatcher = platform::RealDispatcher::process();
    const Scenario scenario = loadScenario(journal);
    World world(scenario, journal, dispatcher);
    dictation::EventOutput output;
    const dictation::MarkerLog log = [&output](const std::string& text) {
        output.diagnostic(text);
    };
    if (argc >= 3) dictation::GlobeKeyController(*world.desktop, argv[2], log).restore();
    if (argc >= 4) dictation::OutputMuter(*world.outputs, *world.outputs, argv[3], log).restore();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "--restore-leftovers") {
        (void)restoreLeftovers(argc, argv);
        std::_Exit(0);
    }

    ::signal(SIGPIPE, SIG_IGN);
    // Before any thread exists, so every later thread inherits the mask and the signals reach
    // their sources only.
    (void)platform::blockSignalsInProcess({SIGTERM, SIGINT, SIGHUP});

    auto& dispatcher = platform::RealDispatcher::process();
    Journal& journal = Journal::shared();
    const Scenario scenario = loadScenario(journal);
    auto* world = new World(scenario, journal, dispatcher);

    static dictation::EventOutput output;
    auto service = dictation::DictationService::make(
        output, dictation::DictationPlatform{dispatcher, *world->outputs, *world->outputs,
                                             *world->desktop, *world->workspace, *world->events,
                                             [] { std::_Exit(0); }, std::nullopt});

    auto* reader = new dictation::StdinLineReader(dispatcher);
    std::weak_ptr<dictation::DictationService> weak = service;
    (void)reader->start(
        [weak](std::string line) {
            if (auto s = weak.lock()) s->handle(line);
        },
        [weak] {
            if (auto s = weak.lock()) s->shutdown();
        },
        [](std::size_t characters) {
            output.diagnostic(dictation::invalidCommandDiagnostic(characters));
        });

    // A hang-up (the host's terminal or session went away) ends the program like SIGTERM: the
    // settings it changed are put back first.
    platform::SignalSource termSource(SIGTERM, dispatcher.mainQueue());
    platform::SignalSource intSource(SIGINT, dispatcher.mainQueue());
    platform::SignalSource hangUpSource(SIGHUP, dispatcher.mainQueue());
    for (auto* source : {&termSource, &intSource, &hangUpSource}) {
        source->setEventHandler([weak] {
            if (auto s = weak.lock()) s->shutdown();
        });
        (void)source->resume();
    }

    service->sendStartEvents();
    world->player->start();
    dispatcher.runMain();
    return 0;
}
