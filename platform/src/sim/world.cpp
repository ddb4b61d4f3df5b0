/*
 * Plays a scripted timeline of events and keeps a timed record of what happened. Scenario turns
 * JSON text into a root object and a list of events sorted by atMs; ScenarioPlayer walks that
 * list, either on its own thread after start() or on the caller's thread through deliverUntil().
 * Both take events through the shared cursor next_, so an event goes out once. An event without a
 * handler is written to the Journal, which keeps its lines in memory and, when it has a
 * descriptor, also appends them to a file.
 */
#include "zelvar/platform/sim/world.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace zelvar::platform::sim {
namespace {

constexpr const char* kSimDomain = "zelvar.sim";

PlatformError scenarioError(const std::string& text) { return PlatformError(kSimDomain, 1, text); }

}  // namespace

// The first bad event fails the whole parse, so no partly filled Scenario is returned. A missing
// timeline is accepted and leaves the list empty.
std::expected<Scenario, PlatformError> Scenario::parse(const std::string& text) {
    json::Value root = json::Value::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        return std::unexpected(scenarioError("scenario is not a JSON object"));
    }
    Scenario scenario;
    if (root.contains("timeline")) {
        const auto& events = root["timeline"];
        if (!events.is_array())
            return std::unexpected(scenarioError("\"timeline\" is not an array"));
        for (const auto& event : events) {
            // The types are checked before get() is called, because it would throw on a mismatch.
            // An atMs of 100 passes, while 100.0 is parsed as a floating-point number and refused.
            if (!event.is_object() || !event.contains("atMs") ||
                !event["atMs"].is_number_integer() || !event.contains("type") ||
                !event["type"].is_string()) {
                return std::unexpected(scenarioError(
                    "timeline event needs an integer \"atMs\" and a string \"type\""));
            }
            if (event["atMs"].get<std::int64_t>() < 0) {
                return std::unexpected(scenarioError("timeline event has a negative \"atMs\""));
            }
            scenario.timeline_.push_back(
                {event["atMs"].get<std::int64_t>(), event["type"].get<std::string>(), event});
        }
        // The player reads the list from front to back, so it has to be in time order. A stable
        // sort keeps file order for equal times: 50, 10, 50 becomes 10, the first 50, the second
        // 50.
        std::stable_sort(
            scenario.timeline_.begin(), scenario.timeline_.end(),
            [](const ScenarioEvent& a, const ScenarioEvent& b) { return a.atMs < b.atMs; });
    }
    // Moved only now, because events above is a reference into root.
    scenario.root_ = std::move(root);
    return scenario;
}

std::expected<Scenario, PlatformError> Scenario::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(PlatformError::fromErrno(errno, "cannot open scenario " + path));
    std::stringstream buffer;
    buffer << in.rdbuf();
    return parse(buffer.str());
}

// An unset or empty variable gives an empty Scenario, but a path that is set and cannot be opened
// is an error.
std::expected<Scenario, PlatformError> Scenario::fromEnvironment() {
    const char* path = std::getenv(kScenarioEnv);
    if (path == nullptr || *path == '\0') return Scenario();
    return load(path);
}

// Returns a reference, not a copy: a found section lives as long as this Scenario, and a miss
// refers to a static null that outlives the call.
const json::Value& Scenario::section(const std::string& name) const {
    static const json::Value kNull;
    if (!root_.is_object()) return kNull;
    auto it = root_.find(name);
    return it == root_.end() ? kNull : *it;
}

Journal::Journal(const Clock& clock) : Journal(base::UniqueFd(), clock) {}
Journal::Journal(base::UniqueFd fd, const Clock& clock)
    : fd_(std::move(fd)), clock_(clock), opened_(clock.awakeNow()) {}

Journal::~Journal() = default;

// The caller owns the returned Journal. O_APPEND keeps what the file already holds and puts each
// write at its end.
std::expected<Journal*, PlatformError> Journal::open(const std::string& path, const Clock& clock) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid())
        return std::unexpected(PlatformError::fromErrno(errno, "cannot open journal " + path));
    return new Journal(std::move(fd), clock);
}

