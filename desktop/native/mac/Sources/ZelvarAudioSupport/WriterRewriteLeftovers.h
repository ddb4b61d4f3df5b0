// What a killed writer leaves beside a recording. When the writer finishes a recording it
// rewrites it into the classic layout in a hidden temporary beside it, ".<name>.rewrite-XXXXXX"
// (the name cut to its first 200 bytes, six letters or digits in place of the X), and renames
// that over the recording. A process ended during the rewrite leaves the temporary behind: a
// whole copy of the recording that nothing else ever removes. The mixdown removes those of its
// recording before it starts.
//
// Only regular files of exactly that name, owned by this user and open in no process are
// removed: a rewrite still running holds its temporary open while it writes it. A removal in
// the instants a running rewrite holds no descriptor (before it opens the temporary, between
// closing it and renaming it) costs that rewrite its classic layout only: the recording it copies
// stays complete in the fragmented layout. Where the processes' open files cannot be read, and
// for a recording whose name is longer than 200 bytes (the shortened name may be another
// recording's), nothing is removed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvar::audio {

struct WriterRewriteLeftovers {
    // The temporaries' common name start for `recording`; nothing when its name is too long to
    // tell its temporaries from another recording's.
    static std::optional<std::string> namePrefix(const std::filesystem::path& recording);
    // `fileName` is a rewrite temporary of the recording whose `namePrefix` is `prefix`.
    static bool isTemporaryName(std::string_view fileName, std::string_view prefix);
    // Removes the abandoned rewrite temporaries of `recording`; returns the paths removed.
    static std::vector<std::filesystem::path> removeAbandoned(
        const std::filesystem::path& recording);
};

}  // namespace zelvar::audio
