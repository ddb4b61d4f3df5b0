// Reading, writing and deleting the small marker files that record a changed user setting.
// Reads and deletions touch regular files only: the last path component is never followed as a
// symbolic link, and a path naming anything else is left alone.
#pragma once

#include <string>
#include <variant>

namespace zelvar::dictation {

struct MarkerFile {
    struct Absent {};
    struct NotRegular {};  // something other than a regular file is there: left alone
    using Read = std::variant<Absent, NotRegular, std::string>;

    // The whole file, read through a descriptor opened without following a link.
    static Read read(const std::string& path);
    // Creates the parent directories (failure ignored), then replaces the file atomically.
    static bool write(const std::string& path, const std::string& bytes);
    // Deletes the file when it is a regular file; false when it was left alone or is gone.
    static bool remove(const std::string& path);
};

// What a marker path that is not a regular file is logged as (the path is the user's own
// configuration, so it is named).
std::string markerNotRegularDiagnostic(const std::string& path);

}  // namespace zelvar::dictation
