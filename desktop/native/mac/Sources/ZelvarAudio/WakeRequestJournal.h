// The host's wake request files, written beside the status file and only read here: the wake
// request journal (the status path followed by ".wake-request.json", keys "requestedSequence"
// and "wakeAtMs") and the full-wake request journal (".full-wake-request.json", key
// "fullWakeSequence"). Both are one JSON object; the keys are required integer literals, other
// keys are ignored.
//
// The files come from another process, so a read takes only a regular file, refuses a final
// symlink, and stops at a size no request comes near; such a refusal is told apart from a file
// that is simply missing or malformed, so that the caller can report it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvar::audio {

struct WakeBoundaryRequest {
    std::int64_t requestedSequence = 0;
    std::int64_t wakeAtMs = 0;  // wall clock, Unix milliseconds
    bool operator==(const WakeBoundaryRequest&) const = default;
};

struct FullWakeRequest {
    std::int64_t fullWakeSequence = 0;
    bool operator==(const FullWakeRequest&) const = default;
};

std::filesystem::path wakeRequestJournalPath(const std::filesystem::path& statusPath);
std::filesystem::path fullWakeRequestJournalPath(const std::filesystem::path& statusPath);

// A request is some tens of bytes; a file larger than this is not one.
inline constexpr std::size_t kWakeRequestFileLimitBytes = 4096;

// Why a request file was refused without being read as a request.
enum class WakeRequestFileRefusal { symlink, tooLarge, notRegularFile };
// "symlink", "too-large", "not-regular-file".
std::string_view rawValue(WakeRequestFileRefusal refusal);

// What reading one request file gave: its bytes, nothing (missing or unreadable), or a refusal.
struct WakeRequestFileRead {
    std::optional<std::string> bytes;
    std::optional<WakeRequestFileRefusal> refusal;
};
WakeRequestFileRead readWakeRequestFile(const std::filesystem::path& path);

// What the refused file at `path` looks like now (its type, link target, size and change time),
// so that a refusal of the same file is recognised when it is read again.
std::string wakeRequestFileFingerprint(const std::filesystem::path& path,
                                       WakeRequestFileRefusal refusal);

// Nothing unless `bytes` is one JSON object holding the record's keys as integer literals.
std::optional<WakeBoundaryRequest> decodeWakeBoundaryRequest(std::string_view bytes);
std::optional<FullWakeRequest> decodeFullWakeRequest(std::string_view bytes);

}  // namespace zelvar::audio
