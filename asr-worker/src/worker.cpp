/*
 * Answers requests read line by line, or passes control to the transcribe-file command.
 * run_request_loop parses a line, lets ModelSlot handle the request and writes the reply before
 * reading on, so replies keep the order of the requests. The engine in the slot is the state
 * requests share: a load sets it, an unload drops it and a transcription needs it. A failed
 * request gets an error reply and the loop goes on.
 */
#include "worker.h"

#include <csignal>
#include <cstdlib>
#include <new>

#include "clock.h"
#include "speech.h"
#include "text.h"

namespace zelvar::asr {
namespace {

// Flushes after each line, since a client waiting on a pipe would otherwise not see a reply still
// held in the buffer.
bool write_line(std::FILE* output, const std::string& line) {
    flockfile(output);
    bool ok = std::fwrite(line.data(), 1, line.size(), output) == line.size();
    ok = ok && std::fputc('\n', output) != EOF;
    ok = ok && std::fflush(output) == 0;
    funlockfile(output);
    return ok;
}

ErrorResponse out_of_memory_reply(const Request& request) {
    if (const auto* transcribe = std::get_if<TranscribeRequest>(&request)) {
        // The id is still intact after the exception because handle takes the request by const
        // reference.
        return ErrorResponse{transcribe->id, "transcribe_failed", "out of memory"};
    }
    return ErrorResponse{std::nullopt, "load_failed", "out of memory"};
}

bool is_blank(std::string_view line) { return trim_unicode_space(line).empty(); }

}  // namespace

Response ModelSlot::handle(const Request& request, const Stopwatch& stopwatch) {
    if (const auto* load_request = std::get_if<LoadRequest>(&request))
        return load(*load_request, stopwatch);
    if (const auto* transcribe_request = std::get_if<TranscribeRequest>(&request)) {
        return transcribe(*transcribe_request, stopwatch);
    }
    // Only an unload is left here; it succeeds even when no engine is loaded.
    engine_.reset();
    return UnloadedResponse{};
}

Response ModelSlot::load(const LoadRequest& request, const Stopwatch& stopwatch) {
    // The old engine is still held during this call, so both can take up memory at once, and a
    // failed load leaves the old one in use.
    auto engine = load_engine(request.model_dir);
    if (!engine) return ErrorResponse{std::nullopt, "load_failed", std::move(engine.error())};
    // The old model goes only once the new one has loaded.
    engine_ = std::move(*engine);
    return LoadedResponse{stopwatch.elapsed_ms()};
}

Response ModelSlot::transcribe(const TranscribeRequest& request, const Stopwatch& stopwatch) {
    // Decoding comes before the engine check, so malformed audio is a bad_request even with no
    // model loaded.
    auto samples = decode_pcm16(request.pcm16);
    if (!samples) {
        if (samples.error().kind == Pcm16Error::Kind::odd_byte_count) {
            return ErrorResponse{request.id, "bad_request", "pcm16 has an odd byte count"};
        }
        return ErrorResponse{request.id, "bad_request",
                             "pcm16 is not base64: " + samples.error().description};
    }
    if (!engine_) return ErrorResponse{request.id, "not_loaded", "no model loaded"};
    const uint64_t length_ms = audio_ms(samples->size());
    const VadResult vad = split_speech(*samples, VadConfig{});
    auto text = transcribe_chunks(
        *samples, vad, [this](std::span<const float> chunk) { return engine_->transcribe(chunk); },
        JoinRule::drop_empty);
    if (!text) return ErrorResponse{request.id, "transcribe_failed", std::move(text.error())};
    return ResultResponse{request.id, std::move(*text), length_ms, stopwatch.elapsed_ms()};
}

void run_request_loop(std::FILE* input, std::FILE* output) {
    ModelSlot slot;
    char* buffer = nullptr;
    size_t capacity = 0;
    // Held for the whole loop; stdio locks are recursive, so getline can take it again on this
    // thread.
    flockfile(input);
    for (;;) {
        const ssize_t read = getline(&buffer, &capacity, input);
        if (read <= 0) break;
        // The view is good only until the next getline, which may overwrite or move the buffer.
        std::string_view line(buffer, static_cast<size_t>(read));
        if (!is_valid_utf8(line)) break;
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Blank lines get no reply, so a client must not count one for them.
        if (is_blank(line)) continue;

        std::variant<Request, RequestError> parsed;
        try {
            parsed = read_request(line);
        } catch (const std::bad_alloc&) {
            parsed = RequestError{"out of memory", 1, 1};
        }
        Response response;
        if (auto* error = std::get_if<RequestError>(&parsed)) {
            response = ErrorResponse{std::nullopt, "bad_request", error->to_string()};
        } else {
            // Starts after parsing, so the reported time leaves out the JSON reading but includes
            // the base64 decoding.
            const Stopwatch stopwatch;
            const Request& request = std::get<Request>(parsed);
            try {
                response = slot.handle(request, stopwatch);
            } catch (const std::bad_alloc&) {
                // Audio too large for this computer: the request fails, the worker goes on.
                response = out_of_memory_reply(request);
            }
        }
        if (!write_line(output, render_response(response))) break;
    }
    funlockfile(input);
    // getline allocates the buffer with malloc, so it is released with free.
    std::free(buffer);
    slot.release();
}

int run_worker(int argc, char** argv) {
    silence_engine_log();
    // A write to a closed pipe then fails with an error that write_line reports, instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && args.front() == "transcribe-file") {
        args.erase(args.begin());
        return run_transcribe_file(args, stdout, stderr);
    }
    run_request_loop(stdin, stdout);
    return 0;
}

}  // namespace zelvar::asr
