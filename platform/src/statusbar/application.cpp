/*
 * Runs a main loop over a queue of posted work. Threads hand closures to MainQueue, and
 * Application::run() takes them out in batches, calls them in order on its own thread and then
 * calls the display observers. terminate() ends the loop and leads to the termination observers,
 * while runPending() drains the same queue without blocking.
 */
#include "zelvar/platform/statusbar/application.h"

namespace zelvar::platform::statusbar {

std::string_view activationPolicyName(ActivationPolicy policy) {
    switch (policy) {
        case ActivationPolicy::regular:
            return "regular";
        case ActivationPolicy::accessory:
            return "accessory";
        case ActivationPolicy::prohibited:
            return "prohibited";
    }
    return "regular";
}

void MainQueue::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    // Notified under the lock: once the poster lets go, it touches the queue no more.
    ready_.notify_all();
}

void MainQueue::wakeUp() {
    std::lock_guard lock(mutex_);
    wakeRequested_ = true;
    ready_.notify_all();
}

// The swap empties the queue under the lock, so the work itself runs unlocked and may post more.
// wakeRequested_ remembers a wake-up that comes before the wait.
std::deque<std::function<void()>> MainQueue::takeAll(bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) ready_.wait(lock, [&] { return !work_.empty() || wakeRequested_; });
    wakeRequested_ = false;
    std::deque<std::function<void()>> taken;
    taken.swap(work_);
    return taken;
}

Application::Application() : queue_(std::make_shared<MainQueue>()) {}

Application& Application::shared() {
    static Application* application = new Application();
    return *application;
}

void Application::addLaunchObserver(std::function<void()> observer) {
    launchObservers_.push_back(std::move(observer));
}

void Application::addDisplayObserver(std::function<void()> observer) {
    displayObservers_.push_back(std::move(observer));
}

void Application::addTerminationObserver(std::function<void()> observer) {
    terminationObservers_.push_back(std::move(observer));
}

void Application::display() {
    for (auto& observer : displayObservers_) observer();
}

// Launch observers run on the first call only. Work left in a batch after terminate() is dropped.
void Application::run() {
    terminated_ = false;
    if (!launched_) {
        launched_ = true;
        for (auto& observer : launchObservers_) observer();
    }
    display();
    while (!terminated_) {
        auto batch = queue_->takeAll(true);
        for (auto& work : batch) {
            work();
            if (terminated_) break;
        }
        if (!terminated_) display();
    }
    for (auto& observer : terminationObservers_) observer();
}

// The flag is set first; otherwise run() could wake, find it false and block again.
void Application::terminate() {
    terminated_ = true;
    queue_->wakeUp();
}

// Repeats until the queue is empty, so work posted by other work runs and counts too.
std::size_t Application::runPending() {
    std::size_t count = 0;
    for (;;) {
        auto batch = queue_->takeAll(false);
        if (batch.empty()) break;
        for (auto& work : batch) {
            work();
            ++count;
        }
    }
    display();
    return count;
}

}  // namespace zelvar::platform::statusbar
