/*
 * Collects named times after `begin` and turns them into one line of offsets from the marker. With
 * marker 1000, entry 1020 and session 1350 the line reads "audio_startup_profile entryMs=20
 * sessionMs=350". Once it is emitted, further marks are ignored until the next `begin`.
 */
#include "ZelvarAudio/StartupProfile.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "zelvar/platform/stderr_writer.h"

namespace zelvar::audio {
namespace {

struct State {
    std::mutex lock;
    bool emitted = false;
    std::optional<std::int64_t> markerAtMs;
    std::vector<std::pair<std::string, std::int64_t>> marks;
    std::function<void(std::string_view)> writer;
};

State& state() {
    // Never deleted, so threads still running during process exit can use the lock and the marks.
    static State* s = new State();
    return *s;
}

// The caller must hold the lock. Marks made before `begin` are dropped, as there is no marker to
// measure from.
void markLocked(State& s, const std::string& name, std::int64_t atMs) {
    if (!s.markerAtMs || s.emitted) return;
    s.marks.emplace_back(name, atMs);
}

}  // namespace

void StartupProfile::begin(std::int64_t markerAtMs, std::int64_t atMs) {
    State& s = state();
    {
        std::lock_guard guard(s.lock);
        s.markerAtMs = markerAtMs;
        s.marks.clear();
        s.emitted = false;
    }
    std::lock_guard guard(s.lock);
    markLocked(s, "entry", atMs);
}

void StartupProfile::mark(const std::string& name, std::int64_t atMs) {
    State& s = state();
    std::lock_guard guard(s.lock);
    markLocked(s, name, atMs);
}

void StartupProfile::emitAtWriterAcceptance(std::int64_t atMs) {
    State& s = state();
    {
        std::lock_guard guard(s.lock);
        markLocked(s, "session", atMs);
    }
    std::string line;
    std::function<void(std::string_view)> writer;
    {
        std::lock_guard guard(s.lock);
        if (s.emitted || !s.markerAtMs) return;
        // Claimed under the lock, so of several simultaneous calls only one writes the line.
        s.emitted = true;
        line = "audio_startup_profile";
        for (const auto& [name, at] : s.marks) {
            // Saturating difference: a mark before the marker prints 0.
            std::int64_t elapsed = 0;
            if (__builtin_sub_overflow(at, *s.markerAtMs, &elapsed)) elapsed = INT64_MAX;
            line += " " + name + "Ms=" + std::to_string(std::max<std::int64_t>(0, elapsed));
        }
        // Copied so that the call below runs unlocked; a writer that itself calls `mark` would
        // otherwise deadlock.
        writer = s.writer;
    }
    if (writer)
        writer(line);
    else
        platform::StderrWriter::shared().writeLine(line);
}

void StartupProfile::setLineWriterForTesting(std::function<void(std::string_view)> writer) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.writer = std::move(writer);
}

// Keeps an installed line writer; setting an empty one brings back standard error.
void StartupProfile::resetForTesting() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.emitted = false;
    s.markerAtMs.reset();
    s.marks.clear();
}

}  // namespace zelvar::audio
