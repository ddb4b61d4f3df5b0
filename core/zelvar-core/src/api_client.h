// The service's two read-only calls: a meeting's processing status and the check of an API key
// or bearer token.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "http_client.h"

namespace zelvar::core {

struct ApiError {
    enum class Kind { InvalidApiKey, Network, Server };
    Kind kind;
    std::string description;   // Network: the client's description
    std::uint16_t status = 0;  // Server
    std::string body;          // Server

    std::string display() const;
};

struct MeetingStatus {
    std::string status;
    bool ready = false;
};

class ApiClient {
public:
    static std::expected<ApiClient, ApiError> create(std::string api_key,
                                                     std::optional<std::string> base_url,
                                                     const std::atomic<bool>* cancel = nullptr);
    static std::expected<ApiClient, ApiError> with_bearer(
        std::string bearer_token, std::optional<std::string> base_url,
        const std::atomic<bool>* cancel = nullptr);

    std::expected<MeetingStatus, ApiError> meeting_status(const std::string& meeting_id);
    // The workspace name when the service gave one; InvalidApiKey when the credential was refused.
    std::expected<std::optional<std::string>, ApiError> validate_key();

private:
    ApiClient(std::string base_url, std::string api_key, std::optional<std::string> bearer,
              HttpClient http)
        : base_url_(std::move(base_url)),
          api_key_(std::move(api_key)),
          bearer_token_(std::move(bearer)),
          http_(std::move(http)) {}

    std::string url(const char* path, const std::string& query) const;
    const std::string& credential() const { return bearer_token_ ? *bearer_token_ : api_key_; }

    std::string base_url_;
    std::string api_key_;
    std::optional<std::string> bearer_token_;
    HttpClient http_;
};

}  // namespace zelvar::core
