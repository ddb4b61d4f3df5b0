// zelvar-mic-detector-mac: reports, as JSON lines on standard output, when a call starts using
// the microphone and when it ends. With the single argument "--screen-geometry" it prints the
// geometry of all screens instead and exits.
//
// Exit statuses: 0 after SIGTERM or SIGINT, or after the screen-geometry report; 1 when that
// report cannot be serialised. Otherwise the detector runs until it is stopped.
//
// The devices, processes, applications and screens are those of the simulated world: the
// scenario named by ZELVAR_SIM_SCENARIO, its timeline played from start-up on (see
// docs/architecture.md).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "ZelvarMicDetector/AudioProcessScan.h"
#include "ZelvarMicDetector/LineOutput.h"
#include "ZelvarMicDetector/MicDetector.h"
#include "ZelvarMicDetector/ScreenGeometry.h"
#include "zelvar/base/bundle_info.h"
#include "zelvar/platform/real_dispatcher.h"
#include "zelvar/platform/signals.h"
#include "zelvar/platform/sim/audio_world.h"
#include "zelvar/platform/sim/workspace_world.h"
#include "zelvar/platform/sim/world.h"

namespace {

// Bundle information embedded in the executable: its identifier.
[[gnu::used, gnu::section(".info_plist")]] const char kInfoPlist[] =
    ZELVAR_INFO_PLIST(R"(	<key>CFBundleIdentifier</key>
	<string>zelvarapp.mic-detector-mac</string>
	<key>CFBundleName</key>
	<string>zelvar-mic-detector-mac</string>
)");

using namespace zelvar;
using platform::sim::AudioWorld;
using platform::sim::Journal;
using platform::sim::Scenario;
using platform::sim::WorkspaceWorld;

// The scenario of ZELVAR_SIM_SCENARIO; an unreadable one is journaled and the world left empty.
Scenario loadScenario(Journal& journal) {
    auto scenario = Scenario::fromEnvironment();
    if (scenario) return *scenario;
    journal.append("scenario-invalid", {{"reason", scenario.error().description}});
    return Scenario();
}

std::unique_ptr<WorkspaceWorld> makeWorkspace(const Scenario& scenario, Journal& journal) {
    auto made = WorkspaceWorld::make(scenario, journal);
    if (made) return std::move(*made);
    journal.append("scenario-invalid", {{"reason", made.error().description}});
    return std::move(*WorkspaceWorld::make(Scenario(), journal));
}

std::unique_ptr<AudioWorld> makeAudioWorld(const Scenario& scenario, Journal& journal,
                                           platform::Dispatcher& dispatcher) {
    AudioWorld::Options options;
    if (const char* path = std::getenv(platform::sim::kScenarioEnv); path != nullptr && *path)
        options.baseDirectory = std::filesystem::path(path).parent_path().string();
    auto made = AudioWorld::make(scenario, dispatcher, journal, options);
    if (made) return std::move(*made);
    journal.append("scenario-invalid", {{"reason", made.error().description}});
    return std::move(*AudioWorld::make(Scenario(), dispatcher, journal, options));
}

}  // namespace

int main(int argc, char** argv) {
    // Lines are written with write(2) and never buffered; both outputs live as long as the
    // process.
    static micdetector::LineOutput standardOutput(STDOUT_FILENO);
    static micdetector::LineOutput standardError(STDERR_FILENO);
    Journal& journal = Journal::shared();

    if (argc == 2 && std::string_view(argv[1]) == "--screen-geometry") {
        const Scenario scenario = loadScenario(journal);
        const auto workspace = makeWorkspace(scenario, journal);
        return micdetector::emitScreenGeometry(workspace->screens(), standardOutput, standardError);
    }

    // Before any thread exists, so every later thread inherits the mask and the signals reach
    // their sources only. (It fails only for invalid signal numbers.)
    (void)platform::blockSignalsInProcess({SIGTERM, SIGINT});
    micdetector::CallAppTables::shared();

    auto& dispatcher = platform::RealDispatcher::process();
    const Scenario scenario = loadScenario(journal);
    // The worlds, the player and the detector live for the whole process.
    auto* audioWorld = makeAudioWorld(scenario, journal, dispatcher).release();
    auto* workspace = makeWorkspace(scenario, journal).release();
    auto* player = new platform::sim::ScenarioPlayer(scenario.timeline(), journal);
    audioWorld->attach(*player);
    workspace->attach(*player);

    auto detector = micdetector::MicDetector::make(
        {*audioWorld, *workspace, dispatcher, standardOutput, standardError});
    detector->start();
    player->start();

    platform::SignalSource termSrc(SIGTERM, dispatcher.mainQueue());
    platform::SignalSource intSrc(SIGINT, dispatcher.mainQueue());
    const auto shutdown = [detector] {
        // Nothing is buffered, so the process may end at once.
        detector->shutdown([] { std::_Exit(0); });
    };
    for (auto* source : {&termSrc, &intSrc}) {
        source->setEventHandler(shutdown);
        (void)source->resume();
    }
    dispatcher.runMain();
    return 0;
}
