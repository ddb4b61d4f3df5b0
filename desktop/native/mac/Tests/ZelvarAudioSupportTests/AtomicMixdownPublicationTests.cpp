/*
 * Runs AtomicMixdownPublication::publishValidated on real files in a temporary directory and
 * compares the whole directory afterwards. A publication swaps the canonical meeting.m4a with the
 * candidate, so the old recording first sits under the candidate's name; it then moves to the
 * backup name, or is removed when an identical backup is reused. A fence, if passed, can stop the
 * swap beforehand and records that it happened. In the cases here, a failure up to the swap is an
 * error with the files untouched, while trouble after it is still a success with cleanupPending
 * set.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ZelvarAudioSupport/AtomicMixdownPublication.h"
#include "zelvar/base/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace zelvar::audio;
using Error = AtomicMixdownPublicationError;

namespace {

class Publication : public ::testing::Test {
protected:
    void SetUp() override {
        write("meeting.m4a", "two-track");
        write("meeting.mixed.m4a", "mixed");
    }
    // Empties the folder, so that a table's next case starts afresh from SetUp.
    void TearDown() override {
        for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    }

public:
    // Public because the arrange lambdas call these helpers through a Publication&, which does not
    // give a derived test body access to protected members.
    fs::path path(const std::string& name) const { return dir_ / name; }
    void write(const std::string& name, const std::string& text) const {
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the next step reads or swaps it.
        std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
    }
    // File name -> contents of every file in the directory.
    std::map<std::string, std::string> files() const {
        // Comparing this map for equality also catches leftover or missing files, not just wrong
        // contents.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            out[e.path().filename().string()] = s.str();
        }
        return out;
    }

protected:
    zelvar::base::testing::TempDir temp_{"zelvar-publish"};
    // Members are initialised in declaration order, so temp_ must stay above dir_.
    fs::path dir_ = temp_.path();
};

using Files = std::map<std::string, std::string>;

}  // namespace

TEST_F(Publication, FilesAfterEachOutcome) {
    const Files before = {{"meeting.m4a", "two-track"}, {"meeting.mixed.m4a", "mixed"}};
    // A case names only the fields that differ from these defaults. Designated initialisers must
    // follow the declaration order, so a new field has to be placed with that in mind.
    struct Case {
        const char* name;
        std::function<void(Publication&)> arrange = {};
        std::string candidate = "meeting.mixed.m4a";
        std::string backup = "meeting.premix.m4a";
        bool reuseExistingBackup = false;
        bool useFence = true;
        bool cancelFenceFirst = false;
        // Empty means that success is expected; preserved, cleanupPending and warnings are
        // compared only then.
        std::optional<Error> error = {};
        Files after = {};
        std::string preserved = {};
        bool cleanupPending = false;
        std::vector<std::string> warnings = {};
        // Read from the fence, not from the result, so the "no fence" case keeps false although
        // its swap takes place.
        bool published = false;
    };
    const fs::path other = fs::path("/tmp") / "elsewhere" / "meeting.premix.m4a";
    // Two cases show what follows the swap. With an identical backup and reuse allowed, the old
    // "two-track" under the candidate's name is redundant and goes away. With a backup holding
    // "older", that file is not overwritten: "two-track" stays in meeting.mixed.m4a, which is
    // reported as the preserved original with a warning.
    std::vector<Case> cases = {
        {.name = "published, no earlier backup",
         .after = {{"meeting.m4a", "mixed"}, {"meeting.premix.m4a", "two-track"}},
         .preserved = "meeting.premix.m4a",
         .published = true},
        {.name = "no fence",
         .useFence = false,
         .after = {{"meeting.m4a", "mixed"}, {"meeting.premix.m4a", "two-track"}},
         .preserved = "meeting.premix.m4a"},
        {.name = "candidate named through dot components",
         .candidate = "./../DIR/meeting.mixed.m4a",
         .after = {{"meeting.m4a", "mixed"}, {"meeting.premix.m4a", "two-track"}},
         .preserved = "meeting.premix.m4a",
         .published = true},
        {.name = "backup in another directory",
         .backup = other.string(),
         .error = Error::differentDirectory,
         .after = before},
        {.name = "fence cancelled first",
         .cancelFenceFirst = true,
         .error = Error::commitCancelled,
         .after = before},
        {.name = "identical backup reused",
         .arrange = [](Publication& p) { p.write("meeting.premix.m4a", "two-track"); },
         .reuseExistingBackup = true,
         .after = {{"meeting.m4a", "mixed"}, {"meeting.premix.m4a", "two-track"}},
         .preserved = "meeting.premix.m4a",
         .published = true},
        {.name = "backup promotion refused by an existing file",
         .arrange = [](Publication& p) { p.write("meeting.premix.m4a", "older"); },
         .after = {{"meeting.m4a", "mixed"},
                   {"meeting.mixed.m4a", "two-track"},
                   {"meeting.premix.m4a", "older"}},
         .preserved = "meeting.mixed.m4a",
         .cleanupPending = true,
         .warnings = {"mixdown-backup-promotion-failed"},
         .published = true},
        {.name = "candidate missing",
         .arrange = [](Publication& p) { fs::remove(p.path("meeting.mixed.m4a")); },
         .error = Error::candidateSyncFailed,
         .after = {{"meeting.m4a", "two-track"}}},
        {.name = "canonical missing: the swap fails",
         .arrange = [](Publication& p) { fs::remove(p.path("meeting.m4a")); },
         .error = Error::atomicSwapFailed,
         .after = {{"meeting.mixed.m4a", "mixed"}}},
    };
    for (auto& c : cases) {
        // The framework calls SetUp once per test, not once per row, so each row resets the
        // directory by hand; otherwise it would start from the files its predecessor left.
        TearDown();
        SetUp();
        if (c.arrange) c.arrange(*this);
        // A fence admits a single commit, so each row needs its own.
        FinalizationCommitFence fence;
        if (c.cancelFenceFirst) {
            ASSERT_TRUE(fence.cancelBeforeCommit());
        }
        // "DIR" stands for the directory's own name, reached again through "..".
        std::string named = c.candidate;
        if (auto at = named.find("DIR"); at != std::string::npos) {
            // The result is dir_/./../<own name>/meeting.mixed.m4a: the same file as the plain
            // path, but with a parent that differs as text. The case therefore passes only if the
            // directories are compared by what they refer to.
            named.replace(at, 3, dir_.filename().string());
        }
        const fs::path candidate = named.starts_with("./") ? dir_ / named : path(named);
        const fs::path backup = c.backup.starts_with("/") ? fs::path(c.backup) : path(c.backup);
        const auto r = AtomicMixdownPublication::publishValidated(path("meeting.m4a"), candidate,
                                                                  backup, c.reuseExistingBackup,
                                                                  c.useFence ? &fence : nullptr);
        // Checked before the result and without aborting, so a failing row reports both its files
        // and its outcome.
        EXPECT_EQ(files(), c.after) << c.name;
        if (c.error) {
            // Must be an ASSERT: calling error() on an expected that holds a value is undefined,
            // as is using r-> below on one that holds an error.
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(r.has_value())
                << c.name << ": " << errorCode(r.error()) << " " << candidate;
            // Only the file name is compared, so the spelling of the directory does not matter.
            EXPECT_EQ(r->preservedOriginalURL.filename(), c.preserved) << c.name;
            EXPECT_EQ(r->cleanupPending, c.cleanupPending) << c.name;
            EXPECT_EQ(r->warningCodes, c.warnings) << c.name;
        }
        // Stays true when the backup promotion fails, because the fence records the swap and not
        // the steps after it.
        EXPECT_EQ(fence.hasPublishedCanonical(), c.published) << c.name;
        if (c.cancelFenceFirst) {
            EXPECT_FALSE(fence.beginCommit()) << "fence stays cancelled";
        }
        // An empty optional never equals a value, so successful rows skip this block.
        if (c.error == Error::atomicSwapFailed) {
            EXPECT_TRUE(fence.cancelBeforeCommit());  // failed, no longer swapping
            EXPECT_FALSE(fence.beginCommit());
        }
    }
}

TEST_F(Publication, OneFenceAdmitsOneSwap) {
    FinalizationCommitFence fence;
    ASSERT_TRUE(AtomicMixdownPublication::publishValidated(
        path("meeting.m4a"), path("meeting.mixed.m4a"), path("meeting.premix.m4a"), false, &fence));
    // The first publication moved the old candidate away, and a missing candidate is an error of
    // its own, so a new one is needed to reach the fence's refusal.
    write("meeting.mixed.m4a", "another");
    const auto again = AtomicMixdownPublication::publishValidated(
        path("meeting.m4a"), path("meeting.mixed.m4a"), path("meeting.premix.m4a"), true, &fence);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), Error::commitCancelled);
    // A missing name would yield an empty string here and fail the comparison instead of throwing.
    EXPECT_EQ(files()["meeting.m4a"], "mixed");
}

TEST_F(Publication, FailedRemovalOfTheReusedBackupLeavesCleanupPending) {
    write("meeting.premix.m4a", "two-track");
    // Only removal is replaced; the swap still runs on disk, so the old recording is left under
    // the candidate's name when the removal fails.
    auto ops = AtomicMixdownPublication::Operations::live();
    ops.removeItem = [](const fs::path&) -> std::expected<void, zelvar::platform::PlatformError> {
        return std::unexpected(zelvar::platform::PlatformError::fromErrno(EACCES, "remove"));
    };
    const auto r =
        AtomicMixdownPublication::publishValidated(path("meeting.m4a"), path("meeting.mixed.m4a"),
                                                   path("meeting.premix.m4a"), true, nullptr, ops);
    ASSERT_TRUE(r.has_value());
    // Expects the backup path, cleanupPending true and no warnings, unlike a refused promotion,
    // which adds one. The extra parentheses keep the commas inside the braces from splitting the
    // macro's arguments.
    EXPECT_EQ(*r, (AtomicMixdownPublicationResult{path("meeting.premix.m4a"), true, {}}));
    EXPECT_EQ(files()["meeting.mixed.m4a"], "two-track");
}

TEST(AtomicMixdownPublicationCodes, ErrorCodesAndFailureCodeMapping) {
    // The code for backupPromotionFailed is the same string that a successful result carries as a
    // warning in the table above, so the two must change together.
    const std::pair<Error, const char*> codes[] = {
        {Error::differentDirectory, "mixdown-different-directory"},
        {Error::candidateSyncFailed, "mixdown-candidate-sync-failed"},
        {Error::commitCancelled, "mixdown-publication-cancelled"},
        {Error::atomicSwapFailed, "mixdown-atomic-swap-failed"},
        {Error::backupPromotionFailed, "mixdown-backup-promotion-failed"},
        {Error::directorySyncFailed, "mixdown-directory-sync-failed"},
    };
    for (const auto& [e, code] : codes) EXPECT_EQ(errorCode(e), code);

    // Errors with a code of their own keep it, and decodeFailed(1) puts its argument at the end.
    // Cancellation and platform errors share the general code, so neither the errno nor "move"
    // shows in it.
    const std::pair<MixdownStageError, const char*> mapped[] = {
        {AudioMixdownPublicationPreparationError::backupConflict, "mixdown-backup-conflict"},
        {AudioMixdownPublicationPreparationError::durationMismatch, "mixdown-duration-mismatch"},
        {Error::atomicSwapFailed, "mixdown-atomic-swap-failed"},
        {M4AValidationError::cancelled(), "m4a-validation-cancelled"},
        {M4AValidationError::decodeFailed(1), "m4a-decode-failed-1"},
        {MixdownTaskCancellation{}, "mixdown-publication-failed"},
        {zelvar::platform::PlatformError::fromErrno(ENOENT, "move"), "mixdown-publication-failed"},
    };
    for (const auto& [error, code] : mapped) {
        EXPECT_EQ(AudioMixdown::publicationFailureCode(error), code);
    }
}
