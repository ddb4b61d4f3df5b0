// The recorder's stop deadline cancels the mixdown's task from another thread while the export
// or the validations run (the recording's validation on its own thread beside the export): the
// mixdown returns one of the cancellation outcomes or a completed publication, and the disk holds
// the recording as written or the published mix with the recording as backup, never a partial
// candidate.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <stop_token>
#include <thread>

#include "TwoTrackRecording.h"
#include "ZelvarAudioSupport/AudioMixdown.h"
#include "zelvar/platform/file_ops.h"
#include "zelvar/platform/media/export_session.h"
#include "zelvar/platform/media/tone_fixture.h"

namespace fs = std::filesystem;
using namespace zelvar::audio;
using namespace zelvar::platform;
using namespace zelvar::platform::media;

TEST(AudioMixdownCancellationRace, CancelledFromAnotherThreadAtSeveralMoments) {
    char pattern[] = "/tmp/zelvar-mixdown-race-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path recording = dir / "rec.m4a";
    const fs::path candidate = dir / "rec.mixed.m4a";
    const fs::path backup = dir / "rec.premix.m4a";
    ASSERT_TRUE(zelvar::audio::testing::writeTwoTrackTone(dir / "template.m4a", 20));
    const std::string original = *file_ops::sha256File(dir / "template.m4a");

    const std::set<std::string> cancelledCodes = {"mixdown-cancelled", "mixdown-export-cancelled",
                                                  "m4a-validation-cancelled"};
    const struct {
        const char* moment;
        std::function<bool()> reached;
    } moments[] = {
        {"export under way", [&] { return fs::exists(exportPartialPath(candidate)); }},
        {"candidate in place", [&] { return fs::exists(candidate); }},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(m.moment);
        for (const auto& p : {recording, candidate, backup}) fs::remove(p);
        fs::copy_file(dir / "template.m4a", recording);
        std::stop_source task;
        std::jthread deadline([&](std::stop_token done) {
            while (!done.stop_requested() && !m.reached()) std::this_thread::yield();
            task.request_stop();
        });
        const AudioMixdownResult r = AudioMixdown::mixDownMultiTrackOutputIfNeeded(
            recording, {}, std::nullopt, 0, std::nullopt, nullptr, [](const std::string&) {},
            task.get_token());
        deadline.request_stop();
        deadline.join();

        EXPECT_FALSE(fs::exists(exportPartialPath(candidate)));
        EXPECT_FALSE(fs::exists(dir / "rec.echo-cancel.caf"));
        if (r.didMix) {
            EXPECT_EQ(*file_ops::sha256File(backup), original);
        } else {
            ASSERT_TRUE(r.failureCode);
            EXPECT_TRUE(cancelledCodes.contains(*r.failureCode)) << *r.failureCode;
            EXPECT_EQ(*file_ops::sha256File(recording), original);
            EXPECT_FALSE(fs::exists(backup));
        }
    }
    fs::remove_all(dir);
}