// Built once, on first use, and not deleted, so threads still running at exit can go on using it.
// If the file cannot be opened, the journal works from memory alone.
Journal& Journal::shared() {
    static Journal* journal = [] {
        const char* path = std::getenv(kJournalEnv);
        if (path != nullptr && *path != '\0') {
            if (auto opened = open(path)) return *opened;
        }
        return new Journal();
    }();
    return *journal;
}

std::int64_t Journal::elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.awakeNow() - opened_)
        .count();
}

// Fields are copied after atMs and kind, so a field with either name replaces the value set here.
// After a failed write the result is false, yet the line stays in memory.
bool Journal::append(const std::string& kind, const json::OrderedValue& fields) {
    json::OrderedValue line = json::OrderedValue::object();
    line["atMs"] = elapsedMs();
    line["kind"] = kind;
    if (fields.is_object()) {
        for (auto it = fields.begin(); it != fields.end(); ++it) line[it.key()] = it.value();
    }
    auto text = json::dump(line);
    if (!text) return false;
    std::string out = *text + "\n";
    // One lock covers the list and the file, so both get their lines in the same order and threads
    // cannot mix their output.
    std::lock_guard lock(mutex_);
    lines_.push_back(json::Value::parse(*text));
    return !fd_.valid() || base::write_all(fd_.get(), out) == 0;
}

std::vector<json::Value> Journal::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

ScenarioPlayer::ScenarioPlayer(std::vector<ScenarioEvent> timeline, Journal& journal,
                               const Clock& clock)
    : timeline_(std::move(timeline)), journal_(journal), clock_(clock) {}

ScenarioPlayer::~ScenarioPlayer() { stop(); }

void ScenarioPlayer::on(const std::string& type, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[type] = std::move(handler);
}

// The handler is copied under the lock and called without it, so it can call on() or finished()
// without a deadlock.
void ScenarioPlayer::deliver(const ScenarioEvent& event) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(event.type);
        if (it != handlers_.end()) handler = it->second;
    }
    if (handler) {
        handler(event);
    } else {
        json::OrderedValue fields;
        fields["type"] = event.type;
        fields["eventAtMs"] = event.atMs;
        journal_.append("scenario-unhandled", fields);
    }
}

// Delivers what is due up to and including ms. With times 0, 100, 100 and 250, deliverUntil(100)
// delivers three events and leaves next_ at 3.
void ScenarioPlayer::deliverUntil(std::int64_t ms) {
    for (;;) {
        const ScenarioEvent* event = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (next_ < timeline_.size() && timeline_[next_].atMs <= ms)
                event = &timeline_[next_++];
        }
        if (event == nullptr) return;
        deliver(*event);
    }
}

bool ScenarioPlayer::finished() const {
    std::lock_guard lock(mutex_);
    return next_ >= timeline_.size();
}

// Due times count from this one clock reading, so a slow handler does not shift the later ones.
void ScenarioPlayer::start() {
    if (thread_.joinable()) return;
    const AwakeTime begin = clock_.awakeNow();
    thread_ = std::thread([this, begin] {
        for (;;) {
            const ScenarioEvent* event = nullptr;
            {
                std::unique_lock lock(mutex_);
                if (next_ >= timeline_.size()) return;
                const AwakeTime due = begin + std::chrono::milliseconds(timeline_[next_].atMs);
                const Duration left = due - clock_.awakeNow();
                if (left > Duration::zero()) {
                    // The wait lets go of the mutex, and stop() can cut it short through
                    // stopping_.
                    wake_.wait_for(lock, left, [&] { return stopping_; });
                    if (stopping_) return;
                    continue;  // look at the clock again
                }
                if (stopping_) return;
                event = &timeline_[next_++];
            }
            deliver(*event);
        }
    });
}

// A handler may call this on the player's thread, which cannot join itself; the loop then ends at
// its next pass. stopping_ stays set, so a later start() delivers nothing.
void ScenarioPlayer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace zelvar::platform::sim
