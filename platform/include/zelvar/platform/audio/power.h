// Power management and displays: the root power domain's interest notifications and lid
// properties in the I/O registry, and the list of online displays.
//
// Handles are unsigned 32-bit numbers, 0 meaning none. Every handle returned by a call must be
// released (`objectRelease` for services and notifications, `notificationPortDestroy` for
// ports). Interest callbacks run on the queue bound to their port; none runs before a queue is
// bound. All calls may be made from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "zelvar/platform/dispatch.h"

namespace zelvar::platform::audio {

using IOObject = std::uint32_t;
using IONotificationPort = std::uint32_t;
using IOReturn = std::int32_t;
using CGDirectDisplayID = std::uint32_t;
using CGError = std::int32_t;

inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xE00002BC);
inline constexpr CGError kCGErrorSuccess = 0;
inline constexpr CGError kCGErrorFailure = 1000;

// Interest messages of the root power domain.
inline constexpr std::uint32_t kIOMessageSystemWillSleep = 0xE0000280;
inline constexpr std::uint32_t kIOMessageSystemHasPoweredOn = 0xE0000300;
inline constexpr std::uint32_t kIOPMMessageClamshellStateChange = 0xE0034100;
inline constexpr std::uint32_t kIOMessageGeneralInterest = 0xE0000010;

inline constexpr const char* kIOGeneralInterest = "IOGeneralInterest";
inline constexpr const char* kIOPMRootDomainClass = "IOPMrootDomain";
inline constexpr const char* kAppleClamshellStateKey = "AppleClamshellState";
inline constexpr const char* kAppleClamshellCausesSleepKey = "AppleClamshellCausesSleep";

// A registry property: a Boolean, a number or anything else (a string here).
using RegistryValue = std::variant<bool, std::int64_t, std::string>;

using IOServiceInterestCallback = void (*)(void* refCon, IOObject service,
                                           std::uint32_t messageType, void* messageArgument);

class PowerRegistry {
public:
    virtual ~PowerRegistry() = default;

    // The first registered service of the class; 0 when none.
    virtual IOObject matchingService(const std::string& className) = 0;
    virtual IONotificationPort notificationPortCreate() = 0;
    virtual void notificationPortSetDispatchQueue(IONotificationPort port,
                                                  std::shared_ptr<DispatchQueue> queue) = 0;
    virtual void notificationPortDestroy(IONotificationPort port) = 0;
    virtual IOReturn addInterestNotification(IONotificationPort port, IOObject service,
                                             const std::string& interestType,
                                             IOServiceInterestCallback callback, void* refCon,
                                             IOObject* outNotification) = 0;
    virtual IOReturn objectRelease(IOObject object) = 0;
    virtual std::optional<RegistryValue> registryProperty(IOObject service,
                                                          const std::string& name) = 0;

    // Online displays: with `capacity` 0 only the count is written.
    virtual CGError onlineDisplayList(std::uint32_t capacity, CGDirectDisplayID* displays,
                                      std::uint32_t* count) = 0;
    virtual bool displayIsBuiltin(CGDirectDisplayID display) = 0;
};

}  // namespace zelvar::platform::audio
