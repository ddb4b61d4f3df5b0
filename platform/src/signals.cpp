/*
 * Turns POSIX signals into function calls on dispatch queues, and spawns child processes with a
 * default signal state. Signals must be blocked first, so that they stay pending instead of
 * interrupting a thread. resume() then registers a source with a process-wide reader thread, which
 * polls a signalfd, finds the sources for each signal number and has them queue their handlers.
 * Each source has a lock and the reader has another; where both are held, the source's is taken
 * first. cancel() is final: a cancelled source does not start again.
 */
#include "zelvar/platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace zelvar::platform {

std::expected<void, PlatformError> blockSignalsInProcess(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : signals) {
        if (sigaddset(&set, signo) != 0) {
            return std::unexpected(
                PlatformError::fromErrno(errno, "block signal " + std::to_string(signo)));
        }
    }
    // This changes the calling thread's mask. Threads it starts later inherit the mask, while
    // threads already running keep their own, so the call belongs before any thread is started.
    if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
        return std::unexpected(PlatformError::fromErrno(err, "block signals"));
    }
    return {};
}

// Shared by the SignalSource, the reader's table and each queued block, so a delivery under way
// can outlast the SignalSource. The mutex guards handler, resumed and cancelled; the const fields
// need no lock.
struct SignalSource::State : std::enable_shared_from_this<SignalSource::State> {
    State(int signo, std::shared_ptr<DispatchQueue> queue)
        : signo(signo), queue(std::move(queue)) {}

    // Called by the reader thread for each delivery.
    void deliver() {
        std::shared_ptr<std::function<void()>> run;
        {
            std::lock_guard lock(mutex);
            if (cancelled || !handler) {
                return;
            }
            // Taking a reference here pins the handler for this delivery: if setEventHandler()
            // replaces it before the block runs, the block still calls the old one.
            run = handler;
        }
        queue->async([self = shared_from_this(), run] {
            {
                // cancel() may have run since the block was queued, so the flag is read again. The
                // lock is dropped before the handler runs, which lets a handler cancel its own
                // source.
                std::lock_guard lock(self->mutex);
                if (self->cancelled) {
                    return;
                }
            }
            (*run)();
        });
    }

    const int signo;
    const std::shared_ptr<DispatchQueue> queue;
    std::mutex mutex;
    std::shared_ptr<std::function<void()>> handler;
    bool resumed = false;
    bool cancelled = false;
};

namespace {

// The process's one signalfd and the thread that reads it. Created on first use and kept for
// the life of the process (signals stay blocked and read once handled).
class SignalReader {
public:
    static SignalReader& instance() {
        static SignalReader* reader = new SignalReader();
        return *reader;
    }

    std::expected<void, PlatformError> add(const std::shared_ptr<SignalSource::State>& state) {
        std::lock_guard lock(mutex_);
        if (signalFd_ < 0) {
            if (auto started = start(state->signo); !started) {
                return started;
            }
        } else if (!sigismember(&mask_, state->signo)) {
            // The reader thread widens its signalfd itself (it owns every operation on that
            // descriptor); the signal stays pending, blocked, until then and is read right after.
            sigset_t mask = mask_;
            if (sigaddset(&mask, state->signo) != 0) {
                return std::unexpected(PlatformError::fromErrno(errno, "update signalfd"));
            }
            mask_ = mask;
            maskChanged_ = true;
            wake();
        }
        // A multimap lets several sources watch one signal, and each of them gets every delivery.
        // When start() fails this line is not reached, so a later resume() can try again.
        sources_.emplace(state->signo, state);
        return {};
    }

    // The signal stays in mask_ even when its last source goes; the reader then still reads it,
    // finds no targets and drops it.
    void remove(const SignalSource::State* state) {
        std::lock_guard lock(mutex_);
        for (auto it = sources_.begin(); it != sources_.end(); ++it) {
            if (it->second.get() == state) {
                sources_.erase(it);
                return;
            }
        }
    }

private:
    // Called with mutex_ held.
    std::expected<void, PlatformError> start(int signo) {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, signo);
        const int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
        if (sfd < 0) {
            return std::unexpected(PlatformError::fromErrno(errno, "create signalfd"));
        }
        const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (efd < 0) {
            // errno is saved first because close() may overwrite it.
            const int err = errno;
            ::close(sfd);
            return std::unexpected(PlatformError::fromErrno(err, "create eventfd"));
        }
        // The reader takes no signals at all: start it with everything blocked.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        try {
            thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error& e) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            ::close(sfd);
            ::close(efd);
            return std::unexpected(
                PlatformError::fromErrno(e.code().value(), "start signal reader thread"));
        }
        // The new thread has already inherited the full mask, so the caller gets its own back, as
        // it does on the failure path above.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        thread_.detach();
        signalFd_ = sfd;
        wakeFd_ = efd;
        mask_ = mask;
        wake();
        return {};
    }

    // An eventfd adds up what is written to it, so several wakes before the reader looks are
    // cleared by a single read.
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }

    void loop() {
        int sfd;
        int efd;
        {
            // start() publishes the descriptors before it wakes us.
            std::unique_lock lock(mutex_);
            while (signalFd_ < 0) {
                lock.unlock();
                std::this_thread::yield();
                lock.lock();
            }
            sfd = signalFd_;
            efd = wakeFd_;
        }
        for (;;) {
            pollfd fds[2] = {{sfd, POLLIN, 0}, {efd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                continue;  // EINTR
            }
            // The wake is handled before the signalfd is read, so a signal just added to the mask
            // can be picked up in the same round.
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] ssize_t n = ::read(efd, &count, sizeof count);
                std::lock_guard lock(mutex_);
                if (maskChanged_) {
                    // Only fails for an invalid mask, which add() has ruled out.
                    [[maybe_unused]] int updated = ::signalfd(sfd, &mask_, 0);
                    maskChanged_ = false;
                }
            }
            // Reads until the descriptor is empty. Standard signals do not queue: two SIGTERMs
            // that arrive before a read give one record, and so one handler call.
            for (;;) {
                signalfd_siginfo info;
                const ssize_t n = ::read(sfd, &info, sizeof info);
                if (n != static_cast<ssize_t>(sizeof info)) {
                    break;  // EAGAIN: nothing more pending
                }
                // The targets are copied so that deliver(), which takes a source's lock, runs
                // without mutex_. resume() takes the two locks the other way round, and holding
                // both here could deadlock.
                std::vector<std::shared_ptr<SignalSource::State>> targets;
                {
                    std::lock_guard lock(mutex_);
                    auto [first, last] = sources_.equal_range(static_cast<int>(info.ssi_signo));
                    for (auto it = first; it != last; ++it) {
                        targets.push_back(it->second);
                    }
                }
                for (auto& target : targets) {
                    target->deliver();
                }
            }
        }
    }

    std::mutex mutex_;
    sigset_t mask_{};
    bool maskChanged_ = false;  // mask_ not yet applied to the signalfd by the reader
    int signalFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    std::multimap<int, std::shared_ptr<SignalSource::State>> sources_;
};

}  // namespace

