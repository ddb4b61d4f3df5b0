// Reading, writing and deleting the small marker files that record a changed user setting.
// Reads and deletions touch regular files only: the last path component is never followed as a
// symbolic link, and a path naming anything else is left alone. A marker is acted on only when
// the running user owns it: one that another user wrote says nothing of this user's settings.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <variant>

namespace zelvar::dictation {

struct MarkerFile {
    struct Absent {};
    struct NotRegular {};  // something other than a regular file is there: left alone
    struct NotOwned {};    // a regular file of another user: left alone
    using Read = std::variant<Absent, NotRegular, NotOwned, std::string>;

    // The whole file, read through a descriptor opened without following a link, provided
    // `owner` (the running user) owns it.
    static Read read(const std::string& path, uid_t owner = ::geteuid());
    // Creates the parent directories (failure ignored), then replaces the file atomically.
    static bool write(const std::string& path, const std::string& bytes);
    // Deletes the file when it is a regular file; false when it was left alone or is gone.
    static bool remove(const std::string& path);
};

// What a marker path that is not a regular file is logged as (the path is the user's own
// configuration, so it is named).
std::string markerNotRegularDiagnostic(const std::string& path);
// What a marker owned by another user is logged as.
std::string markerNotOwnedDiagnostic(const std::string& path);

}  // namespace zelvar::dictation
