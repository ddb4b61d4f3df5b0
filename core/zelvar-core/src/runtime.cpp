/*
 * Runs each call's work on a detached thread and settles its promise back on the JavaScript
 * thread. `start` makes the promise and its thread-safe function, puts the call in `active_` and
 * launches the thread, which queues an outcome for `call_js` and then reports to `finished`. The
 * environment's cleanup hook and the process exit handler both raise the calls' cancel flags and
 * wait, for a limited time, until `active_` is empty. A call enters `active_` before its thread
 * exists and leaves after that thread's last use of the thread-safe function.
 */
#include "runtime.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace zelvar::core {

namespace {

// Every runtime of the process, so an exit that skips the environments' cleanup (process.exit)
// still stops the transfers before the process's own teardown runs. Deliberately leaked: threads
// may still look at it while static objects are destroyed.
struct Registry {
    // Guards `runtimes`. It is never held together with a runtime's own `mutex_`, so the two
    // cannot deadlock.
    std::mutex mutex;
    // Weak entries do not prolong a runtime's life, and ordering by owner lets an entry be found
    // and erased through the shared pointer.
    std::set<std::weak_ptr<EnvRuntime>, std::owner_less<std::weak_ptr<EnvRuntime>>> runtimes;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// The 2000 ms are one budget for all runtimes together, not for each.
void at_process_exit() { EnvRuntime::cancel_all_and_wait(2000); }

}  // namespace

// One call between its start on the JavaScript thread and its settlement there.
class PendingCall {
public:
    using Builder = std::function<napi_status(napi_env, napi_value*)>;

    std::atomic<bool> cancel{false};
    std::mutex mutex;  // guards tsfn_alive against the thread-safe function's finalizer
    bool tsfn_alive = true;
    napi_threadsafe_function tsfn = nullptr;
    napi_deferred deferred = nullptr;

    // A non-empty `build` marks success; `failure` is read only when it is empty.
    struct Outcome {
        Builder build;        // success
        CallFailure failure;  // when build is empty
    };

    // Runs on the JavaScript thread (or with env == nullptr when the function is torn down with
    // the outcome still queued).
    static void call_js(napi_env env, napi_value, void* context, void* data) {
        // Ownership is taken before the early return, so an outcome dropped at teardown is still
        // freed.
        std::unique_ptr<Outcome> outcome(static_cast<Outcome*>(data));
        auto* call = static_cast<PendingCall*>(context);
        if (env == nullptr || outcome == nullptr) return;
        settle(env, call->deferred, *outcome);
    }

    // The holder keeps the PendingCall alive as long as the thread-safe function, which knows it
    // only by the raw context pointer.
    static void finalize(napi_env, void* data, void*) {
        std::unique_ptr<std::shared_ptr<PendingCall>> holder(
            static_cast<std::shared_ptr<PendingCall>*>(data));
        // Declared after `holder`, so the mutex is unlocked before what may be the last reference
        // destroys it.
        std::lock_guard lock((*holder)->mutex);
        (*holder)->tsfn_alive = false;
    }

    static void reject(napi_env env, napi_deferred deferred, const std::string& code,
                       const std::string& message) {
        napi_value code_value = nullptr, message_value = nullptr, error = nullptr;
        if (napi_create_string_utf8(env, code.data(), code.size(), &code_value) != napi_ok ||
            napi_create_string_utf8(env, message.data(), message.size(), &message_value) !=
                napi_ok ||
            napi_create_error(env, code_value, message_value, &error) != napi_ok) {
            // Rejecting with undefined still settles the promise when no error object can be made.
            napi_get_undefined(env, &error);
        }
        napi_reject_deferred(env, deferred, error);
    }

