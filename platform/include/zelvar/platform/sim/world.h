// The simulated world: what stands in for the devices, applications, screens and input events
// of the desktop platform when the programs run here.
//
// A program builds its simulated platform from a scenario (a JSON file named by the environment
// variable ZELVAR_SIM_SCENARIO) and plays the scenario's timeline of events. What a person would
// see or hear of the program (a pasted text, a posted key event, a rendered status item, a mute
// change) is appended as JSON lines to the journal (a file named by ZELVAR_SIM_JOURNAL). With
// neither variable set the world is empty and the journal discards what it is given.
//
// Scenario file:
//   {
//     "<section>": ...,          // one object or array per simulated subsystem, read by its layer
//     "timeline": [ {"atMs": 250, "type": "<event type>", ...}, ... ]
//   }
// Timeline events are delivered in order of "atMs" (milliseconds after the player starts), events
// with equal times in file order. Each layer registers the event types it understands; an event
// of a type nobody registered is reported once on the journal as {"kind":"scenario-unhandled"}.
//
// Journal line: {"atMs": <ms since the journal was opened>, "kind": "<what>", ...fields}.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelvar/base/fd.h"
#include "zelvar/platform/clock.h"
#include "zelvar/platform/error.h"
#include "zelvar/platform/json.h"

namespace zelvar::platform::sim {

inline constexpr const char* kScenarioEnv = "ZELVAR_SIM_SCENARIO";
inline constexpr const char* kJournalEnv = "ZELVAR_SIM_JOURNAL";

struct ScenarioEvent {
    std::int64_t atMs = 0;
    std::string type;
    json::Value body;  // the whole event object, "atMs" and "type" included
};

class Scenario {
public:
    Scenario() = default;  // the empty world

    static std::expected<Scenario, PlatformError> parse(const std::string& text);
    static std::expected<Scenario, PlatformError> load(const std::string& path);
    // Loads the file named by ZELVAR_SIM_SCENARIO, or the empty world when it is unset.
    static std::expected<Scenario, PlatformError> fromEnvironment();

    // A top-level section, or null when the scenario has none.
    const json::Value& section(const std::string& name) const;
    const std::vector<ScenarioEvent>& timeline() const { return timeline_; }
    bool empty() const { return root_.is_null() || root_.empty(); }

private:
    json::Value root_;
    std::vector<ScenarioEvent> timeline_;
};

// Thread-safe appender of journal lines. Each line is written whole with one write(2).
class Journal {
public:
    // Discards everything (no file). "atMs" is read from `clock`'s awake timeline.
    explicit Journal(const Clock& clock = RealClock::instance());
    // Appends to `path`, creating it when missing.
    static std::expected<Journal*, PlatformError> open(const std::string& path,
                                                       const Clock& clock = RealClock::instance());
    // The process-wide journal: the file named by ZELVAR_SIM_JOURNAL, or a discarding one.
    static Journal& shared();
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Writes {"atMs":..., "kind": kind, ...fields}. Non-finite numbers are refused (nothing is
    // written and false returned).
    bool append(const std::string& kind,
                const json::OrderedValue& fields = json::OrderedValue::object());

    // Lines appended so far, kept in memory too so in-process tests can read them.
    std::vector<json::Value> lines() const;

    // Milliseconds since the journal was opened, on the awake clock.
    std::int64_t elapsedMs() const;

private:
    Journal(base::UniqueFd fd, const Clock& clock);
    base::UniqueFd fd_;
    const Clock& clock_;
    AwakeTime opened_;
    mutable std::mutex mutex_;
    std::vector<json::Value> lines_;
};

// Delivers a scenario's timeline to the handlers registered by type.
//   - start(): on a background thread as the awake timeline of the player's clock passes each
//     event's time (the real clock for the executables);
//   - deliverUntil(ms): synchronously, every event with atMs <= ms not yet delivered (for tests
//     driven on virtual time).
// Handlers run on the delivering thread; a layer that owns a queue hops onto it itself.
class ScenarioPlayer {
public:
    using Handler = std::function<void(const ScenarioEvent&)>;

    ScenarioPlayer(std::vector<ScenarioEvent> timeline, Journal& journal,
                   const Clock& clock = RealClock::instance());
    ~ScenarioPlayer();  // stops the background thread

    void on(const std::string& type, Handler handler);
    void start();
    void stop();
    void deliverUntil(std::int64_t ms);
    // True once every event has been delivered.
    bool finished() const;

private:
    void deliver(const ScenarioEvent& event);

    std::vector<ScenarioEvent> timeline_;
    Journal& journal_;
    const Clock& clock_;
    std::map<std::string, Handler> handlers_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::size_t next_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zelvar::platform::sim
