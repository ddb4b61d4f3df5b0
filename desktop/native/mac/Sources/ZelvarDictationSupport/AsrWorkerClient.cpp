/*
 * Runs a speech-recognition program as a child process and exchanges JSON with it, one object per
 * line. A request first makes sure a worker runs, then records its completion in the shared
 * `pending_` list under that worker's number, then queues its line for writing. Output comes back
 * through `receive`, which cuts it into lines, and `handle`, which matches transcriptions by id
 * and loads by the order they were sent. The numbers keep a retired worker, whose end is still to
 * be reported, apart from its successor.
 */
#include "ZelvarDictationSupport/AsrWorkerClient.h"

#include <unistd.h>

#include <climits>

#include "ZelvarDictationSupport/AudioLevel.h"

namespace zelvar::dictation {

using platform::json::OrderedValue;
using platform::json::Value;

// An empty setting in "/opt/app" gives "/opt/app/zelvar-asr-mac", and "bin/w" in "/opt/app/" gives
// "/opt/app/bin/w". The result is empty when a relative name has no directory to go with;
// `ensureProcess` takes that as a failure to start.
std::string resolveWorkerPath(const std::string& configured,
                              const std::string& executableDirectory) {
    if (!configured.empty() && configured.front() == '/') return configured;
    std::string name = configured.empty() ? std::string(kAsrWorkerName) : configured;
    if (executableDirectory.empty()) return {};
    std::string directory = executableDirectory;
    if (directory.back() != '/') directory.push_back('/');
    return directory + name;
}

std::string runningExecutableDirectory() {
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // An executable directly under the root keeps its slash: "/w" gives "/", where cutting at
    // position 0 would give an empty text, which means unknown.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Takes the worker's requests out of the lists before calling anything. A completion may send a
// new request, which appends to `transcriptions` and would upset a loop still walking it. Requests
// sent to other workers stay where they are.
void AsrWorkerClient::Requests::failWorker(std::uint64_t worker, const std::string& code) {
    std::vector<TranscribeCompletion> failed;
    for (auto it = transcriptions.begin(); it != transcriptions.end();) {
        if (it->worker == worker) {
            failed.push_back(std::move(it->done));
            it = transcriptions.erase(it);
        } else {
            ++it;
        }
    }
    LoadCompletion failedLoad;
    if (load && load->first == worker) {
        failedLoad = std::move(load->second);
        load.reset();
    }
    // From here on only local variables are used, so completions are free to change the lists.
    // Transcriptions fail in the order they were sent, then the load.
    for (auto& done : failed) {
        if (done) done(std::unexpected(AsrError{code}));
    }
    if (failedLoad) failedLoad(AsrError{code});
}

std::shared_ptr<AsrWorkerClient> AsrWorkerClient::make(
    platform::Dispatcher& dispatcher, std::string path,
    std::optional<std::string> executableDirectory) {
    // The constructor is private, which rules out make_shared. The object has to be owned by a
    // shared_ptr because `ensureProcess` and `receive` call weak_from_this and shared_from_this.
    return std::shared_ptr<AsrWorkerClient>(new AsrWorkerClient(
        dispatcher, std::move(path),
        executableDirectory ? std::move(*executableDirectory) : runningExecutableDirectory()));
}

AsrWorkerClient::AsrWorkerClient(platform::Dispatcher& dispatcher, std::string path,
                                 std::string executableDirectory)
    : dispatcher_(dispatcher),
      path_(std::move(path)),
      executableDirectory_(std::move(executableDirectory)),
      pending_(std::make_shared<Requests>()),
      writeQueue_(dispatcher.makeSerialQueue("zelvarapp.dictation.asr-write")) {}

AsrWorkerClient::~AsrWorkerClient() {
    stop();
    // Whoever asked for the load has let go of this client: the answer concerns no one.
    pending_->load.reset();
    // Every worker still running is ending now; its termination report completes what was
    // sent to it through the shared request list. Replies still on their way are not read.
    for (auto& [number, worker] : workers_) {
        if (worker.output) worker.output->cancel();
    }
}

std::optional<int> AsrWorkerClient::workerPid() const {
    if (!current_) return std::nullopt;
    auto it = workers_.find(*current_);
    if (it == workers_.end()) return std::nullopt;
    return it->second.process->pid();
}

// Returns true only with `current_` naming an entry of `workers_`, which `load` and `transcribe`
// rely on when they dereference it.
bool AsrWorkerClient::ensureProcess(bool reloadModel) {
    platform::dispatchPreconditionOnQueue(dispatcher_.mainQueue());
    if (current_) {
        auto it = workers_.find(*current_);
        // A worker can have ended before its termination report is handled. It then stays in
        // `workers_` under its old number while a new one is started below.
        if (it != workers_.end() && it->second.process->isRunning()) return true;
    }
    std::string executable = resolveWorkerPath(path_, executableDirectory_);
    if (executable.empty()) return false;

    // The number is taken for good only once the launch succeeds, so a failed launch leaves
    // `workersStarted_` unchanged.
    std::uint64_t number = workersStarted_ + 1;
    std::weak_ptr<AsrWorkerClient> weak = weak_from_this();
    auto& main = dispatcher_.mainQueue();
    // The report holds the client weakly, so a running worker does not keep it alive, but holds
    // the request list strongly. With the client gone, the list alone is enough to fail what the
    // worker still owed.
    auto launched = platform::ChildProcess::launch(
        {executable, {}}, main,
        [weak, requests = pending_, number](platform::ProcessTermination termination) {
            // An exit with status 3 gives "worker_exit_3", an end by signal 15 gives
            // "worker_signal_15".
            std::string code =
                termination.reason == platform::ProcessTermination::Reason::uncaughtSignal
                    ? "worker_signal_" + std::to_string(termination.status)
                    : "worker_exit_" + std::to_string(termination.status);
            if (auto self = weak.lock()) {
                self->workerExited(number, code);
            } else {
                requests->failWorker(number, code);
            }
        });
    if (!launched) return false;
    workersStarted_ = number;

    Worker worker;
    worker.number = number;
    worker.process = *launched;
    worker.output =
        std::make_unique<platform::ReadabilitySource>(worker.process->takeStandardOutput(), main);
    worker.output->setEventHandler([weak, number](std::string bytes) {
        // End of output: the reader stops by itself; the termination report follows.
        if (bytes.empty()) return;
        if (auto self = weak.lock()) self->receive(number, std::move(bytes));
    });
    if (!worker.output->resume()) {
        worker.process->closeStandardInput();
        worker.process->terminate();
        // Its termination report still arrives and finds nothing sent to it.
        workers_.emplace(number, std::move(worker));
        return false;
    }
    stdin_ = worker.process->standardInput();
    current_ = number;
    workers_.emplace(number, std::move(worker));

    // This has to follow the emplace above, since `sendLoad` looks the current worker up in
    // `workers_`. The load line is queued ahead of whatever the caller sends next, so a restarted
    // worker reads it before the transcription.
    if (reloadModel && wantedModel_) sendLoad(*wantedModel_);
    return true;
}

void AsrWorkerClient::load(const std::string& engine, const std::string& modelDir,
                           LoadCompletion done) {
    platform::dispatchPreconditionOnQueue(dispatcher_.mainQueue());
    // Remembered before the launch is tried: even when that fails, a worker started later by
    // `transcribe` is sent this model.
    wantedModel_ = Model{engine, modelDir};
    // Passing false keeps a fresh worker from being sent the same model twice, as the load is sent
    // below in either case.
    if (!ensureProcess(false)) {
        if (done) done(AsrError{"worker_launch_failed"});
        return;
    }
    // emplace destroys the older pair, which is how a replaced load's completion is dropped
    // uncalled.
    pending_->load.emplace(*current_, std::move(done));
    sendLoad(*wantedModel_);
}

void AsrWorkerClient::sendLoad(const Model& model) {
    OrderedValue request = OrderedValue::object();
    request["type"] = "load";
    request["engine"] = model.first;
    request["modelDir"] = model.second;
    // Noted for each load sent, including the reload after a restart that has no completion.
    // Replies to loads carry no model, so this queue is what tells `handle` which one was
    // answered.
    if (current_) workers_.at(*current_).loadsInFlight.push_back({model});
    send(request);
}

void AsrWorkerClient::transcribe(std::span<const float> samples, TranscribeCompletion done) {
    platform::dispatchPreconditionOnQueue(dispatcher_.mainQueue());
    if (!ensureProcess(true)) {
        if (done) done(std::unexpected(AsrError{"worker_unavailable"}));
        return;
    }
    ++nextId_;
    // The counter runs on across worker restarts, so an id such as "u7" is used once per client
    // and can be looked up without the worker's number.
    std::string id = "u" + std::to_string(nextId_);
    pending_->transcriptions.push_back({id, *current_, std::move(done)});
    OrderedValue request = OrderedValue::object();
    request["type"] = "transcribe";
    request["id"] = id;
    request["language"] = nullptr;
    // The samples are encoded before this call returns, so the span need not outlive it. Three
    // samples make 6 bytes of PCM and 8 characters of base64.
    request["pcm16"] = base64Encode(AudioLevel::pcm16LittleEndian(samples));
    send(request);
}

void AsrWorkerClient::unload() {
    platform::dispatchPreconditionOnQueue(dispatcher_.mainQueue());
    wantedModel_.reset();
    loadedModel_.reset();
    pending_->load.reset();
    // The entries are marked rather than removed, because their replies may still come and must be
    // matched in order. Retired workers are covered too.
    for (auto& [number, worker] : workers_) {
        for (auto& sent : worker.loadsInFlight) sent.givenUp = true;
    }
    if (current_) send(OrderedValue{{"type", "unload"}});
}

// The worker stays in `workers_` until its end is reported, and its requests stay pending until
// then. `wantedModel_` is kept, so the next `transcribe` starts a new worker and loads the model
// again.
void AsrWorkerClient::stop() {
    if (current_) {
        auto it = workers_.find(*current_);
        if (it != workers_.end()) {
            it->second.process->closeStandardInput();
            it->second.process->terminate();
        }
    }
    stdin_.reset();
    current_.reset();
}

void AsrWorkerClient::send(const OrderedValue& request) {
    if (!stdin_) return;
    auto text = platform::json::dump(request);
    if (!text) return;
    text->push_back('\n');
    // The queued write shares ownership of the descriptor, so it stays valid when `stop` or
    // `workerExited` resets `stdin_` in the meantime.
    writeQueue_->async([fd = stdin_, bytes = std::move(*text)] {
        // A worker that went away is reported by its termination, not here.
        fd->writeAll(bytes);
    });
}

void AsrWorkerClient::receive(std::uint64_t number, std::string bytes) {
    auto it = workers_.find(number);
    // Output that arrives after the worker's end was handled is dropped.
    if (it == workers_.end()) return;
    std::vector<Value> replies;
    bool refused = false;
    // Replies are collected first and handled after feed returns. A completion run from inside the
    // callback could release the client, and with it the buffer being read.
    it->second.buffer.feed(
        bytes,
        [&](std::string line) {
            // With exceptions turned off, a line that is no JSON comes back as discarded and is
            // skipped, as is JSON that is no object.
            Value reply = Value::parse(line, nullptr, false);
            if (!reply.is_discarded() && reply.is_object()) replies.push_back(std::move(reply));
        },
        [&](base::LineSplitter::Refused) { refused = true; });
    // Handling may call completions that release this client; nothing of it is touched after.
    auto self = shared_from_this();
    for (const auto& reply : replies) handle(number, reply);
    // A reply too long to read may have answered a request, which would then wait for ever: a
    // worker that sends one is ended, and its termination report fails what it still owes.
    if (refused) {
        if (auto worker = workers_.find(number); worker != workers_.end())
            worker->second.process->terminate();
    }
}

// Each branch runs its completion as the last step, after the state is updated, so a completion
// that calls back into the client finds the request already gone.
void AsrWorkerClient::handle(std::uint64_t number, const Value& reply) {
    auto type = reply.find("type");
    if (type == reply.end() || !type->is_string()) return;
    std::optional<std::string> id;
    if (auto it = reply.find("id"); it != reply.end() && it->is_string()) {
        id = it->get<std::string>();
    }
    auto worker = workers_.find(number);
    // Takes the reply to the oldest load sent to this worker; `last` when it answers the load
    // the pending completion waits for (the last one sent).
    struct LoadAnswer {
        std::optional<Model> model;
        bool givenUp = false;
        bool last = true;
    };
    auto answerLoad = [&]() -> LoadAnswer {
        if (worker == workers_.end() || worker->second.loadsInFlight.empty()) return {};
        Worker::LoadInFlight sent = std::move(worker->second.loadsInFlight.front());
        worker->second.loadsInFlight.pop_front();
        // With loads A and B sent, the first reply pops A and leaves B, so `last` is false; the
        // second pops B and `last` is true.
        return {std::move(sent.model), sent.givenUp, worker->second.loadsInFlight.empty()};
    };
    auto takeLoad = [&]() -> LoadCompletion {
        auto& load = pending_->load;
        // A load pending on another worker is left alone.
        if (!load || load->first != number) return {};
        LoadCompletion done = std::move(load->second);
        load.reset();
        return done;
    };
    auto takeTranscription = [&](const std::string& key) -> std::optional<TranscribeCompletion> {
        auto& list = pending_->transcriptions;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->id == key) {
                TranscribeCompletion done = std::move(it->done);
                list.erase(it);
                return done;
            }
        }
        return std::nullopt;
    };

    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "loaded") {
        // For loads A then B, the first reply sets `loadedModel_` to A and returns below; the
        // second sets it to B and completes the pending load. A reply with no load on record falls
        // back to the wanted model.
        const LoadAnswer answer = answerLoad();
        // A model loaded before an unload was released by the worker right after.
        if (!answer.givenUp) loadedModel_ = answer.model ? answer.model : wantedModel_;
        if (!answer.last) return;
        if (auto done = takeLoad()) done(std::nullopt);
    } else if (kind == "result") {
        if (!id) return;
        auto done = takeTranscription(*id);
        if (!done) return;
        AsrResult result;
        // A field that is absent or of another type keeps its default: empty text, no speech, 0
        // ms. A fractional `audioMs` such as 12.5 counts as another type.
        if (auto it = reply.find("text"); it != reply.end() && it->is_string()) {
            result.text = it->get<std::string>();
        }
        if (auto it = reply.find("speech"); it != reply.end() && it->is_boolean()) {
            result.speech = it->get<bool>();
        }
        if (auto it = reply.find("audioMs"); it != reply.end() && it->is_number_integer()) {
            result.audioMs = it->get<std::int64_t>();
        }
        if (*done) (*done)(std::move(result));
    } else if (kind == "error") {
        std::string code = "error";
        if (auto it = reply.find("code"); it != reply.end() && it->is_string()) {
            code = it->get<std::string>();
        }
        if (id) {
            if (auto done = takeTranscription(*id)) {
                if (*done) (*done)(std::unexpected(AsrError{code}));
                return;
            }
        }
        // An error without a transcription of its own answers a load: "load_failed", or the
        // worker refusing the load line itself ("bad_request" with no id).
        if (code != "load_failed" && id) return;
        if (code != "load_failed" &&
            (worker == workers_.end() || worker->second.loadsInFlight.empty())) {
            return;
        }
        const LoadAnswer answer = answerLoad();
        // Other codes mean the load line was refused, which leaves the model loaded earlier in
        // place.
        if (code == "load_failed") loadedModel_.reset();
        if (!answer.last) return;
        if (auto done = takeLoad()) done(AsrError{code});
    }
}

void AsrWorkerClient::workerExited(std::uint64_t number, const std::string& code) {
    if (auto it = workers_.find(number); it != workers_.end()) {
        if (it->second.output) it->second.output->cancel();
        workers_.erase(it);
    }
    // The late report of a retired worker must not clear the state of its successor. Clearing
    // comes before the completions run, so one that sends a new request starts a new worker.
    if (current_ == number) {
        current_.reset();
        stdin_.reset();
        loadedModel_.reset();
    }
    // Keep this client alive while completions run: one of them may release it.
    auto self = shared_from_this();
    pending_->failWorker(number, code);
}

}  // namespace zelvar::dictation
