// The operating system's version as the desktop platform reports it (major.minor.patch).
// Policies that depend on the system's version read it through this provider, so tests and the
// simulated world can pick any version. The default provider answers the version set with
// `setOperatingSystemVersion`, or else kDefaultOperatingSystemVersion (a version at which
// process taps exist).
#pragma once

#include <compare>

namespace zelvar::platform {

struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;

    auto operator<=>(const OperatingSystemVersion&) const = default;
};

inline constexpr OperatingSystemVersion kDefaultOperatingSystemVersion{14, 4, 0};

class OperatingSystemVersionProvider {
public:
    virtual ~OperatingSystemVersionProvider() = default;
    virtual OperatingSystemVersion operatingSystemVersion() const = 0;
};

// The process-wide provider.
const OperatingSystemVersionProvider& operatingSystemVersionProvider();
// Replaces the version the process-wide provider reports (the simulated world and tests).
void setOperatingSystemVersion(OperatingSystemVersion version);

}  // namespace zelvar::platform
