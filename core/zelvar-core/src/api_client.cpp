/*
 * Asks the service for a meeting's status or checks a credential, turning each outcome into a
 * value or an ApiError. A client is built with either an API key or a bearer token, and whether
 * bearer_token_ is set decides how requests carry the credential. Both calls build an address with
 * url(), send it through http_ and then sort the reply: transport failures become Network errors
 * and unexpected statuses Server errors.
 */
#include "api_client.h"

#include <nlohmann/json.hpp>

#include "service.h"
#include "text.h"

namespace zelvar::core {

namespace {

constexpr long kApiTimeoutMs = 15000;

ApiError network_error(std::string description) {
    return ApiError{ApiError::Kind::Network, std::move(description), 0, {}};
}

// A reply body may echo the credential back; it never reaches the host's error text.
ApiError server_error(long status, const HttpReply& reply, const std::string& credential) {
    // A body that did not arrive whole is left out, so the error then carries the status alone.
    // The text is made valid UTF-8 before the credential is redacted from it.
    return ApiError{
        ApiError::Kind::Server,
        {},
        static_cast<std::uint16_t>(status),
        reply.body_complete ? redact(to_valid_utf8(reply.body), {credential}) : std::string()};
}

}  // namespace

std::string ApiError::display() const {
    switch (kind) {
        case Kind::InvalidApiKey:
            return "Invalid API key";
        case Kind::Network:
            return "Network error: " + description;
        case Kind::Server:
            return "Server error: HTTP " + std::to_string(status) + " " + body;
    }
    return description;
}

std::expected<ApiClient, ApiError> ApiClient::create(std::string api_key,
                                                     std::optional<std::string> base_url,
                                                     const std::atomic<bool>* cancel) {
    // A key with a line break or NUL is refused before any client exists, and the error carries a
    // fixed text, not the key.
    if (has_line_break_or_nul(api_key))
        return std::unexpected(network_error(kUnsafeCredentialText));
    // Copied here because api_key itself is moved into the ApiClient below.
    std::vector<std::string> secrets{api_key};
    auto http = HttpClient::create({kApiTimeoutMs, cancel, std::move(secrets)});
    if (!http) return std::unexpected(network_error(http.error().description));
    return ApiClient(effective_base_url(base_url), std::move(api_key), std::nullopt,
                     std::move(*http));
}

std::expected<ApiClient, ApiError> ApiClient::with_bearer(std::string bearer_token,
                                                          std::optional<std::string> base_url,
                                                          const std::atomic<bool>* cancel) {
    if (has_line_break_or_nul(bearer_token)) {
        return std::unexpected(network_error(kUnsafeCredentialText));
    }
    std::vector<std::string> secrets{bearer_token};
    auto http = HttpClient::create({kApiTimeoutMs, cancel, std::move(secrets)});
    if (!http) return std::unexpected(network_error(http.error().description));
    // The key stays empty; url() and credential() test whether the token is present, so the empty
    // key is not used.
    return ApiClient(effective_base_url(base_url), std::string(), std::move(bearer_token),
                     std::move(*http));
}

// query must be non-empty and already encoded, as it is added unchanged and the key follows after
// '&': "page=0" gives "?page=0&api_key=...". With a bearer token no key is added; the callers hand
// the token to http_.get instead.
std::string ApiClient::url(const char* path, const std::string& query) const {
    std::string out = join_base_url(base_url_, path);
    out += '?';
    out += query;
    if (!bearer_token_) {
        out += "&api_key=";
        out += form_urlencode(api_key_);
    }
    return out;
}

std::expected<MeetingStatus, ApiError> ApiClient::meeting_status(const std::string& meeting_id) {
    const auto reply = http_.get(
        url("/api/meeting/status", "meeting_id=" + form_urlencode(meeting_id)), bearer_token_);
    if (!reply) return std::unexpected(network_error(reply.error().description));
    if (reply->status >= 200 && reply->status <= 299) {
        // A partial body could hold a cut-off status word, so it counts as a network failure
        // despite the 2xx status.
        if (!reply->body_complete) {
            return std::unexpected(network_error("failed to read the response body"));
        }
        const std::string text = to_valid_utf8(reply->body);
        std::string status(trim_unicode_space(text));
        // Must be worked out before status is moved from in the return below.
        const bool ready = status == "new" || status == "processed";
        return MeetingStatus{std::move(status), ready};
    }
    return std::unexpected(server_error(reply->status, *reply, credential()));
}

std::expected<std::optional<std::string>, ApiError> ApiClient::validate_key() {
    const auto reply =
        http_.get(url("/api/workspaces/active/all-meetings", "page=0&perPage=1"), bearer_token_);
    if (!reply) return std::unexpected(network_error(reply.error().description));
    // Only this call maps 401 and 403 to InvalidApiKey; meeting_status reports them as Server
    // errors.
    if (reply->status == 401 || reply->status == 403) {
        return std::unexpected(ApiError{ApiError::Kind::InvalidApiKey, {}, 0, {}});
    }
    if (reply->status >= 200 && reply->status <= 299) {
        nlohmann::json value;
        if (reply->body_complete) {
            // With exceptions turned off, malformed JSON comes back as a discarded value, which is
            // then replaced by null so that the lookup below finds nothing.
            value = nlohmann::json::parse(reply->body, nullptr, false);
            if (value.is_discarded()) value = nullptr;
        }
        const auto pointer = nlohmann::json::json_pointer("/workspace/name");
        // at() throws on a missing path, so contains() has to come first.
        if (value.contains(pointer) && value.at(pointer).is_string()) {
            return value.at(pointer).get<std::string>();
        }
        // The 2xx status alone means the credential was accepted; an unreadable body or a missing
        // name only leaves the name empty.
        return std::optional<std::string>();
    }
    return std::unexpected(server_error(reply->status, *reply, credential()));
}

}  // namespace zelvar::core
