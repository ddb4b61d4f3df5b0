// The speech-recognition worker as a child process: started on demand, asked to load a model,
// handed recorded samples to transcribe, and started again after it ended.
//
// Threads: every operation is called on the main queue and every completion runs there. The
// worker's output and termination reports are read on threads of the platform and only queue
// work to the main queue; requests are written in order on the serial queue
// "zelvarapp.dictation.asr-write", so the main queue never blocks on the worker.
//
// Every transcription completion runs exactly once: with the worker's answer, or with the code
// of the worker's end ("worker_exit_<status>", "worker_signal_<signal>") when the worker that was
// asked went away first, even when the client itself was released meanwhile. A load completion
// runs at most once: it is dropped uncalled when a newer load replaces it, when `unload` gives it
// up or when the client is released, so a retired worker never reports on a model its owner no
// longer waits for. There is no time-out: a worker that lives on without answering keeps its
// requests pending.
//
// The executable is the configured path when it is absolute; a bare name or a relative path is
// looked up beside the running executable, never through PATH or the current directory. It is
// started directly, without a shell, with no arguments.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/base/line_splitter.h"
#include "zelvar/platform/child_process.h"
#include "zelvar/platform/dispatch.h"
#include "zelvar/platform/json.h"

namespace zelvar::dictation {

inline constexpr const char* kAsrWorkerName = "zelvar-asr-mac";

struct AsrResult {
    std::string text;
    bool speech = false;
    std::int64_t audioMs = 0;
    bool operator==(const AsrResult&) const = default;
};

// A failure code: the worker's own ("load_failed", "not_loaded", "bad_request", ...) or one the
// client makes ("worker_unavailable", "worker_launch_failed", "worker_exit_<n>",
// "worker_signal_<n>", "error").
struct AsrError {
    std::string code;
    const std::string& text() const { return code; }
    bool operator==(const AsrError&) const = default;
};

using TranscribeCompletion = std::function<void(std::expected<AsrResult, AsrError>)>;
using LoadCompletion = std::function<void(std::optional<AsrError>)>;

// The executable to start for a configured worker path: absolute paths as they are, anything
// else (the empty text meaning the worker's own name) inside `executableDirectory`.
std::string resolveWorkerPath(const std::string& configured,
                              const std::string& executableDirectory);
// The directory of the running executable (from /proc/self/exe); empty when unknown.
std::string runningExecutableDirectory();

class AsrWorkerClient : public std::enable_shared_from_this<AsrWorkerClient> {
public:
    using Model = std::pair<std::string, std::string>;  // engine, model directory

    // Starts nothing. `executableDirectory` is where relative worker paths are looked up (the
    // running executable's directory unless told otherwise).
    static std::shared_ptr<AsrWorkerClient> make(
        platform::Dispatcher& dispatcher, std::string path,
        std::optional<std::string> executableDirectory = std::nullopt);
    // Stops the worker as `stop` does and drops a pending load uncalled; transcriptions still
    // pending complete when their worker has ended.
    ~AsrWorkerClient();
    AsrWorkerClient(const AsrWorkerClient&) = delete;
    AsrWorkerClient& operator=(const AsrWorkerClient&) = delete;

    // Asks for `modelDir` with `engine`; `done` gets nothing on success, or the failure. When
    // the worker cannot be started `done` runs at once with "worker_launch_failed". A newer load
    // replaces an older one still pending, whose completion is then dropped uncalled; the
    // replies to the older request do not complete the newer one.
    void load(const std::string& engine, const std::string& modelDir, LoadCompletion done);
    // Sends the samples (16 kHz mono, full scale ±1.0); when the worker cannot be started
    // `done` runs at once with "worker_unavailable".
    void transcribe(std::span<const float> samples, TranscribeCompletion done);
    // Forgets the wanted and the loaded model; tells a running worker to unload. A load still
    // pending is given up: its completion is dropped uncalled, and the worker's replies to the
    // loads sent before the unload confirm no model.
    void unload();
    // Closes the worker's input and sends it SIGTERM without waiting; its requests complete
    // when its end is reported.
    void stop();
    // Makes sure a worker runs (starting one when needed, and with `reloadModel` re-sending the
    // wanted model); false when it cannot be started.
    bool ensureProcess(bool reloadModel);

    const std::string& path() const { return path_; }
    const std::optional<Model>& loadedModel() const { return loadedModel_; }
    const std::optional<Model>& wantedModel() const { return wantedModel_; }
    // The running worker's process id, for tests and logs.
    std::optional<int> workerPid() const;

    // The requests sent and not yet answered, per worker start. Shared with the termination
    // report of each worker, which completes them even after the client was released.
    struct Requests {
        struct Transcription {
            std::string id;
            std::uint64_t worker = 0;
            TranscribeCompletion done;
        };
        std::vector<Transcription> transcriptions;  // in order of sending
        std::optional<std::pair<std::uint64_t, LoadCompletion>> load;

        // Completes every request sent to `worker` with `code`.
        void failWorker(std::uint64_t worker, const std::string& code);
    };

private:
    // A transcript of the longest recording is a few tens of kilobytes.
    static constexpr std::size_t kMaxReplyBytes = 4u << 20;

    struct Worker {
        std::uint64_t number = 0;
        std::shared_ptr<platform::ChildProcess> process;
        std::unique_ptr<platform::ReadabilitySource> output;
        // The unfinished line; a reply past the limit is dropped like one that is no JSON.
        base::LineSplitter buffer{kMaxReplyBytes};
        // The load requests sent to this worker and not yet answered, oldest first; those sent
        // before an unload are given up (the worker releases their model right after).
        struct LoadInFlight {
            Model model;
            bool givenUp = false;
        };
        std::deque<LoadInFlight> loadsInFlight;
    };

    AsrWorkerClient(platform::Dispatcher& dispatcher, std::string path,
                    std::string executableDirectory);

    void send(const platform::json::OrderedValue& request);
    void sendLoad(const Model& model);
    void receive(std::uint64_t worker, std::string bytes);
    void handle(std::uint64_t worker, const platform::json::Value& reply);
    void workerExited(std::uint64_t worker, const std::string& code);

    platform::Dispatcher& dispatcher_;
    const std::string path_;
    const std::string executableDirectory_;
    std::optional<std::uint64_t> current_;       // the worker requests go to
    std::map<std::uint64_t, Worker> workers_;    // started and not yet reported ended
    std::shared_ptr<platform::SharedFd> stdin_;  // the current worker's input
    std::uint64_t workersStarted_ = 0;
    std::int64_t nextId_ = 0;
    std::shared_ptr<Requests> pending_;
    std::optional<Model> loadedModel_;
    std::optional<Model> wantedModel_;
    std::shared_ptr<platform::DispatchQueue> writeQueue_;
};

}  // namespace zelvar::dictation
