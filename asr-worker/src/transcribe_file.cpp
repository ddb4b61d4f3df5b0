/*
 * Transcribes one WAV file and prints the result as a line of JSON. run_transcribe_file checks the
 * options, loads the engine, reads the samples, splits them and joins the chunk texts, stopping at
 * the first step that fails. The result goes to out, usage and failure messages to err. The status
 * is 0 for a printed result, 1 for a failed step and 2 for bad arguments.
 */
#include <algorithm>

#include "audio.h"
#include "clock.h"
#include "speech.h"
#include "text.h"
#include "worker.h"

namespace zelvar::asr {
namespace {

constexpr const char* kUsage =
    "usage: zelvar-asr-mac transcribe-file --engine gguf --model-dir <dir> <file.wav>";

// Flushing here lets the return value cover data still in the stream's buffer, so a full disk is
// noticed before the exit status is chosen.
bool print_line(std::FILE* stream, const std::string& line) {
    bool ok = std::fwrite(line.data(), 1, line.size(), stream) == line.size();
    ok = std::fputc('\n', stream) != EOF && ok;
    return std::fflush(stream) == 0 && ok;
}

// The value after the first occurrence of the option; nothing when absent or last.
const std::string* option_value(const std::vector<std::string>& args, std::string_view name,
                                bool& present) {
    const auto it = std::find(args.begin(), args.end(), name);
    present = it != args.end();
    if (!present || it + 1 == args.end()) return nullptr;
    // Points into args, so the vector must outlive the result and stay unchanged.
    return &*(it + 1);
}

}  // namespace

std::string TranscribeFileOutput::to_json() const {
    std::string line = "{\"audioMs\":" + std::to_string(audio_ms) +
                       ",\"loadMs\":" + std::to_string(load_ms) + ",\"ms\":" + std::to_string(ms) +
                       ",\"text\":";
    append_json_string(line, text);
    line.push_back('}');
    return line;
}

int run_transcribe_file(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    bool has_engine = false;
    bool has_model_dir = false;
    const std::string* engine = option_value(args, "--engine", has_engine);
    const std::string* model_dir = option_value(args, "--model-dir", has_model_dir);
    if (args.empty() || engine == nullptr || model_dir == nullptr) {
        print_line(err, kUsage);
        return 2;
    }
    if (*engine != "gguf") {
        print_line(err, "unknown engine " + *engine);
        return 2;
    }

    const Stopwatch load_watch;
    auto loaded = load_engine(*model_dir);
    if (!loaded) {
        print_line(err, "load failed: " + loaded.error());
        return 1;
    }
    const uint64_t load_ms = load_watch.elapsed_ms();
    std::unique_ptr<LoadedEngine> engine_handle = std::move(*loaded);

    // The path is taken by position, as the last argument, so it has to follow the options.
    auto samples = read_wav_samples(args.back());
    if (!samples) {
        print_line(err, "cannot read wav: " + samples.error().to_string());
        return 1;
    }

    // Reading the WAV counts in neither time: load_ms was taken before it and this watch starts
    // after it.
    const Stopwatch transcribe_watch;
    const VadResult vad = split_speech(*samples, VadConfig{});
    auto text = transcribe_chunks(
        *samples, vad,
        [&](std::span<const float> chunk) { return engine_handle->transcribe(chunk); },
        JoinRule::keep_empty);
    if (!text) {
        print_line(err, "transcribe failed: " + text.error());
        return 1;
    }
    const uint64_t ms = transcribe_watch.elapsed_ms();

    // The audio length covers the whole file, including silence that was never transcribed.
    const TranscribeFileOutput output{audio_ms(samples->size()), load_ms, ms, std::move(*text)};
    // A result that could not be written is not a success.
    return print_line(out, output.to_json()) ? 0 : 1;
}

}  // namespace zelvar::asr
