// Rules shared by the upload and the service API client: which base URL a call talks to and
// which credential it may send.
#pragma once

#include <optional>
#include <string>

namespace zelvar::core {

// The caller's base URL when given (taken unchanged, even when empty), else the built-in default.
inline std::string effective_base_url(const std::optional<std::string>& backend_url) {
    return backend_url ? *backend_url : std::string(ZELVAR_CORE_DEFAULT_BACKEND_URL);
}

inline constexpr const char* kUnsafeCredentialText =
    "credential contains a line break or NUL character";

}  // namespace zelvar::core
