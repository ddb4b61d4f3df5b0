/*
 * Uploads a file as a series of numbered multipart requests and returns the meeting id from the
 * last reply. `run_upload` derives the chunk plan from the file size, opens the file and sends the
 * chunks strictly in order, each only after the one before was accepted. The data chunks are
 * followed by a closing request without bytes, whose reply is parsed into the result. The
 * descriptor's read position carries over from chunk to chunk, and the file is compared with its
 * starting state around each read. `upload_file` wraps all this and masks credentials in any
 * error.
 */
#include "uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <vector>

#include "http_client.h"
#include "service.h"
#include "text.h"
#include "zelvar/base/fd.h"
#include "zelvar/base/input_file.h"

namespace zelvar::core {

namespace {

// The chunk size stays between 1 MiB and 20 MiB.
constexpr std::uint64_t kMinChunkSize = 1048576;
constexpr std::uint64_t kMaxChunkSize = 20971520;
// Applies to each request, so a whole upload may take far longer than these 120 seconds.
constexpr long kUploadTimeoutMs = 120000;

constexpr const char* kFileChangedText = "file changed during upload";

UploadError io_error(int err) {
    return UploadError{UploadError::Kind::Io, std::system_category().message(err)};
}

UploadError invalid_response(std::string text) {
    return UploadError{UploadError::Kind::InvalidResponse, std::move(text)};
}

// The closing reply as a JSON object: "meeting_id" and "user_id" may each be a string or null,
// other members are ignored, a repeated or wrongly typed member makes the reply unreadable.
struct FinalResponse {
    std::optional<std::string> meeting_id;
    std::optional<std::string> user_id;
};

std::optional<FinalResponse> read_final_response(std::string_view body) {
    bool duplicate = false;
    // One set per open object, so the innermost is at the back. Only keys at depth 1, the members
    // of the outermost object, are recorded; the same names in nested objects do not count as
    // repeats.
    std::vector<std::set<std::string>> seen;
    const auto callback = [&](int depth, nlohmann::json::parse_event_t event,
                              nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) {
            seen.emplace_back();
        } else if (event == E::object_end) {
            if (!seen.empty()) seen.pop_back();
        } else if (event == E::key && depth == 1 && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            // A repeat must be caught during parsing, because the finished object holds each key
            // only once.
            if ((key == "meeting_id" || key == "user_id") && !seen.back().insert(key).second) {
                duplicate = true;
            }
        }
        // Returning true keeps the element; false would make the parser discard it.
        return true;
    };
    // The final `false` turns exceptions off, so malformed text yields a discarded value, tested
    // next.
    const auto value = nlohmann::json::parse(body.begin(), body.end(), callback, false);
    if (value.is_discarded() || duplicate || !value.is_object()) return std::nullopt;
    FinalResponse out;
    for (const auto& [key, slot] :
         {std::pair{"meeting_id", &out.meeting_id}, std::pair{"user_id", &out.user_id}}) {
        const auto it = value.find(key);
        // A missing member and a null both leave the slot empty, while a number such as 7 makes
        // the whole reply unreadable.
        if (it == value.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *slot = it->get<std::string>();
    }
    return out;
}

// Finished means that the closing request got a 2xx status; its result can still be an error when
// the reply names no meeting.
enum class ChunkOutcome { Accepted, Finished, Failed };

struct SendResult {
    ChunkOutcome outcome;
    // The default is only a filler for Accepted, where `run_upload` goes on without reading it.
    std::expected<UploadResult, UploadError> finished = std::unexpected(invalid_response(""));
};

SendResult send_chunk(HttpClient& client, const std::string& url, const UploadOptions& options,
                      std::uint32_t index, std::uint32_t chunk_total, std::span<const char> bytes) {
    std::vector<TextField> fields;
    // Eight fixed fields and up to three optional ones.
    fields.reserve(11);
    fields.push_back({"chunk_number", std::to_string(index)});
    fields.push_back({"chunk_total", std::to_string(chunk_total)});
    fields.push_back({"id", options.file_id});
    fields.push_back({"meeting_id", options.meeting_id});
    fields.push_back({"filename", options.filename});
    fields.push_back({"title", options.title});
    fields.push_back({"localTime", options.local_time});
    // A bearer token wins over the API key: it travels as a header, and the key is then left out
    // of the form.
    if (!options.bearer_token && options.api_key) fields.push_back({"api_key", *options.api_key});
    if (options.template_name) fields.push_back({"template_name", *options.template_name});
    if (options.speakers_number) {
        fields.push_back({"speakers_number", std::to_string(*options.speakers_number)});
    }
    fields.push_back({"from_desktop", "true"});

    auto reply = client.post_multipart(url, options.bearer_token, fields,
                                       FilePart{"file", options.filename, bytes});
    // Only a failed transfer ends here; an HTTP error status still counts as a reply and is mapped
    // below.
    if (!reply) {
        return {ChunkOutcome::Failed, std::unexpected(UploadError{UploadError::Kind::Network,
                                                                  reply.error().description})};
    }
    // Indexes start at 0, so with a total of 3 the closing request is index 2.
    const bool closing = index + 1 == chunk_total;
    if (reply->status >= 200 && reply->status <= 299) {
        if (!closing) return {ChunkOutcome::Accepted};
        // A body that could not be read to its end arrives empty, so it ends as an InvalidResponse
        // error although the status was a success.
        return {ChunkOutcome::Finished,
                parse_final_response(to_valid_utf8(reply->body), chunk_total)};
    }
    return {ChunkOutcome::Failed,
            std::unexpected(map_status_error(reply->status, to_valid_utf8(reply->body)))};
}

}  // namespace

std::string UploadError::display() const {
    switch (kind) {
        case Kind::UnsupportedFileType:
            return "Unsupported file type";
        case Kind::FreeMinutesOver:
            return "Your free minutes are over";
        case Kind::AlreadyUploaded:
            return "File is already uploaded";
        case Kind::PlanUpgradeRequired:
            return "Upgrade to Tavo or Vorna to upload files over 1 GB";
        case Kind::FileTooLarge:
            return "File size exceeds 3 GB";
        case Kind::RecordingTooShort:
            return "Recording too short (under 5 seconds)";
        case Kind::NotEnoughMinutes:
            return "Not enough minutes to process file";
        case Kind::Server:
            return "Server error: " + payload;
        case Kind::Network:
            return "Network error: " + payload;
        case Kind::Io:
            return "IO error: " + payload;
        case Kind::InvalidResponse:
            return "Invalid response: " + payload;
    }
    // A kind without a case above falls back to its bare payload.
    return payload;
}

// Aims at two data chunks, then applies the size bounds and adds one for the closing request.
// 10,000,000 bytes give chunks of 5,000,000 and a total of 3. 104,857,600 bytes would give
// 52,428,800, are capped at 20,971,520 and need 5 data chunks, a total of 6. A single byte gives a
// chunk size of 1,048,576 and a total of 2.
ChunkPlan plan_chunks(std::uint64_t file_size) {
    // Half the size rounded up, written so that no addition can overflow.
    std::uint64_t chunk = file_size / 2 + file_size % 2;
    if (chunk < kMinChunkSize) chunk = kMinChunkSize;
    if (chunk > kMaxChunkSize) chunk = kMaxChunkSize;
    const std::uint64_t data_chunks = file_size / chunk + (file_size % chunk != 0 ? 1 : 0);
    return ChunkPlan{file_size, chunk, static_cast<std::uint32_t>(data_chunks + 1)};
}

// The codes carry this service's own meanings, which can differ from the HTTP standard: 414 stands
// for a file that is too large. The listed codes drop the body; any other status keeps its number
// and body in the payload.
UploadError map_status_error(long status, std::string_view body) {
    using K = UploadError::Kind;
    switch (status) {
        case 402:
            return {K::FreeMinutesOver, {}};
        case 409:
            return {K::AlreadyUploaded, {}};
        case 414:
            return {K::FileTooLarge, {}};
        case 415:
            return {K::UnsupportedFileType, {}};
        case 426:
            return {K::NotEnoughMinutes, {}};
        case 432:
            return {K::PlanUpgradeRequired, {}};
        case 433:
            return {K::RecordingTooShort, {}};
        default:
            return {K::Server, "HTTP " + std::to_string(status) + " " + std::string(body)};
    }
}

// Tries the JSON form first and then looks for a plain word, so "done meeting_id=m42" yields
// "m42". A `user_id` from readable JSON is kept even when the meeting id comes from the fallback.
// Both counts in the result are the total, since this is called once every chunk has been sent.
std::expected<UploadResult, UploadError> parse_final_response(std::string_view body,
                                                              std::uint32_t chunk_total) {
    const auto parsed = read_final_response(body);
    std::optional<std::string> user_id = parsed ? parsed->user_id : std::nullopt;
    if (parsed && parsed->meeting_id) {
        return UploadResult{*parsed->meeting_id, std::move(user_id), chunk_total, chunk_total};
    }
    constexpr std::string_view kPrefix = "meeting_id=";
    // The first word with the prefix wins, and the id runs to the next white space.
    for (const auto word : split_unicode_words(body)) {
        if (word.starts_with(kPrefix)) {
            return UploadResult{std::string(word.substr(kPrefix.size())), std::move(user_id),
                                chunk_total, chunk_total};
        }
    }
    return std::unexpected(
        invalid_response("no meeting_id in finalize response: " + std::string(body)));
}

namespace {

std::expected<UploadResult, UploadError> run_upload(const std::string& path,
                                                    const UploadOptions& options,
                                                    const std::atomic<bool>* cancel) {
    // `c_str()` readers stop at a NUL, so such a path would silently name a different file.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(io_error(EINVAL));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error(errno));
    // Refused before any request, since an empty file would have no data chunks, only the closing
    // one.
    if (st.st_size == 0) return std::unexpected(invalid_response("empty file"));
    const ChunkPlan plan = plan_chunks(static_cast<std::uint64_t>(st.st_size));

    const std::string url = join_base_url(effective_base_url(options.backend_url), "/api/video");

    // The same precedence as in `send_chunk`, so the value checked is the one that will be sent.
    const std::optional<std::string>& credential =
        options.bearer_token ? options.bearer_token : options.api_key;
    if (credential && has_line_break_or_nul(*credential)) {
        return std::unexpected(UploadError{UploadError::Kind::Network, kUnsafeCredentialText});
    }
    // Both credentials are listed, even though only one is sent.
    std::vector<std::string> secrets;
    if (options.api_key) secrets.push_back(*options.api_key);
    if (options.bearer_token) secrets.push_back(*options.bearer_token);
    auto client = HttpClient::create({kUploadTimeoutMs, cancel, std::move(secrets)});
    if (!client) {
        return std::unexpected(UploadError{UploadError::Kind::Network, client.error().description});
    }

    auto opened = base::open_regular_for_reading(path.c_str());
    if (!opened) return std::unexpected(io_error(opened.error()));
    const base::UniqueFd file = std::move(*opened);
    // The file as the upload found it: every chunk must come from this same content.
    struct stat at_start {};
    if (::fstat(file.get(), &at_start) != 0) return std::unexpected(io_error(errno));
    // The plan was computed from the earlier `stat` by path, and the path may lead to another file
    // by now. From here on the checks use the descriptor, so replacing the path no longer matters.
    if (at_start.st_size != st.st_size) {
        return std::unexpected(UploadError{UploadError::Kind::Io, kFileChangedText});
    }
    // Compares size and modification time, down to the nanosecond, with the values taken at
    // opening.
    const auto unchanged = [&]() -> std::expected<void, UploadError> {
        struct stat now {};
        if (::fstat(file.get(), &now) != 0) return std::unexpected(io_error(errno));
        if (now.st_size != at_start.st_size || now.st_mtim.tv_sec != at_start.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != at_start.st_mtim.tv_nsec) {
            return std::unexpected(UploadError{UploadError::Kind::Io, kFileChangedText});
        }
        return {};
    };

    // Resuming works because the plan depends on the file size alone: an unchanged file gives the
    // same boundaries again. With chunks of 20,971,520 bytes, starting at chunk 2 seeks to
    // 41,943,040.
    const std::uint32_t start = options.start_chunk.value_or(0);
    if (start != 0) {
        const std::uint64_t offset = static_cast<std::uint64_t>(start) * plan.chunk_size;
        if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
            return std::unexpected(io_error(errno));
        }
    }