    static void settle(napi_env env, napi_deferred deferred, const Outcome& outcome) {
        if (!outcome.build) {
            reject(env, deferred, outcome.failure.code, outcome.failure.message);
            return;
        }
        napi_value value = nullptr;
        if (outcome.build(env, &value) != napi_ok) {
            bool pending = false;
            napi_is_exception_pending(env, &pending);
            // An exception thrown while building becomes the rejection value; it is cleared first
            // so that it does not stay pending in the environment.
            if (pending) {
                napi_value exception = nullptr;
                napi_get_and_clear_last_exception(env, &exception);
                napi_reject_deferred(env, deferred, exception);
            } else {
                reject(env, deferred, "GenericFailure", "Failed to build the result object");
            }
            return;
        }
        if (napi_resolve_deferred(env, deferred, value) != napi_ok) {
            reject(env, deferred, "GenericFailure", "Resolve deferred value failed");
        }
    }
};

// The heap-allocated shared pointer owns the runtime until the cleanup hook runs, so the raw
// pointer in `*out` is valid until then. If the hook cannot be registered, the holder is deleted
// and the registry stays untouched.
napi_status EnvRuntime::install(napi_env env, EnvRuntime** out) {
    static std::once_flag exit_hook_once;
    std::call_once(exit_hook_once, [] { std::atexit(at_process_exit); });

    auto runtime = std::make_shared<EnvRuntime>();
    auto* holder = new std::shared_ptr<EnvRuntime>(runtime);
    const napi_status status = napi_add_env_cleanup_hook(env, &EnvRuntime::cleanup_hook, holder);
    if (status != napi_ok) {
        delete holder;
        return status;
    }
    {
        std::lock_guard lock(registry().mutex);
        registry().runtimes.insert(runtime);
    }
    *out = runtime.get();
    return napi_ok;
}

void EnvRuntime::cleanup_hook(void* arg) {
    std::unique_ptr<std::shared_ptr<EnvRuntime>> holder(
        static_cast<std::shared_ptr<EnvRuntime>*>(arg));
    (*holder)->shutdown();
    // Erased only after `shutdown`, so a process exit during that wait still finds the runtime.
    std::lock_guard lock(registry().mutex);
    registry().runtimes.erase(*holder);
}

void EnvRuntime::shutdown() {
    std::unique_lock lock(mutex_);
    for (const auto& call : active_) call->cancel = true;
    // Cancelled transfers end within about a second (libcurl checks the flag at least that
    // often); the wait is bounded so a stuck peer can never hang the teardown.
    idle_.wait_for(lock, std::chrono::seconds(5), [this] { return active_.empty(); });
}

void EnvRuntime::cancel_all_and_wait(int timeout_ms) {
    std::vector<std::shared_ptr<EnvRuntime>> runtimes;
    {
        // Strong references let the registry lock go before the waits begin.
        std::lock_guard lock(registry().mutex);
        for (const auto& weak : registry().runtimes) {
            if (auto strong = weak.lock()) runtimes.push_back(std::move(strong));
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Every runtime is flagged before the first wait, so their transfers wind down side by side.
    // With three runtimes and 2000 ms, the waits share one deadline rather than adding up to 6000
    // ms.
    for (const auto& runtime : runtimes) {
        std::unique_lock lock(runtime->mutex_);
        for (const auto& call : runtime->active_) call->cancel = true;
    }
    for (const auto& runtime : runtimes) {
        std::unique_lock lock(runtime->mutex_);
        runtime->idle_.wait_until(lock, deadline, [&] { return runtime->active_.empty(); });
    }
}

void EnvRuntime::finished(const std::shared_ptr<PendingCall>& call) {
    std::lock_guard lock(mutex_);
    active_.erase(call);
    if (active_.empty()) idle_.notify_all();
}

napi_status EnvRuntime::start(napi_env env, Work work, napi_value* promise) {
    auto call = std::make_shared<PendingCall>();
    napi_status status = napi_create_promise(env, &call->deferred, promise);
    if (status != napi_ok) return status;

    napi_value resource_name = nullptr;
    status = napi_create_string_utf8(env, "zelvar_core", NAPI_AUTO_LENGTH, &resource_name);
    if (status != napi_ok) return status;
    auto* finalize_holder = new std::shared_ptr<PendingCall>(call);
    // The queue has no size limit (0), and the initial thread count of 1 is the worker's hold,
    // which it releases once it has sent its outcome.
    status = napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1,
                                             finalize_holder, &PendingCall::finalize, call.get(),
                                             &PendingCall::call_js, &call->tsfn);
    if (status != napi_ok) {
        delete finalize_holder;
        return status;
    }

    {
        // Inserted before the thread starts; a quick worker could otherwise call `finished` first
        // and leave an entry that nobody removes.
        std::lock_guard lock(mutex_);
        active_.insert(call);
    }
    // Keeps the runtime alive for the detached thread even when the bounded wait in `shutdown`
    // gives up first.
    auto self = shared_from_this();
    try {
        std::thread([self, call, work = std::move(work)] {
            auto outcome = std::make_unique<PendingCall::Outcome>();
            // An exception leaving the thread function would terminate the process, so each kind
            // is turned into a failure outcome.
            try {
                outcome->build = work(call->cancel);
            } catch (const CallFailure& failure) {
                outcome->failure = failure;
            } catch (const std::exception& e) {
                outcome->failure = {"GenericFailure", e.what()};
            } catch (...) {
                outcome->failure = {"GenericFailure", "Panic in async function"};
            }
            {
                // Held across both the check and the calls, so `finalize` cannot complete in
                // between.
                std::lock_guard lock(call->mutex);
                if (call->tsfn_alive) {
                    const napi_status sent = napi_call_threadsafe_function(
                        call->tsfn, outcome.get(), napi_tsfn_nonblocking);
                    // Only a queued outcome belongs to `call_js`; otherwise the unique pointer
                    // frees it here.
                    if (sent == napi_ok) outcome.release();
                    // A closing function has already let go of this thread.
                    if (sent != napi_closing) {
                        napi_release_threadsafe_function(call->tsfn, napi_tsfn_release);
                    }
                }
            }
            self->finished(call);
        }).detach();
    } catch (const std::system_error& e) {
        // No thread exists, so its bookkeeping is undone here and its hold released. The caller
        // still gets `napi_ok` and a promise that is already rejected.
        finished(call);
        PendingCall::reject(env, call->deferred, "GenericFailure", e.what());
        napi_release_threadsafe_function(call->tsfn, napi_tsfn_release);
    }
    return napi_ok;
}

}  // namespace zelvar::core
