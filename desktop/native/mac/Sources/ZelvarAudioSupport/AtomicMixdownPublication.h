// AtomicMixdownPublication: puts the validated mixed candidate in place of the two-track
// recording in one atomic step, keeps the two-track file under the backup name, and makes both
// changes durable.
//
// The three paths share one directory (for meeting.m4a: meeting.mixed.m4a is the candidate and
// meeting.premix.m4a the backup). Order: directory rule; candidate synced to storage; the commit
// fence moved from open to swapping (a fence found in any other state stops the publication
// before anything on disk changes); the canonical and candidate names exchanged atomically; the
// fence marked published or failed; then, without failing any more, the two-track file (now at
// the candidate path) moved to the backup path or removed when an identical backup already
// exists, and the directory synced.
//
// Threads: publishValidated runs on the mixdown's task and blocks it for the file-system calls.
// The fence is the only shared state: the recorder's deadline may call cancelBeforeCommit from
// another thread at any time, and it is refused while the swap is under way. The swap itself runs
// outside the fence's lock.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ZelvarAudioSupport/AudioMixdownStageTypes.h"
#include "ZelvarAudioSupport/FinalizationCommitFence.h"
#include "ZelvarAudioSupport/M4AValidation.h"
#include "zelvar/platform/error.h"

namespace zelvar::audio {

struct AtomicMixdownPublicationResult {
    // Where the two-track recording lies after the swap: the backup path, or the candidate path
    // when promotion to the backup failed.
    std::filesystem::path preservedOriginalURL;
    // A file was left that should have been moved or removed.
    bool cleanupPending = false;
    // Problems after the commit that did not undo it, in the order met:
    // "mixdown-backup-promotion-failed", "mixdown-directory-sync-failed".
    std::vector<std::string> warningCodes;

    bool operator==(const AtomicMixdownPublicationResult&) const = default;
};

enum class AtomicMixdownPublicationError {
    differentDirectory,
    candidateSyncFailed,
    commitCancelled,
    atomicSwapFailed,
    // Reported as warnings, never returned by publishValidated.
    backupPromotionFailed,
    directorySyncFailed,
};

// The error's code (also its description), for example "mixdown-atomic-swap-failed".
std::string errorCode(AtomicMixdownPublicationError error);

class AtomicMixdownPublication {
public:
    // The file operations after the swap. `live()` uses the platform's file operations: a move
    // that never replaces an existing item, and removal. `swap` exchanges two names atomically;
    // tests replace it to hold a swap open.
    struct Operations {
        std::function<std::expected<void, platform::PlatformError>(const std::filesystem::path&,
                                                                   const std::filesystem::path&)>
            moveItem;
        std::function<std::expected<void, platform::PlatformError>(const std::filesystem::path&)>
            removeItem;
        std::function<std::expected<void, platform::PlatformError>(const std::filesystem::path&,
                                                                   const std::filesystem::path&)>
            swap;
        static Operations live();
    };

    static std::expected<AtomicMixdownPublicationResult, AtomicMixdownPublicationError>
    publishValidated(const std::filesystem::path& canonical, const std::filesystem::path& candidate,
                     const std::filesystem::path& backup, bool reuseExistingBackup,
                     FinalizationCommitFence* commitFence);

    // The same with other operations (tests).
    static std::expected<AtomicMixdownPublicationResult, AtomicMixdownPublicationError>
    publishValidated(const std::filesystem::path& canonical, const std::filesystem::path& candidate,
                     const std::filesystem::path& backup, bool reuseExistingBackup,
                     FinalizationCommitFence* commitFence, const Operations& operations);
};

// The task was cancelled (in a stage that has no code of its own for it).
struct MixdownTaskCancellation {
    bool operator==(const MixdownTaskCancellation&) const = default;
};

// Any error of the mixdown's validation and publication stages.
using MixdownStageError =
    std::variant<AudioMixdownPublicationPreparationError, AtomicMixdownPublicationError,
                 M4AValidationError, MixdownTaskCancellation, platform::PlatformError>;

namespace AudioMixdown {

// The failure code of a validation or publication error: the preparation codes
// "mixdown-backup-conflict" and "mixdown-duration-mismatch", a publication error's code, a
// validation error's code, and "mixdown-publication-failed" for anything else.
std::string publicationFailureCode(const MixdownStageError& error);

}  // namespace AudioMixdown

}  // namespace zelvar::audio
