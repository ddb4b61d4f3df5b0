// The speech-worker protocol: requests read from one input line, replies written as one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine.h"

namespace zelvar::asr {

struct LoadRequest {
    EngineKind engine = EngineKind::gguf;
    std::string model_dir;
};

struct TranscribeRequest {
    std::string id;
    std::string pcm16;
};

struct UnloadRequest {};

using Request = std::variant<LoadRequest, TranscribeRequest, UnloadRequest>;

// Why a line is not a request: the JSON reader's description and the position of the fault.
struct RequestError {
    std::string description;
    size_t line = 1;
    size_t column = 0;

    // The description followed by " at line L column C".
    std::string to_string() const;
};

// Parses one line (JSON white space around the object allowed, nothing else after it).
std::variant<Request, RequestError> read_request(std::string_view line);

// Replies. Each renders as one compact JSON object with "type" first and no line feed.
struct LoadedResponse {
    uint64_t ms = 0;
};
struct ResultResponse {
    std::string id;
    std::string text;
    uint64_t audio_ms = 0;
    uint64_t ms = 0;
};
struct ErrorResponse {
    std::optional<std::string> id;
    std::string code;
    std::string message;
};
struct UnloadedResponse {};

using Response = std::variant<LoadedResponse, ResultResponse, ErrorResponse, UnloadedResponse>;

std::string render_response(const Response& response);

}  // namespace zelvar::asr
