#include "ZelvarAudioSupport/WriterRewriteLeftovers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

namespace zelvar::audio {

namespace fs = std::filesystem;

namespace {

// The writer keeps this much of the recording's name in its temporary's.
constexpr std::size_t kKeptNameBytes = 200;
// What the temporary's random part is made of.
constexpr std::size_t kRandomLength = 6;

bool isLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

using FileIdentity = std::pair<dev_t, ino_t>;

FileIdentity identity(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Those of `files` that a process holds open. Every process of this user is looked at (those
// of other users cannot be, and cannot write a file this user owns through a temporary they
// created themselves). Nothing when no process's open files can be read.
std::optional<std::set<FileIdentity>> heldOpen(const std::set<FileIdentity>& files) {
    if (DIR* own = ::opendir("/proc/self/fd")) {
        ::closedir(own);
    } else {
        return std::nullopt;
    }
    DIR* processes = ::opendir("/proc");
    if (!processes) return std::nullopt;
    std::set<FileIdentity> held;
    while (const dirent* process = ::readdir(processes)) {
        const std::string_view pid(process->d_name);
        if (pid.empty() || !std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const std::string fdPath = "/proc/" + std::string(pid) + "/fd";
        // Another user's process, or one that has just ended.
        DIR* descriptors = ::opendir(fdPath.c_str());
        if (!descriptors) continue;
        const int at = ::dirfd(descriptors);
        while (const dirent* descriptor = ::readdir(descriptors)) {
            if (descriptor->d_name[0] == '.') continue;
            struct stat st {};
            // The descriptor's link leads to the open file itself, also to one since unlinked.
            if (::fstatat(at, descriptor->d_name, &st, 0) != 0) continue;
            if (files.contains(identity(st))) held.insert(identity(st));
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return held;
}

}  // namespace

std::optional<std::string> WriterRewriteLeftovers::namePrefix(const fs::path& recording) {
    const std::string name = recording.filename().string();
    if (name.empty() || name.size() > kKeptNameBytes) return std::nullopt;
    return "." + name + ".rewrite-";
}

bool WriterRewriteLeftovers::isTemporaryName(std::string_view fileName, std::string_view prefix) {
    if (!fileName.starts_with(prefix)) return false;
    const std::string_view random = fileName.substr(prefix.size());
    return random.size() == kRandomLength && std::ranges::all_of(random, isLetterOrDigit);
}

std::vector<fs::path> WriterRewriteLeftovers::removeAbandoned(const fs::path& recording) {
    const auto prefix = namePrefix(recording);
    if (!prefix) return {};
    const fs::path directory =
        recording.parent_path().empty() ? fs::path(".") : recording.parent_path();
    std::vector<std::pair<fs::path, FileIdentity>> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!isTemporaryName(path.filename().string(), *prefix)) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        candidates.emplace_back(path, identity(st));
    }
    if (candidates.empty()) return {};

    std::set<FileIdentity> files;
    for (const auto& [path, id] : candidates) files.insert(id);
    const auto held = heldOpen(files);
    if (!held) return {};
    std::vector<fs::path> removed;
    for (const auto& [path, id] : candidates) {
        if (held->contains(id)) continue;
        // Still the file that was looked at.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || identity(st) != id) continue;
        if (::unlink(path.c_str()) == 0) removed.push_back(path);
    }
    return removed;
}

}  // namespace zelvar::audio
