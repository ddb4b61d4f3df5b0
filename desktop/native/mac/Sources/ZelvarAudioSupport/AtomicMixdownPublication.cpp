/*
 * Exchanges a finished mix with the existing recording and reports the outcome as a result or an
 * error. The steps that can refuse come before the swap; once it has succeeded, a failed step only
 * adds to the result, because the recording has already changed. The fence brackets the swap:
 * beginCommit must succeed first, and finishCommit then receives the swap's outcome. The swap,
 * move and removal go through Operations, while the candidate sync and the directory sync are
 * called directly. Errors become short code strings, which also serve as the result's warnings.
 */
#include "ZelvarAudioSupport/AtomicMixdownPublication.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zelvar/platform/file_ops.h"

namespace zelvar::audio {

namespace fs = std::filesystem;
namespace file_ops = platform::file_ops;

std::string errorCode(AtomicMixdownPublicationError error) {
    switch (error) {
        case AtomicMixdownPublicationError::differentDirectory:
            return "mixdown-different-directory";
        case AtomicMixdownPublicationError::candidateSyncFailed:
            return "mixdown-candidate-sync-failed";
        case AtomicMixdownPublicationError::commitCancelled:
            return "mixdown-publication-cancelled";
        case AtomicMixdownPublicationError::atomicSwapFailed:
            return "mixdown-atomic-swap-failed";
        case AtomicMixdownPublicationError::backupPromotionFailed:
            return "mixdown-backup-promotion-failed";
        case AtomicMixdownPublicationError::directorySyncFailed:
            return "mixdown-directory-sync-failed";
    }
    // The switch has no default, so this is reached only by a value outside the enumerators.
    return "mixdown-publication-failed";
}

namespace {

// The parent directory with "." and ".." resolved (lexically, as a file URL is standardized).
fs::path standardizedParent(const fs::path& file) {
    // The error code overload does not throw; if the path cannot be made absolute, it is compared
    // as given. "/a/b/../x.m4a" yields "/a". Symbolic links are not followed, so two spellings of
    // one directory through a link count as different.
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec);
    if (ec) absolute = file;
    fs::path parent = absolute.lexically_normal().parent_path();
    return parent;
}

// Opens the candidate read-write and flushes it to storage.
std::expected<void, platform::PlatformError> synchronizeCandidate(const fs::path& path) {
    // Without O_CREAT a missing candidate is an error here instead of becoming an empty file that
    // could be swapped in.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(platform::PlatformError::fromErrno(errno, "open"));
    // The outcome is held until the descriptor is closed, so a failed sync does not leak it.
    auto synced = file_ops::syncFd(fd);
    ::close(fd);
    return synced;
}

}  // namespace

AtomicMixdownPublication::Operations AtomicMixdownPublication::Operations::live() {
    Operations ops;
    ops.moveItem = [](const fs::path& from, const fs::path& to) {
        return file_ops::moveNoReplace(from, to);
    };
    ops.removeItem = [](const fs::path& at) -> std::expected<void, platform::PlatformError> {
        std::error_code ec;
        // fs::remove returns false with no error when nothing exists at the path. That case is
        // reported as ENOENT, so success means a file really was removed.
        if (!fs::remove(at, ec) || ec) {
            return std::unexpected(
                platform::PlatformError::fromErrno(ec ? ec.value() : ENOENT, "remove"));
        }
        return {};
    };
    ops.swap = [](const fs::path& a, const fs::path& b) { return file_ops::exchange(a, b); };
    return ops;
}

std::expected<AtomicMixdownPublicationResult, AtomicMixdownPublicationError>
AtomicMixdownPublication::publishValidated(const fs::path& canonical, const fs::path& candidate,
                                           const fs::path& backup, bool reuseExistingBackup,
                                           FinalizationCommitFence* commitFence) {
    return publishValidated(canonical, candidate, backup, reuseExistingBackup, commitFence,
                            Operations::live());
}

std::expected<AtomicMixdownPublicationResult, AtomicMixdownPublicationError>
AtomicMixdownPublication::publishValidated(const fs::path& canonical, const fs::path& candidate,
                                           const fs::path& backup, bool reuseExistingBackup,
                                           FinalizationCommitFence* commitFence,
                                           const Operations& operations) {
    // 1. All three in one directory.
    const fs::path directory = standardizedParent(canonical);
    if (standardizedParent(candidate) != directory || standardizedParent(backup) != directory) {
        return std::unexpected(AtomicMixdownPublicationError::differentDirectory);
    }
    // 2. The candidate is durable before it can become the recording.
    if (!synchronizeCandidate(candidate)) {
        // The names are untouched so far, and the fence has not been claimed, so it needs no
        // finishCommit.
        return std::unexpected(AtomicMixdownPublicationError::candidateSyncFailed);
    }
    // 3. Claim the commit; a fence the deadline already cancelled stops here.
    if (commitFence && !commitFence->beginCommit()) {
        return std::unexpected(AtomicMixdownPublicationError::commitCancelled);
    }
    // 4. The swap, outside the fence's lock.
    const auto swapped = operations.swap(canonical, candidate);
    // Comes before the error return, so a fence that began its commit also learns of a failed
    // swap. A null fence skips both the claim and this call.
    if (commitFence) commitFence->finishCommit(swapped.has_value());
    if (!swapped) return std::unexpected(AtomicMixdownPublicationError::atomicSwapFailed);

    // From here on nothing fails: the mixed file is the recording, the two-track file lies at the
    // candidate path.
    AtomicMixdownPublicationResult result;
    // Assumes the backup name will hold the two-track file; the failed move below corrects it.
    result.preservedOriginalURL = backup;
    if (reuseExistingBackup) {
        // The backup already exists here, so the result keeps pointing at it even if the removal
        // fails. Such a failure sets cleanupPending but adds no warning code.
        if (!operations.removeItem(candidate)) result.cleanupPending = true;
    } else if (!operations.moveItem(candidate, backup)) {
        // The two-track file still lies under the candidate name, so the result must name that
        // path for the caller to find it.
        result.preservedOriginalURL = candidate;
        result.warningCodes.push_back(
            errorCode(AtomicMixdownPublicationError::backupPromotionFailed));
        result.cleanupPending = true;
    }
    // Runs after the move or removal, so one sync covers those name changes and the swap. Failure
    // adds a warning but leaves cleanupPending as it was.
    if (!file_ops::syncDirectory(directory)) {
        result.warningCodes.push_back(
            errorCode(AtomicMixdownPublicationError::directorySyncFailed));
    }
    return result;
}

namespace AudioMixdown {

std::string publicationFailureCode(const MixdownStageError& error) {
    if (const auto* p = std::get_if<AudioMixdownPublicationPreparationError>(&error)) {
        return *p == AudioMixdownPublicationPreparationError::backupConflict
                   ? "mixdown-backup-conflict"
                   : "mixdown-duration-mismatch";
    }
    if (const auto* a = std::get_if<AtomicMixdownPublicationError>(&error)) return errorCode(*a);
    // This variant member supplies its own text, so the string is passed on unchanged.
    if (const auto* v = std::get_if<M4AValidationError>(&error)) return v->errorDescription();
    return "mixdown-publication-failed";
}

}  // namespace AudioMixdown

}  // namespace zelvar::audio
