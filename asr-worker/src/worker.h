// The program's two modes: the JSON-lines request loop and the transcribe-file command.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "engine.h"
#include "protocol.h"

namespace zelvar::asr {

// Holds at most one loaded model and answers requests.
class ModelSlot {
public:
    // Handles one parsed request; the stopwatch started when the line was parsed.
    Response handle(const Request& request, const Stopwatch& stopwatch);
    bool loaded() const { return engine_ != nullptr; }
    void release() { engine_.reset(); }

private:
    Response load(const LoadRequest& request, const Stopwatch& stopwatch);
    Response transcribe(const TranscribeRequest& request, const Stopwatch& stopwatch);

    std::unique_ptr<LoadedEngine> engine_;
};

// Reads requests from input and writes replies to output until input ends, a line is not
// UTF-8 or a reply cannot be written.
void run_request_loop(std::FILE* input, std::FILE* output);

// The program's body: switches engine logging off and runs one of the two modes.
int run_worker(int argc, char** argv);

// What the transcribe-file command prints on success.
struct TranscribeFileOutput {
    uint64_t audio_ms = 0;
    uint64_t load_ms = 0;
    uint64_t ms = 0;
    std::string text;

    // One compact JSON object with its keys sorted: "audioMs", "loadMs", "ms", "text".
    std::string to_json() const;
};

// The transcribe-file command on the arguments after "transcribe-file"; returns the exit status.
int run_transcribe_file(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace zelvar::asr
