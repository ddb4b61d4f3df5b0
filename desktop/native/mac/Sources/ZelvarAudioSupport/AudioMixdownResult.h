// What the mixdown hands back: whether a mixed file was published, what it found in the source
// file, where the two-track original now lies, and at most one failure code.
//
// Failure codes: "mixdown-cancelled"; the source codes "no-usable-audio-source",
// "source-evidence-mismatch", "source-duration-outlier"; the export codes
// "mixdown-export-stalled", "mixdown-export-total-timeout", "mixdown-export-cancelled",
// "mixdown-export-failed"; the publication codes (see AtomicMixdownPublication) and every "m4a-"
// validation code. Failures that a stage reports only in its log line leave the code absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/AudioMixdownTrackInfo.h"

namespace zelvar::audio {

namespace AudioMixdown {
// The recorder compares a result's failure code with this.
inline constexpr const char* noUsableAudioSourceCode = "no-usable-audio-source";
}  // namespace AudioMixdown

struct AudioMixdownResult {
    // True only when a mixed single-stream file was validated and swapped into place.
    bool didMix = false;
    // Audio tracks found in the source file (0 when they could not be loaded).
    std::int64_t trackCount = 0;
    // The tracks described so far, in file order.
    std::vector<AudioMixdownTrackInfo> sourceTracks;
    // Duration of the file now at the output path.
    std::optional<double> outputDurationSeconds;
    // Where the two-track recording as written now lies.
    std::optional<std::filesystem::path> preservedOriginalURL;
    std::optional<std::string> failureCode;

    bool operator==(const AudioMixdownResult&) const = default;
};

}  // namespace zelvar::audio