SignalSource::SignalSource(int signo, DispatchQueue& queue)
    : signo_(signo), state_(std::make_shared<State>(signo, queue.shared_from_this())) {}

SignalSource::~SignalSource() { cancel(); }

void SignalSource::setEventHandler(std::function<void()> handler) {
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(shared);
}

std::expected<void, PlatformError> SignalSource::resume() {
    sigset_t current;
    // With a null set this only reads the calling thread's mask and changes nothing.
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    // Held across the registration so a concurrent resume or cancel sees a settled state. The
    // reader never takes a source's lock while holding its own, so the order is safe.
    std::lock_guard lock(state_->mutex);
    // Resuming twice, or after cancel(), reports success and registers nothing.
    if (state_->cancelled || state_->resumed) {
        return {};
    }
    if (sigismember(&current, signo_) != 1) {
        return std::unexpected(PlatformError(
            domains::kPOSIX, EINVAL,
            "signal " + std::to_string(signo_) +
                " is not blocked; call blockSignalsInProcess() before starting threads"));
    }
    if (auto added = SignalReader::instance().add(state_); !added) {
        return added;
    }
    state_->resumed = true;
    return {};
}

void SignalSource::cancel() {
    bool wasResumed;
    // Declared outside the locked block so that the handler, with whatever it captured, is
    // destroyed after the lock is released.
    std::shared_ptr<std::function<void()>> released;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) {
            return;
        }
        state_->cancelled = true;
        wasResumed = state_->resumed;
        released = std::move(state_->handler);
    }
    if (wasResumed) {
        SignalReader::instance().remove(state_.get());
    }
}

std::expected<pid_t, PlatformError> spawnChild(const SpawnRequest& request) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (int err = posix_spawnattr_init(&attr); err != 0) {
        return std::unexpected(PlatformError::fromErrno(err, "spawn " + request.path));
    }
    if (int err = posix_spawn_file_actions_init(&actions); err != 0) {
        posix_spawnattr_destroy(&attr);
        return std::unexpected(PlatformError::fromErrno(err, "spawn " + request.path));
    }
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    // Blocked signals and ignored dispositions survive exec, so without these attributes the child
    // would start with the parent's blocked signals and might never see a SIGTERM.
    int err = posix_spawnattr_setsigmask(&attr, &empty);
    if (err == 0) {
        err = posix_spawnattr_setsigdefault(&attr, &all);
    }
    if (err == 0) {
        err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    for (const auto& [childFd, parentFd] : request.descriptors) {
        if (err != 0) {
            break;
        }
        err = posix_spawn_file_actions_adddup2(&actions, parentFd, childFd);
    }

    // argv needs writable, null-terminated strings that live until the spawn call, hence the copy.
    // An empty list gets the path as argv[0]. Pointers are taken only once the vector has stopped
    // growing.
    std::vector<std::string> arguments = request.arguments;
    if (arguments.empty()) {
        arguments.push_back(request.path);
    }
    std::vector<char*> argv;
    for (auto& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (request.environment) {
        environment = *request.environment;
        for (auto& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    if (err == 0) {
        // No environment given means the child inherits ours; one that is given but empty leaves
        // the child with no variables.
        char* const* env = request.environment ? envp.data() : environ;
        // A bare name such as "ls" is searched for in PATH, while "./ls" is used as a path.
        err = request.path.find('/') == std::string::npos
                  ? posix_spawnp(&pid, request.path.c_str(), &actions, &attr, argv.data(), env)
                  : posix_spawn(&pid, request.path.c_str(), &actions, &attr, argv.data(), env);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        return std::unexpected(PlatformError::fromErrno(err, "spawn " + request.path));
    }
    return pid;
}

}  // namespace zelvar::platform
