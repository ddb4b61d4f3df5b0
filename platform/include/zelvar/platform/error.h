// Error values of the platform layer: a domain, a numeric code, a description and an optional
// underlying error, the shape every framework error of the host platform takes. Code that needs
// to classify an error reads the domain text and code; the domain constants below are the ones
// the recorder and its tools compare against.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zelvar::platform {

namespace domains {
inline constexpr const char* kOSStatus = "NSOSStatusErrorDomain";
inline constexpr const char* kPOSIX = "NSPOSIXErrorDomain";
inline constexpr const char* kCocoa = "NSCocoaErrorDomain";
inline constexpr const char* kMach = "NSMachErrorDomain";
inline constexpr const char* kAVFoundation = "AVFoundationErrorDomain";
inline constexpr const char* kAVFAudio = "com.apple.coreaudio.avfaudio";
inline constexpr const char* kCoreAudio = "com.apple.coreaudio";
inline constexpr const char* kCoreAudioHAL = "com.apple.coreaudio.HAL";
inline constexpr const char* kHIToolbox = "com.apple.HIToolbox";
// The recorder engine's own failures.
inline constexpr const char* kZelvar = "zelvar";
}  // namespace domains

struct PlatformError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
    std::shared_ptr<const PlatformError> underlying;

    PlatformError() = default;
    PlatformError(std::string domain, std::int64_t code, std::string description = {},
                  std::shared_ptr<const PlatformError> underlying = nullptr)
        : domain(std::move(domain)),
          code(code),
          description(std::move(description)),
          underlying(std::move(underlying)) {}

    // An error of the POSIX domain from errno, with strerror's text prefixed by `what`.
    static PlatformError fromErrno(int err, const std::string& what);

    bool operator==(const PlatformError& other) const;
};

}  // namespace zelvar::platform
