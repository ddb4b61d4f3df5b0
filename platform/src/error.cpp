/*
 * Builds errors from errno values, with optional context before the system's text, and compares
 * errors by value through their chain of causes.
 */
#include "zelvar/platform/error.h"

#include <cstring>

namespace zelvar::platform {

PlatformError PlatformError::fromErrno(int err, const std::string& what) {
    std::string text =
        what.empty() ? std::string(std::strerror(err)) : what + ": " + std::strerror(err);
    return PlatformError(domains::kPOSIX, err, std::move(text));
}

bool PlatformError::operator==(const PlatformError& other) const {
    if (domain != other.domain || code != other.code || description != other.description) {
        return false;
    }
    // Two missing causes match, one missing does not; two present ones are compared recursively.
    if (!underlying || !other.underlying) {
        return !underlying && !other.underlying;
    }
    return *underlying == *other.underlying;
}

}  // namespace zelvar::platform
