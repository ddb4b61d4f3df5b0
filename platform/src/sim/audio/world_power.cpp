/*
 * Answers IOKit and CoreGraphics style calls about power, the lid and displays from an in-memory
 * model, and lets the simulation change that state. A client gets a service id from
 * matchingService, creates a port, gives it a queue, and then registers a callback for that port
 * and service. setLid, sleep and wake change the model under its mutex, write to the journal after
 * unlocking, and then post a message to the registered callbacks through sendInterest. Ids for
 * services, ports and notifications come from one shared counter.
 */
#include "world_model.h"

namespace zelvar::platform::sim {

// --------------------------------------------------------------------------------------------
// Power and displays

IOObject AudioWorld::matchingService(const std::string& className) {
    if (Gate{*model_, journal_}.pass("IOServiceGetMatchingService", std::nullopt, 0) != 0) return 0;
    if (className != kIOPMRootDomainClass) return 0;
    std::lock_guard lock(model_->mutex);
    IOObject object = model_->nextRegistry++;
    model_->registryObjects.insert(object);
    return object;
}

IONotificationPort AudioWorld::notificationPortCreate() {
    if (Gate{*model_, journal_}.pass("IONotificationPortCreate", std::nullopt, 0) != 0) return 0;
    std::lock_guard lock(model_->mutex);
    IONotificationPort port = model_->nextRegistry++;
    model_->ports[port] = {};
    return port;
}

// The queue is looked up when a message is sent, so it may be set before or after interests are
// added. Until a port has one, sendInterest skips its interests; an unknown port is ignored.
void AudioWorld::notificationPortSetDispatchQueue(IONotificationPort port,
                                                  std::shared_ptr<DispatchQueue> queue) {
    std::lock_guard lock(model_->mutex);
    auto it = model_->ports.find(port);
    if (it != model_->ports.end()) it->second.queue = std::move(queue);
}

void AudioWorld::notificationPortDestroy(IONotificationPort port) {
    std::lock_guard lock(model_->mutex);
    model_->ports.erase(port);
    // Interests refer to their port by id, so they go with it. Their notification ids stay in
    // registryObjects, and a later objectRelease of one still succeeds.
    std::erase_if(model_->interests, [&](const auto& e) { return e.second.port == port; });
}

IOReturn AudioWorld::addInterestNotification(IONotificationPort port, IOObject service,
                                             const std::string& interestType,
                                             IOServiceInterestCallback callback, void* refCon,
                                             IOObject* outNotification) {
    if (auto s = Gate{*model_, journal_}.pass("IOServiceAddInterestNotification", std::nullopt, 0))
        return s;
    std::lock_guard lock(model_->mutex);
    if (!model_->ports.contains(port) || !model_->registryObjects.contains(service) ||
        interestType != kIOGeneralInterest || callback == nullptr)
        return kIOReturnError;
    IOObject notification = model_->nextRegistry++;
    model_->registryObjects.insert(notification);
    model_->interests[notification] = {port, service, callback, refCon};
    *outNotification = notification;
    return kIOReturnSuccess;
}

// Releasing a notification id ends its delivery, while releasing a service id leaves the interests
// that name it in place. A second release of the same id finds nothing and gives kIOReturnError.
IOReturn AudioWorld::objectRelease(IOObject object) {
    std::lock_guard lock(model_->mutex);
    model_->interests.erase(object);
    return model_->registryObjects.erase(object) > 0 ? kIOReturnSuccess : kIOReturnError;
}

std::optional<RegistryValue> AudioWorld::registryProperty(IOObject service,
                                                          const std::string& name) {
    std::lock_guard lock(model_->mutex);
    if (!model_->registryObjects.contains(service)) return std::nullopt;
    // An unset optional reads as an absent property, which is different from a stored false.
    if (name == kAppleClamshellStateKey && model_->lidClosed)
        return RegistryValue(*model_->lidClosed);
    if (name == kAppleClamshellCausesSleepKey && model_->lidCausesSleep)
        return RegistryValue(*model_->lidCausesSleep);
    return std::nullopt;
}

CGError AudioWorld::onlineDisplayList(std::uint32_t capacity, CGDirectDisplayID* displays,
                                      std::uint32_t* count) {
    if (auto s = Gate{*model_, journal_}.pass("CGGetOnlineDisplayList", std::nullopt, 0)) return s;
    std::lock_guard lock(model_->mutex);
    std::uint32_t n = 0;
    for (const auto& [id, d] : model_->displays) {
        if (!d.online) continue;
        // A capacity of 0 asks for the count alone. With three online displays, capacity 0 gives
        // 3, while capacity 2 writes two ids and gives 2.
        if (capacity > 0) {
            if (n >= capacity) break;
            if (displays != nullptr) displays[n] = id;
        }
        n++;
    }
    *count = n;
    return kCGErrorSuccess;
}

bool AudioWorld::displayIsBuiltin(CGDirectDisplayID display) {
    std::lock_guard lock(model_->mutex);
    auto it = model_->displays.find(display);
    return it != model_->displays.end() && it->second.builtIn;
}

namespace {
// Collects the targets under the mutex and posts them after releasing it. Each posted block holds
// its own copy of the interest, so it still calls back if the port is destroyed in the meantime,
// and refCon has to stay valid until then.
void sendInterest(AudioWorld::Model& m, std::uint32_t message) {
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, AudioWorld::Model::Interest>> targets;
    {
        std::lock_guard lock(m.mutex);
        for (const auto& [id, interest] : m.interests) {
            auto port = m.ports.find(interest.port);
            if (port != m.ports.end() && port->second.queue)
                targets.emplace_back(port->second.queue, interest);
        }
    }
    for (auto& [queue, interest] : targets) {
        queue->async([interest, message] {
            interest.callback(interest.refCon, interest.service, message, nullptr);
        });
    }
}
}  // namespace

void AudioWorld::setLid(std::optional<bool> closed) {
    {
        std::lock_guard lock(model_->mutex);
        model_->lidClosed = closed;
    }
    journal_.append("power-lid",
                    {{"closed", closed ? json::OrderedValue(*closed) : json::OrderedValue()}});
    // The message carries no lid state, so a listener reads it back through registryProperty. It
    // goes out even when the value is the same as before.
    sendInterest(*model_, kIOPMMessageClamshellStateChange);
}

void AudioWorld::setLidClosingCausesSleep(std::optional<bool> causesSleep) {
    std::lock_guard lock(model_->mutex);
    model_->lidCausesSleep = causesSleep;
}

void AudioWorld::setDisplay(CGDirectDisplayID id, bool builtIn, bool online) {
    {
        std::lock_guard lock(model_->mutex);
        model_->displays[id] = {builtIn, online};
    }
    journal_.append("power-display", {{"id", id}, {"builtIn", builtIn}, {"online", online}});
}

void AudioWorld::sleep() {
    {
        std::lock_guard lock(model_->mutex);
        // A repeated sleep stops here, without a journal entry or a message; wake does the same
        // when the world is already awake.
        if (model_->asleep) return;
        model_->asleep = true;
        for (auto& [id, d] : model_->devices) {
            d.tickGeneration++;
            d.ticking = false;
        }
    }
    journal_.append("power-sleep");
    sendInterest(*model_, kIOMessageSystemWillSleep);
}

void AudioWorld::wake(std::int64_t hostTimeJumpMs) {
    {
        std::lock_guard lock(model_->mutex);
        if (!model_->asleep) return;
        model_->asleep = false;
        // Negative jumps count as 0, and jumps add up across wakes: 250 ms adds 250,000,000 ns.
        // The journal still gets the raw argument.
        model_->hostJumpNs += std::max<std::int64_t>(0, hostTimeJumpMs) * 1'000'000;
        for (auto& [id, d] : model_->devices) updateTicking(*this, model_, d, dispatcher_);
    }
    journal_.append("power-wake", {{"hostTimeJumpMs", hostTimeJumpMs}});
    sendInterest(*model_, kIOMessageSystemHasPoweredOn);
}

}  // namespace zelvar::platform::sim
