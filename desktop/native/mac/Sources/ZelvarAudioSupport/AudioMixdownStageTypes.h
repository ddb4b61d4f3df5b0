// Small types shared by the mixdown's export and publication stages.
#pragma once

namespace zelvar::audio {

// Why the export stage cancelled an export.
enum class AudioMixdownExportCancellationReason { stalled, totalDeadline, taskCancelled };

// Failures of the checks before publication: an existing backup that does not match the source,
// or a candidate whose duration does not match the expected mixed duration.
enum class AudioMixdownPublicationPreparationError { backupConflict, durationMismatch };

}  // namespace zelvar::audio
