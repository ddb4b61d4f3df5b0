// Signal sources and child processes that start with a clean signal state.
//
// Signals handled by the process are blocked in every thread and read through a signalfd by one
// reader thread, which queues each source's handler on the source's queue. For that to hold,
// the process must block them before any thread exists:
//
//   int main(int argc, char** argv) {
//       if (auto r = blockSignalsInProcess({SIGTERM, SIGINT, SIGUSR1, SIGUSR2}); !r) ...;
//       ...
//       SignalSource term(SIGTERM, dispatcher.mainQueue());
//       term.setEventHandler([] { ... });
//       term.resume();
//       dispatcher.runMain();
//   }
//
// Threads inherit the mask of the thread that creates them, so calling it first in main covers
// every later thread. Children started through spawnChild() get an empty mask and default
// dispositions for every signal instead of inheriting ours.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/platform/dispatch.h"
#include "zelvar/platform/error.h"

namespace zelvar::platform {

// Blocks `signals` in the calling thread (call it in main before starting any thread).
std::expected<void, PlatformError> blockSignalsInProcess(std::initializer_list<int> signals);

// Runs a handler on a queue each time the process receives `signo`. Several deliveries that the
// kernel merged while the signal was pending arrive as one. Destroying the source cancels it.
class SignalSource {
public:
    SignalSource(int signo, DispatchQueue& queue);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    int signalNumber() const { return signo_; }
    void setEventHandler(std::function<void()> handler);
    // Starts reading the signal. Fails (POSIX EINVAL) when the signal is not blocked in the
    // calling thread, which means blockSignalsInProcess() was not called for it first, or when
    // the signalfd or its reader thread cannot be set up.
    std::expected<void, PlatformError> resume();
    void cancel();

    struct State;

private:
    const int signo_;
    std::shared_ptr<State> state_;
};

struct SpawnRequest {
    // Executable path; looked up on PATH when it has no '/'.
    std::string path{};
    // Full argument vector; argv[0] is `path` when this is empty.
    std::vector<std::string> arguments{};
    // Environment ("NAME=value"); the parent's when empty.
    std::optional<std::vector<std::string>> environment{};
    // Descriptors of the child: {childFd, parentFd} pairs duplicated before exec.
    std::vector<std::pair<int, int>> descriptors{};
};

// Starts a child process with an empty signal mask and every signal at its default disposition
// (set through posix_spawn attributes). Returns its pid.
std::expected<pid_t, PlatformError> spawnChild(const SpawnRequest& request);

}  // namespace zelvar::platform
