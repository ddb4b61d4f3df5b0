// A small HTTP/1.1 client over libcurl for the addon's calls: one handle per call (its
// connections are reused from one request to the next), the compiled-in root certificates,
// bounded redirects that never downgrade https to http, proxies from the usual environment
// variables, a total time-out per request and a cancellation flag checked while transferring.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelvar::core {

struct HttpError {
    std::string description;
};

struct HttpReply {
    long status = 0;
    std::string body;
    // False when the headers arrived but the body could not be read to its end; `body` is then
    // empty.
    bool body_complete = true;
};

struct TextField {
    std::string name;
    std::string value;
};

struct FilePart {
    std::string name;
    std::string file_name;
    std::span<const char> bytes;
};

struct HttpClientOptions {
    long timeout_ms = 0;
    // Set by the runtime when the JavaScript environment that started the call goes away.
    const std::atomic<bool>* cancel = nullptr;
    // Texts that must never appear in an error description (API key, bearer token).
    std::vector<std::string> secrets;
};

// Initializes libcurl and the TLS library once per process; later calls return the first result.
bool http_global_init();

class HttpClient {
public:
    static std::expected<HttpClient, HttpError> create(HttpClientOptions options);

    HttpClient(HttpClient&& other) noexcept;
    HttpClient& operator=(HttpClient&&) = delete;
    HttpClient(const HttpClient&) = delete;
    ~HttpClient();

    // With a bearer token the request carries "authorization: Bearer <token>"; libcurl drops it
    // when a redirect leads to another origin.
    std::expected<HttpReply, HttpError> get(const std::string& url,
                                            const std::optional<std::string>& bearer);
    // A form with a field holding one of the options' secrets never follows a redirect to
    // another origin (scheme, host and port): the request fails instead.
    std::expected<HttpReply, HttpError> post_multipart(const std::string& url,
                                                       const std::optional<std::string>& bearer,
                                                       const std::vector<TextField>& fields,
                                                       const FilePart& file);

private:
    struct State;
    explicit HttpClient(State* state) : state_(state) {}
    State* state_;
};

// The environment variable naming a PEM file of extra root certificates. It is honoured only for
// requests to a loopback host (127.0.0.0/8, ::1, localhost), never through a proxy, and a
// connection that such a request (or one of its redirects) makes to any other address is dropped
// before anything is sent; it exists so a locally running service with its own certificate can be
// reached.
inline constexpr const char* kExtraCaFileVariable = "ZELVAR_CORE_EXTRA_CA_FILE";

}  // namespace zelvar::core
