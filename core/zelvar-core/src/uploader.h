// Chunked upload of one finished recording to the service's "/api/video" endpoint, with resume
// at a chunk index.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelvar::core {

struct UploadOptions {
    std::string file_id;
    std::string meeting_id;
    std::string filename;
    std::string title;
    std::string local_time;
    std::optional<std::string> api_key;
    std::optional<std::string> bearer_token;
    std::optional<std::uint32_t> start_chunk;
    std::optional<std::string> backend_url;
    std::optional<std::string> template_name;
    std::optional<std::uint32_t> speakers_number;
};

struct UploadResult {
    std::string meeting_id;
    std::optional<std::string> user_id;
    std::uint32_t chunks_uploaded = 0;
    std::uint32_t chunk_total = 0;
};

struct UploadError {
    enum class Kind {
        UnsupportedFileType,
        FreeMinutesOver,
        AlreadyUploaded,
        PlanUpgradeRequired,
        FileTooLarge,
        RecordingTooShort,
        NotEnoughMinutes,
        Server,
        Network,
        Io,
        InvalidResponse,
    };
    Kind kind;
    std::string payload;

    // The text the host sees.
    std::string display() const;
};

struct ChunkPlan {
    std::uint64_t file_size = 0;
    std::uint64_t chunk_size = 0;
    // Data chunks plus the closing request.
    std::uint32_t chunk_total = 0;
};

ChunkPlan plan_chunks(std::uint64_t file_size);

UploadError map_status_error(long status, std::string_view body);

std::expected<UploadResult, UploadError> parse_final_response(std::string_view body,
                                                              std::uint32_t chunk_total);

// Sends the chunks strictly one after the other; `cancel` ends the upload early (with a Network
// error) when the caller's environment goes away.
std::expected<UploadResult, UploadError> upload_file(const std::string& path,
                                                     const UploadOptions& options,
                                                     const std::atomic<bool>* cancel);

}  // namespace zelvar::core
