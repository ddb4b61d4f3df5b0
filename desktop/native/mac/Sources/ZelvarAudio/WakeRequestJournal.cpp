/*
 * Derives a request file's path from the status path, reads the file under limits and decodes its
 * bytes, as separate steps that share no state. Reading sorts failures into refusals and silent
 * absence by errno, and decoding answers nothing for bad input. The fingerprint looks at the path
 * afresh, so it describes the file at that moment, not the one that was read.
 */
#include "ZelvarAudio/WakeRequestJournal.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "zelvar/base/input_file.h"
#include "zelvar/base/json_integer.h"
#include "zelvar/platform/json.h"

namespace zelvar::audio {

namespace {

using Json = platform::json::Value;

// The suffix goes after the whole file name and replaces no extension: "status.json" becomes
// "status.json.wake-request.json".
std::filesystem::path withSuffix(const std::filesystem::path& statusPath, const char* suffix) {
    return std::filesystem::path(statusPath.native() + suffix);
}

std::optional<Json> parseObject(std::string_view bytes) {
    // With exceptions off, malformed text comes back as a discarded value. An array or a bare
    // number parses, but is turned down as well.
    Json json = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return json;
}

std::optional<std::int64_t> integerMember(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return base::json::int64_by_rule(*found, base::json::IntegerRule::integerLiteral);
}

}  // namespace

std::filesystem::path wakeRequestJournalPath(const std::filesystem::path& statusPath) {
    return withSuffix(statusPath, ".wake-request.json");
}

std::filesystem::path fullWakeRequestJournalPath(const std::filesystem::path& statusPath) {
    return withSuffix(statusPath, ".full-wake-request.json");
}

std::string_view rawValue(WakeRequestFileRefusal refusal) {
    switch (refusal) {
        case WakeRequestFileRefusal::symlink:
            return "symlink";
        case WakeRequestFileRefusal::tooLarge:
            return "too-large";
        case WakeRequestFileRefusal::notRegularFile:
            return "not-regular-file";
    }
    return "unknown";
}

WakeRequestFileRead readWakeRequestFile(const std::filesystem::path& path) {
    WakeRequestFileRead read;
    auto fd = base::open_regular_for_reading(path.c_str(), base::FinalSymlink::refuse);
    if (!fd) {
        // Errors not listed here, such as ENOENT for a missing file, leave both fields empty.
        if (fd.error() == ELOOP) {
            read.refusal = WakeRequestFileRefusal::symlink;
        } else if (fd.error() == EISDIR || fd.error() == EINVAL) {
            read.refusal = WakeRequestFileRefusal::notRegularFile;
        }
        return read;
    }
    // Reading goes through the descriptor already opened, so replacing the file at `path` in
    // between cannot change what is read.
    auto bytes = base::read_bounded(fd->get(), kWakeRequestFileLimitBytes);
    if (bytes) {
        read.bytes = std::move(*bytes);
    } else if (bytes.error() == EFBIG) {
        read.refusal = WakeRequestFileRefusal::tooLarge;
    }
    return read;
}

std::string wakeRequestFileFingerprint(const std::filesystem::path& path,
                                       WakeRequestFileRefusal refusal) {
    std::error_code error;
    std::string print(rawValue(refusal));
    // The link itself is examined, not its target; a plain status call would follow it and the
    // symlink branch would never run.
    const auto status = std::filesystem::symlink_status(path, error);
    print += " type=" + std::to_string(static_cast<int>(status.type()));
    if (status.type() == std::filesystem::file_type::symlink) {
        print += " target=" + std::filesystem::read_symlink(path, error).native();
        // Returning here keeps the size and time calls below, which follow links, away from the
        // target.
        return print;
    }
    if (status.type() == std::filesystem::file_type::regular) {
        const auto size = std::filesystem::file_size(path, error);
        print += " size=" + std::to_string(error ? 0 : size);
    }
    const auto changed = std::filesystem::last_write_time(path, error);
    // The count is in the file clock's own ticks, so it serves for comparison only.
    if (!error) print += " changed=" + std::to_string(changed.time_since_epoch().count());
    return print;
}

std::optional<WakeBoundaryRequest> decodeWakeBoundaryRequest(std::string_view bytes) {
    const auto object = parseObject(bytes);
    if (!object) return std::nullopt;
    const auto sequence = integerMember(*object, "requestedSequence");
    const auto wakeAtMs = integerMember(*object, "wakeAtMs");
    if (!sequence || !wakeAtMs) return std::nullopt;
    return WakeBoundaryRequest{*sequence, *wakeAtMs};
}

std::optional<FullWakeRequest> decodeFullWakeRequest(std::string_view bytes) {
    const auto object = parseObject(bytes);
    if (!object) return std::nullopt;
    const auto sequence = integerMember(*object, "fullWakeSequence");
    if (!sequence) return std::nullopt;
    return FullWakeRequest{*sequence};
}

}  // namespace zelvar::audio
