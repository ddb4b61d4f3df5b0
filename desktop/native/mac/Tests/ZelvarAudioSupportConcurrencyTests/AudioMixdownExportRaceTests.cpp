// The export runs on its own threads while the mixdown's task polls it and another thread may
// cancel the task: the export ends cancelled or completed, never half-written at the output, and
// the watchdog returns once, with the task's reason.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stop_token>
#include <thread>

#include "TwoTrackRecording.h"
#include "ZelvarAudioSupport/AudioMixdownExport.h"
#include "zelvar/platform/media/composition.h"
#include "zelvar/platform/media/export_session.h"
#include "zelvar/platform/media/tone_fixture.h"
#include "zelvar/platform/real_dispatcher.h"

namespace fs = std::filesystem;
using namespace zelvar::audio;
using namespace zelvar::platform;
using namespace zelvar::platform::media;

TEST(AudioMixdownExportRace, TaskCancelledFromAnotherThreadWhileTheExportRuns) {
    char pattern[] = "/tmp/zelvar-export-race-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    ASSERT_TRUE(zelvar::audio::testing::writeTwoTrackTone(dir / "rec.m4a", 20));
    auto asset = openAudioAsset((dir / "rec.m4a").string());
    auto tracks = asset->loadAudioTracks();
    ASSERT_TRUE(tracks);
    auto composition = std::make_shared<Composition>();
    AudioMix mix;
    for (const auto& t : *tracks) {
        auto track = composition->addMutableTrack();
        ASSERT_TRUE(track->insertTimeRange(*t->loadTimeRange(), asset, t, MediaTime::zero()));
        mix.inputParameters.push_back(std::make_shared<AudioMixInputParameters>(track->trackID()));
    }

    RealDispatcher dispatcher;
    // The cancelling thread waits for the export to make progress, so the cancel lands while
    // both export threads run.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const fs::path output = dir / ("out-" + std::to_string(round) + ".m4a");
        auto made = makeM4AExportSession(composition, mix, output);
        ASSERT_TRUE(made);
        ExportSession& exporter = **made;
        std::stop_source task;
        std::jthread canceller([&] {
            while (exporter.progress() < 0.1f * float(round + 1) &&
                   exporter.status() != ExportSessionStatus::completed) {
                std::this_thread::yield();
            }
            task.request_stop();
        });
        const auto reason = AudioMixdown::exportWithBoundedProgress(
            exporter, [](const std::string&) {}, dispatcher, task.get_token());
        canceller.join();
        made->reset();  // waits for the export threads
        if (reason) {
            EXPECT_EQ(*reason, AudioMixdownExportCancellationReason::taskCancelled);
        }
        EXPECT_FALSE(fs::exists(exportPartialPath(output)));
        if (fs::exists(output)) {
            auto out = openAudioAsset(output.string())->loadAudioTracks();
            ASSERT_TRUE(out);
            EXPECT_EQ(out->size(), 1u);
        }
    }
    fs::remove_all(dir);
}
