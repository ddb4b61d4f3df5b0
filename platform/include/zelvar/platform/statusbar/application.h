// The application: its activation policy and its main queue. Work for the main thread is posted
// from any thread and run by run() in order; after each batch of work the application lets its
// display observers draw what needs display (the status bar renders its items there), as an
// event loop does at the end of each turn. terminate() ends run().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace zelvar::platform::statusbar {

enum class ActivationPolicy {
    regular,     // Dock icon and menu of its own
    accessory,   // no Dock icon, no menu of its own; may show status items
    prohibited,  // no user interface at all
};

std::string_view activationPolicyName(ActivationPolicy policy);

// A queue of work for the main thread. Thread-safe; shared so that a background thread may keep
// posting to it safely even while the application is going away.
class MainQueue {
public:
    void post(std::function<void()> work);
    // Takes everything queued; with `wait`, first waits until there is something or wakeUp().
    std::deque<std::function<void()>> takeAll(bool wait);
    void wakeUp();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;
    bool wakeRequested_ = false;
};

class Application {
public:
    Application();
    // The process-wide application.
    static Application& shared();

    ActivationPolicy activationPolicy() const { return policy_; }
    void setActivationPolicy(ActivationPolicy policy) { policy_ = policy; }

    std::shared_ptr<MainQueue> mainQueue() const { return queue_; }
    // Posts work onto the main queue (from any thread).
    void post(std::function<void()> work) { queue_->post(std::move(work)); }

    // Called once when run() starts, on the main thread.
    void addLaunchObserver(std::function<void()> observer);
    // Called on the main thread after each batch of main-queue work.
    void addDisplayObserver(std::function<void()> observer);

    // Called on the main thread when run() ends through terminate().
    void addTerminationObserver(std::function<void()> observer);

    // Runs the main queue until terminate() is called from its work; draws once before the first
    // wait.
    void run();
    // Asks run() to return once the work it is running is done (main thread, or posted there).
    void terminate();
    bool isTerminated() const { return terminated_; }

    // For tests on the main thread: runs what is queued now (and what that work queues), then
    // the display observers. Returns the number of work items run.
    std::size_t runPending();

private:
    void display();

    ActivationPolicy policy_ = ActivationPolicy::regular;
    std::shared_ptr<MainQueue> queue_;
    std::vector<std::function<void()>> launchObservers_;
    std::vector<std::function<void()>> displayObservers_;
    std::vector<std::function<void()>> terminationObservers_;
    bool launched_ = false;
    bool terminated_ = false;
};

}  // namespace zelvar::platform::statusbar