    for (std::uint32_t index = start; index < plan.chunk_total; ++index) {
        // Covers the time between requests; the client watches the same flag during a transfer.
        if (cancel != nullptr && cancel->load()) {
            return std::unexpected(UploadError{UploadError::Kind::Network, "request cancelled"});
        }
        std::unique_ptr<char[]> buffer;
        std::size_t length = 0;
        // This runs before the closing request as well, so a file that changed after its last data
        // chunk is not finalized.
        if (auto same = unchanged(); !same) return std::unexpected(std::move(same.error()));
        // The closing round skips the read and sends an empty span over a null buffer.
        if (index + 1 < plan.chunk_total) {
            // Plain `new char[]` leaves the memory unset, which saves clearing up to 20 MiB that
            // the read overwrites; only the first `length` bytes are sent.
            buffer.reset(new char[plan.chunk_size]);
            // Fills the chunk unless the file ends first.
            auto got = base::read_full(file.get(), buffer.get(), plan.chunk_size);
            if (!got) return std::unexpected(io_error(got.error()));
            // The last data chunk may be short: 104,857,601 bytes leave a single byte for the
            // sixth.
            length = *got;
            // A change while the chunk was read leaves it part old, part new.
            if (auto same = unchanged(); !same) return std::unexpected(std::move(same.error()));
        }
        auto sent = send_chunk(*client, url, options, index, plan.chunk_total,
                               std::span<const char>(buffer.get(), length));
        switch (sent.outcome) {
            case ChunkOutcome::Accepted:
                // Continues the `for` loop, not the switch.
                continue;
            case ChunkOutcome::Finished:
            case ChunkOutcome::Failed:
                return std::move(sent.finished);
        }
    }
    // Reached only when `start_chunk` is at or beyond the total, so that the loop never runs; the
    // closing index itself always returns from inside.
    return std::unexpected(invalid_response("upload loop ended without finalize"));
}

}  // namespace

std::expected<UploadResult, UploadError> upload_file(const std::string& path,
                                                     const UploadOptions& options,
                                                     const std::atomic<bool>* cancel) {
    // Every failure of the upload passes through this one place, so the code above may put raw
    // reply text into a payload.
    auto result = run_upload(path, options, cancel);
    if (!result) {
        // A reply body may echo the credential back; it never reaches the host's error text.
        std::vector<std::string> secrets;
        if (options.api_key) secrets.push_back(*options.api_key);
        if (options.bearer_token) secrets.push_back(*options.bearer_token);
        // Only the payload is rewritten; the kind stays, so callers can still branch on it.
        result.error().payload = redact(std::move(result.error().payload), secrets);
    }
    return result;
}

}  // namespace zelvar::core
