// Runs a real dispatcher's main queue on the test thread until something happened.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "zelvar/platform/real_dispatcher.h"

namespace zelvar::dictation::testing {

class MainLoop {
public:
    platform::RealDispatcher& dispatcher() { return dispatcher_; }

    // Call from main-queue work when something the test waits for happened.
    void wake() { dispatcher_.stopMain(); }

    // Runs the main queue until `done()` holds (checked each time the loop is woken) or
    // `timeout` passed; returns `done()`.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::seconds timeout = std::chrono::seconds(120)) {
        auto timedOut = std::make_shared<std::atomic<bool>>(false);
        dispatcher_.mainQueue().asyncAfter(timeout, [this, timedOut] {
            *timedOut = true;
            dispatcher_.stopMain();
        });
        while (!done() && !*timedOut) dispatcher_.runMain();
        return done();
    }

private:
    platform::RealDispatcher dispatcher_;
};

}  // namespace zelvar::dictation::testing
