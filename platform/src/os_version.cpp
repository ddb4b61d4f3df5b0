/*
 * Holds a process-wide operating system version that can be replaced at run time and read through
 * a shared provider. Until one is set, readers get the default.
 */
#include "zelvar/platform/os_version.h"

#include <atomic>

namespace zelvar::platform {
namespace {

// Packed major/minor/patch so readers on any thread see one consistent version.
std::atomic<long long> packedVersion{-1};

long long pack(OperatingSystemVersion v) {
    // Minor and patch take 20 bits each, so 14.2.1 becomes 14 << 40 | 2 << 20 | 1. A non-negative
    // major keeps the result non-negative, leaving -1 free to mean unset.
    return (static_cast<long long>(v.majorVersion) << 40) |
           (static_cast<long long>(v.minorVersion & 0xFFFFF) << 20) | (v.patchVersion & 0xFFFFF);
}

class ProcessVersionProvider final : public OperatingSystemVersionProvider {
public:
    OperatingSystemVersion operatingSystemVersion() const override {
        long long packed = packedVersion.load(std::memory_order_acquire);
        if (packed < 0) return kDefaultOperatingSystemVersion;
        return {static_cast<int>(packed >> 40), static_cast<int>((packed >> 20) & 0xFFFFF),
                static_cast<int>(packed & 0xFFFFF)};
    }
};

}  // namespace

const OperatingSystemVersionProvider& operatingSystemVersionProvider() {
    static const ProcessVersionProvider provider;
    return provider;
}

void setOperatingSystemVersion(OperatingSystemVersion version) {
    packedVersion.store(pack(version), std::memory_order_release);
}

}  // namespace zelvar::platform
