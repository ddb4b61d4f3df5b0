/*
 * Watches the power root domain for lid changes and reports a combined state of lid, sleep
 * behaviour and external display. Starting subscribes on the given queue and reads the state once;
 * later notifications repeat that read, and the handler runs only when the result differs from the
 * last one reported.
 */
#include "ZelvarAudio/ClamshellMonitor.h"

#include <variant>
#include <vector>

namespace zelvar::audio {

using namespace platform::audio;

ClamshellMonitor::ClamshellMonitor(PowerRegistry& registry,
                                   std::shared_ptr<platform::DispatchQueue> queue,
                                   std::function<void(State)> onChange)
    : registry_(registry), queue_(std::move(queue)), onChange_(std::move(onChange)) {}

ClamshellMonitor::~ClamshellMonitor() { stop(); }

bool ClamshellMonitor::start() {
    // Must be called on the notification queue. A repeated start returns true without subscribing
    // again, and each failure path releases what was acquired before it.
    platform::dispatchPreconditionOnQueue(*queue_);
    if (rootDomain_ != 0) return true;
    IOObject service = registry_.matchingService(kIOPMRootDomainClass);
    if (service == 0) return false;
    IONotificationPort port = registry_.notificationPortCreate();
    if (port == 0) {
        registry_.objectRelease(service);
        return false;
    }
    registry_.notificationPortSetDispatchQueue(port, queue_);
    IOObject notification = 0;
    if (registry_.addInterestNotification(port, service, kIOGeneralInterest,
                                          &ClamshellMonitor::interestCallback, this,
                                          &notification) != kIOReturnSuccess) {
        registry_.notificationPortDestroy(port);
        registry_.objectRelease(service);
        return false;
    }
    rootDomain_ = service;
    notifyPort_ = port;
    notification_ = notification;
    // The root domain must be stored first, since refresh returns at once without it. This call
    // delivers the initial state.
    refresh();
    return true;
}

// Each handle is zeroed after release, so repeated calls are harmless. The last state is kept, so
// a restart with nothing changed reports nothing.
void ClamshellMonitor::stop() {
    if (notification_ != 0) {
        registry_.objectRelease(notification_);
        notification_ = 0;
    }
    if (notifyPort_ != 0) {
        registry_.notificationPortDestroy(notifyPort_);
        notifyPort_ = 0;
    }
    if (rootDomain_ != 0) {
        registry_.objectRelease(rootDomain_);
        rootDomain_ = 0;
    }
}

void ClamshellMonitor::interestCallback(void* refCon, IOObject, std::uint32_t, void*) {
    static_cast<ClamshellMonitor*>(refCon)->refresh();
}

void ClamshellMonitor::refresh() {
    if (rootDomain_ == 0) return;
    auto lidClosed = boolProperty(kAppleClamshellStateKey);
    // Without a readable lid value nothing is reported, whereas a missing sleep value counts as
    // true.
    if (!lidClosed) return;
    State state{*lidClosed, boolProperty(kAppleClamshellCausesSleepKey).value_or(true),
                externalDisplayOnline()};
    if (lastState_ && *lastState_ == state) return;
    lastState_ = state;
    onChange_(state);
}

std::optional<bool> ClamshellMonitor::boolProperty(const std::string& name) {
    auto value = registry_.registryProperty(rootDomain_, name);
    if (!value) return std::nullopt;
    if (const bool* b = std::get_if<bool>(&*value)) return *b;
    // Numeric values are accepted too, with nonzero as true; other types count as absent.
    if (const std::int64_t* n = std::get_if<std::int64_t>(&*value)) return *n != 0;
    return std::nullopt;
}

bool ClamshellMonitor::externalDisplayOnline() {
    std::uint32_t count = 0;
    if (registry_.onlineDisplayList(0, nullptr, &count) != kCGErrorSuccess || count == 0)
        return false;
    std::vector<CGDirectDisplayID> displays(count);
    std::uint32_t returned = 0;
    if (registry_.onlineDisplayList(count, displays.data(), &returned) != kCGErrorSuccess)
        return false;
    // The display list can change between the two calls, so both counts bound the loop: with room
    // for 2 and 1 returned, one is checked.
    for (std::uint32_t i = 0; i < returned && i < count; ++i)
        if (!registry_.displayIsBuiltin(displays[i])) return true;
    return false;
}

}  // namespace zelvar::audio
