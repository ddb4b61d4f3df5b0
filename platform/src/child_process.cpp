/*
 * Starts a child process with its standard input and output on pipes, streams a descriptor's bytes
 * to a dispatch queue, and reports how the child ended. launch() spawns the child and leaves a
 * detached thread waiting for it; that thread and the ChildProcess share a Waiter whose mutex also
 * guards the pipe ends. A ReadabilitySource needs its handler set before resume(), since bytes
 * read without one are dropped, and cancel() stops its thread for good. Callbacks run on the
 * queue, not on the threads that produce them.
 */
#include "zelvar/platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <thread>

#include "zelvar/platform/signals.h"

namespace zelvar::platform {

SharedFd::~SharedFd() {
    if (fd_ >= 0) ::close(fd_);
}

// Loops until every byte is written, since a pipe may accept only part of the data per call. On
// false, some leading bytes may already have gone out.
bool SharedFd::writeAll(std::string_view bytes) const {
    // SIGPIPE stays blocked on this thread for the write; one raised by it is taken back, so a
    // reader that went away shows as EPIPE only.
    sigset_t pipeSet;
    sigset_t previous;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    bool ok = true;
    bool broken = false;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            broken = errno == EPIPE;
            ok = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // A SIGPIPE that was pending before the write belongs to someone else and is left alone. The
    // zero timeout keeps sigtimedwait from blocking if none is pending.
    if (broken && sigismember(&pendingBefore, SIGPIPE) == 0) {
        timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

struct ReadabilitySource::State {
    State(int fd, std::shared_ptr<DispatchQueue> queue) : fd(fd), queue(std::move(queue)) {}
    ~State() {
        if (fd >= 0) ::close(fd);
        if (wake >= 0) ::close(wake);
    }

    // Thread body: waits for data or cancellation and posts each chunk of up to 65536 bytes. An
    // empty string tells the handler that the stream ended or failed, and nothing follows it.
    void loop() {
        std::array<char, 65536> chunk;
        for (;;) {
            std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
            int ready = ::poll(fds.data(), fds.size(), -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                post({});
                return;
            }
            // Checked before the read, so cancellation wins even when data is ready too. The
            // eventfd is not drained, so it stays readable once written.
            if (fds[1].revents != 0) return;  // cancelled
            ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                post({});
                return;
            }
            post(std::string(chunk.data(), static_cast<std::size_t>(n)));
        }
    }

    // Queues only a weak reference to the handler. If cancel() drops it before the queued block
    // runs, lock() fails and the bytes are discarded; a handler already running is kept alive by
    // its own reference.
    void post(std::string bytes) {
        std::weak_ptr<std::function<void(std::string)>> weak;
        {
            std::lock_guard lock(mutex);
            if (cancelled || !handler) return;
            weak = handler;
        }
        queue->async([weak, bytes = std::move(bytes)]() mutable {
            if (auto run = weak.lock()) (*run)(std::move(bytes));
        });
    }

    const int fd;
    int wake = -1;
    std::shared_ptr<DispatchQueue> queue;
    std::mutex mutex;
    std::shared_ptr<std::function<void(std::string)>> handler;
    bool cancelled = false;
    std::thread thread;
};

ReadabilitySource::ReadabilitySource(int fd, DispatchQueue& queue)
    : state_(std::make_shared<State>(fd, queue.shared_from_this())) {}

ReadabilitySource::~ReadabilitySource() { cancel(); }

void ReadabilitySource::setEventHandler(std::function<void(std::string bytes)> handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::make_shared<std::function<void(std::string)>>(std::move(handler));
}

// Starts the reader at most once: a second call, or one after cancel(), succeeds without doing
// anything.
std::expected<void, PlatformError> ReadabilitySource::resume() {
    std::lock_guard lock(state_->mutex);
    if (state_->thread.joinable() || state_->cancelled) return {};
    if (state_->wake < 0) {
        state_->wake = ::eventfd(0, EFD_CLOEXEC);
        if (state_->wake < 0) return std::unexpected(PlatformError::fromErrno(errno, "eventfd"));
    }
    // The raw pointer is enough because the destructor calls cancel(), which joins the thread
    // before state_ is released.
    state_->thread = std::thread([state = state_.get()] { state->loop(); });
    return {};
}

void ReadabilitySource::cancel() {
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        // Handlers queued already find their handler gone.
        state_->handler.reset();
        if (state_->wake >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(state_->wake, &one, sizeof one);
        }
        // Moved out so the join happens without the mutex. The loop may be waiting for that mutex
        // in post(), and joining while holding it would deadlock.
        thread = std::move(state_->thread);
    }
    if (thread.joinable()) thread.join();
}

// Shared by the ChildProcess and its waiting thread, so it outlives whichever finishes first.
struct ChildProcess::Waiter {
    std::mutex mutex;
    bool ended = false;
};

std::expected<std::shared_ptr<ChildProcess>, PlatformError> ChildProcess::launch(
    const ChildLaunch& launch, DispatchQueue& queue,
    std::function<void(ProcessTermination)> onTermination) {
    if (launch.path.empty() || launch.path.front() != '/') {
        return std::unexpected(PlatformError(domains::kPOSIX, ENOENT,
                                             "launch " + launch.path + ": not an absolute path"));
    }
    int input[2];
    int output[2];
    // O_CLOEXEC keeps these ends out of programs started elsewhere; a stray copy of a write end
    // would hold back end-of-file.
    if (::pipe2(input, O_CLOEXEC) != 0) {
        return std::unexpected(PlatformError::fromErrno(errno, "pipe"));
    }
    if (::pipe2(output, O_CLOEXEC) != 0) {
        // Saved first because close() may overwrite errno.
        int err = errno;
        ::close(input[0]);
        ::close(input[1]);
        return std::unexpected(PlatformError::fromErrno(err, "pipe"));
    }
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    SpawnRequest request;
    request.path = launch.path;
    // By convention the first argument is the program itself, so the caller's arguments start at
    // index 1.
    request.arguments.push_back(launch.path);
    request.arguments.insert(request.arguments.end(), launch.arguments.begin(),
                             launch.arguments.end());
    request.descriptors = {{0, input[0]}, {1, output[1]}};
    if (null >= 0) request.descriptors.push_back({2, null});
    // The child now has its own copies, so the parent drops its ends whether or not the spawn
    // worked. Keeping output[1] open would stop a reader of output[0] from ever seeing
    // end-of-file.
    auto pid = spawnChild(request);
    ::close(input[0]);
    ::close(output[1]);
    if (null >= 0) ::close(null);
    if (!pid) {
        ::close(input[1]);
        ::close(output[0]);
        return std::unexpected(pid.error());
    }

    std::shared_ptr<ChildProcess> process(new ChildProcess());
    process->pid_ = *pid;
    process->waiter_ = std::make_shared<Waiter>();
    process->stdin_ = std::make_shared<SharedFd>(input[1]);
    process->stdout_ = output[0];

    // The child is reaped only under the waiter's lock, after `ended` is set, so terminate()
    // never signals a process id that has been handed to another process.
    std::thread([waiter = process->waiter_, child = *pid, queue = queue.shared_from_this(),
                 onTermination = std::move(onTermination)]() mutable {
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped, which keeps its process id reserved. The long
        // wait also runs without the lock, so terminate() and isRunning() are not held up.
        while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR) break;
        }
        int status = 0;
        {
            std::lock_guard lock(waiter->mutex);
            waiter->ended = true;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
        ProcessTermination termination;
        if (WIFSIGNALED(status)) {
            termination = {ProcessTermination::Reason::uncaughtSignal, WTERMSIG(status)};
        } else {
            termination = {ProcessTermination::Reason::exit, WEXITSTATUS(status)};
        }
        if (onTermination) {
            // The callback runs on the queue after the lock is released, and may do so after the
            // ChildProcess is destroyed, since the thread holds only the waiter and the queue.
            queue->async([onTermination = std::move(onTermination), termination]() mutable {
                onTermination(termination);
            });
        }
    }).detach();
    return process;
}

// Closes the output end unless it was taken. The child is not signalled and may keep running.
ChildProcess::~ChildProcess() {
    if (stdout_ >= 0) ::close(stdout_);
}

bool ChildProcess::isRunning() const {
    std::lock_guard lock(waiter_->mutex);
    return !waiter_->ended;
}

std::shared_ptr<SharedFd> ChildProcess::standardInput() const {
    std::lock_guard lock(waiter_->mutex);
    return stdin_;
}

// Drops only this object's reference. The descriptor closes, and the child can see end-of-file,
// once each holder from standardInput() has let go too.
void ChildProcess::closeStandardInput() {
    std::lock_guard lock(waiter_->mutex);
    stdin_.reset();
}

// Hands the descriptor and the duty to close it to the caller; later calls return -1.
int ChildProcess::takeStandardOutput() {
    std::lock_guard lock(waiter_->mutex);
    int fd = stdout_;
    stdout_ = -1;
    return fd;
}

void ChildProcess::terminate() {
    std::lock_guard lock(waiter_->mutex);
    if (!waiter_->ended) ::kill(pid_, SIGTERM);
}

}  // namespace zelvar::platform
