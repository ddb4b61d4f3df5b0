// Where the addon's calls run. Each call gets a thread of its own, so calls never wait for one
// another; its outcome crosses back to the JavaScript thread exactly once, through the call's
// thread-safe function. Each JavaScript environment that loads the addon has an EnvRuntime; when
// the environment is torn down (the host quits, a worker thread ends) its in-flight calls are
// cancelled, their outcomes are dropped, and no thread touches the environment again.
#pragma once

#include <node_api.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

namespace zelvar::core {

// What a call's work hands back to the JavaScript thread. The success value is built into a
// JavaScript object there by `settle`.
struct CallFailure {
    std::string code;
    std::string message;
};

class PendingCall;
// Builds the call's result value on the JavaScript thread.
using ResultBuilder = std::function<napi_status(napi_env, napi_value*)>;
using Work = std::function<ResultBuilder(const std::atomic<bool>& cancel)>;

class EnvRuntime : public std::enable_shared_from_this<EnvRuntime> {
public:
    // Creates the runtime of `env` and registers the cleanup hook that tears it down.
    static napi_status install(napi_env env, EnvRuntime** out);

    // Starts `work` on its own thread and returns its Promise. `work` runs off the JavaScript
    // thread and returns either a builder of the result value (run later on the JavaScript
    // thread) or throws CallFailure.
    napi_status start(napi_env env, Work work, napi_value* promise);

    // Calls still running, for every environment of the process.
    static void cancel_all_and_wait(int timeout_ms);

private:
    friend class PendingCall;
    void finished(const std::shared_ptr<PendingCall>& call);
    void shutdown();
    static void cleanup_hook(void* arg);

    std::mutex mutex_;
    std::condition_variable idle_;
    std::set<std::shared_ptr<PendingCall>> active_;
};

}  // namespace zelvar::core
