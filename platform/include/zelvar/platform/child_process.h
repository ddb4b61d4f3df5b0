// Child processes spoken to over pipes: a running process with its termination report, a
// descriptor shared by the work that writes to it, and a reader that hands what arrives on a
// descriptor to a queue.
//
// Threads: each `ReadabilitySource` reads on a thread of its own and each `ChildProcess` waits
// for its child on a thread of its own; both only post their handlers to the queue they were
// given. Every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelvar/platform/dispatch.h"
#include "zelvar/platform/error.h"

namespace zelvar::platform {

// An open descriptor, closed when the last holder lets go. Work queued to write to it holds it
// too, so a descriptor is never closed (and its number reused) under a write in progress.
class SharedFd {
public:
    explicit SharedFd(int fd) : fd_(fd) {}
    ~SharedFd();
    SharedFd(const SharedFd&) = delete;
    SharedFd& operator=(const SharedFd&) = delete;

    int get() const { return fd_; }
    // Writes all of `bytes`, retrying short writes. A reader that went away gives false
    // (EPIPE) without raising SIGPIPE in the process.
    bool writeAll(std::string_view bytes) const;

private:
    const int fd_;
};

// Hands the bytes that arrive on a descriptor to a handler on `queue`, each read as one call, and
// an empty string once at end of input (or on a read error), after which it reads no more.
// The source owns the descriptor and closes it when destroyed. The handler is not called after
// cancel() (or the destructor) returns, except for a call already running.
class ReadabilitySource {
public:
    ReadabilitySource(int fd, DispatchQueue& queue);
    ~ReadabilitySource();
    ReadabilitySource(const ReadabilitySource&) = delete;
    ReadabilitySource& operator=(const ReadabilitySource&) = delete;

    void setEventHandler(std::function<void(std::string bytes)> handler);
    // Starts reading. Fails when the reader cannot be set up.
    std::expected<void, PlatformError> resume();
    void cancel();

    struct State;

private:
    std::shared_ptr<State> state_;
};

struct ProcessTermination {
    enum class Reason { exit, uncaughtSignal };
    Reason reason = Reason::exit;
    // The exit status, or the number of the signal that ended the process.
    int status = 0;
};

struct ChildLaunch {
    // Absolute path of the executable; a relative path is refused (no PATH search, nothing
    // relative to the current directory).
    std::string path{};
    // Arguments after the program name.
    std::vector<std::string> arguments{};
};

// A child started with pipes for its standard input and output and its standard error on the
// null device, with the parent's environment, no shell in between.
class ChildProcess {
public:
    // Starts the child; `onTermination` runs once on `queue` after it ended and was reaped.
    static std::expected<std::shared_ptr<ChildProcess>, PlatformError> launch(
        const ChildLaunch& launch, DispatchQueue& queue,
        std::function<void(ProcessTermination)> onTermination);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // False once the child has ended (possibly before its termination report ran).
    bool isRunning() const;
    // The write end of the child's standard input; null once closed.
    std::shared_ptr<SharedFd> standardInput() const;
    // Lets go of the write end (it closes once queued writes holding it are done).
    void closeStandardInput();
    // Takes the read end of the child's standard output (-1 after the first call).
    int takeStandardOutput();
    // Sends SIGTERM while the child has not been reaped; never signals a reused process id.
    void terminate();

    struct Waiter;

private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    std::shared_ptr<Waiter> waiter_;
    std::shared_ptr<SharedFd> stdin_;
    int stdout_ = -1;
};

}  // namespace zelvar::platform
