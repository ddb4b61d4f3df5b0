// The recorder's CPU time for a long simulated meeting. The simulated world has no faster pace
// than real time, so the engine runs on the virtual dispatcher: the world's devices tick and
// the recorder's queues and timers run on virtual time, all on this thread, as fast as the CPU
// allows. Prints the CPU time of the recording (capture, conversion, AAC encoding), of the
// finalization (writer finish, mixdown with the offline echo cancellation, validation) and the
// virtual minutes recorded; leaves the recording and its status file in the given directory.
//
//   zelvar-recorder-bench SCENARIO OUT_DIR [MINUTES]
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ZelvarAudio/CaptureDriver.h"
#include "ZelvarAudio/CoreAudioUtils.h"
#include "ZelvarAudio/StartupProfile.h"
#include "ZelvarAudio/SystemAudioRecorder.h"
#include "zelvar/platform/sim/audio_world.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace {

using namespace zelvar;

// CPU seconds of this process and of its finished children (the echo-cancellation worker).
double cpuSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

double wallSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <class T>
T awaitTask(platform::VirtualDispatcher& dispatcher, const audio::AsyncTask<T>& task) {
    while (!task.isCompleted()) {
        dispatcher.runUntilIdle();
        if (task.isCompleted()) break;
        auto next = dispatcher.nextPendingDelay();
        if (!next) break;
        dispatcher.fastForwardBy(*next);
    }
    if (!task.isCompleted()) {
        std::fprintf(stderr, "recorder-bench: the task never completed\n");
        std::exit(1);
    }
    return *task.valueIfCompleted();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SCENARIO OUT_DIR [MINUTES]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path outDir = argv[2];
    const double minutes = argc > 3 ? std::atof(argv[3]) : 10.0;
    std::filesystem::create_directories(outDir);

    auto scenario = platform::sim::Scenario::load(argv[1]);
    if (!scenario) {
        std::fprintf(stderr, "recorder-bench: %s\n", scenario.error().description.c_str());
        return 1;
    }
    platform::VirtualDispatcher dispatcher;
    platform::sim::Journal journal(dispatcher.clock());
    platform::sim::AudioWorld::Options worldOptions;
    worldOptions.baseDirectory = std::filesystem::path(argv[1]).parent_path().string();
    auto world = platform::sim::AudioWorld::make(*scenario, dispatcher, journal, worldOptions);
    if (!world) {
        std::fprintf(stderr, "recorder-bench: %s\n", world.error().description.c_str());
        return 1;
    }
    auto quiet = [](std::string_view) {};
    audio::StartupProfile::setLineWriterForTesting(quiet);
    auto driver = audio::CaptureDriver::live(**world, dispatcher, quiet);

    audio::SystemAudioRecorder::Options options;
    options.output = outDir / "rec.m4a";
    options.statusPath = outDir / "rec.status.json";
    options.includeMic = true;
    options.startMarkerAtMs = driver.monotonicNowMs();
    options.markerKind = "manual-click";
    try {
        auto resolved =
            audio::resolveRuntimeMicInputAuthority(**world, std::nullopt, driver.monotonicNowMs());
        options.micSelection = resolved.selection;
        options.initialMicAuthority = resolved.descriptor;
    } catch (const std::exception&) {
        std::fprintf(stderr, "recorder-bench: no microphone in the scenario\n");
    }
    std::error_code ignored;
    for (const char* name : {"rec.m4a", "rec.status.json", "rec.premix.m4a", "rec.mixed.m4a"})
        std::filesystem::remove(outDir / name, ignored);
    auto recorder = audio::SystemAudioRecorder::make(std::move(options), driver, dispatcher, quiet);

    const double cpu0 = cpuSeconds();
    const double wall0 = wallSeconds();
    if (auto failure = awaitTask(dispatcher, recorder->start())) {
        std::fprintf(stderr, "recorder-bench: start failed: %s\n", failure->description().c_str());
        return 1;
    }
    const auto virtualMs = static_cast<std::int64_t>(minutes * 60000);
    for (std::int64_t elapsed = 0; elapsed < virtualMs; elapsed += 1000)
        dispatcher.fastForwardBy(std::chrono::milliseconds(1000));
    const double cpu1 = cpuSeconds();
    const double wall1 = wallSeconds();
    (void)awaitTask(dispatcher, recorder->stop());
    const double cpu2 = cpuSeconds();
    const double wall2 = wallSeconds();

    std::printf("virtual meeting recorded       %8.1f min\n", minutes);
    std::printf("recorder CPU, recording        %8.2f s  (%.2f s wall)\n", cpu1 - cpu0,
                wall1 - wall0);
    std::printf(
        "recorder CPU, finalization     %8.2f s  (%.2f s wall: finish, mixdown with echo "
        "cancellation, validation)\n",
        cpu2 - cpu1, wall2 - wall1);
    std::printf("recording                      %s\n", (outDir / "rec.m4a").c_str());
    return 0;
}
