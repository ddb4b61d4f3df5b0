/*
 * Sends GET and multipart POST requests over a libcurl handle that each client keeps for its
 * lifetime, and returns a reply or an error text with the known secrets removed. The public
 * methods prepare the method or form and hand over to State::perform, which resets the per-request
 * fields, sets trust and headers, and blocks until the transfer ends. Meanwhile libcurl calls back
 * into the same State to collect the body, watch headers for redirects, poll for cancellation and
 * check the peer address. Because that State is shared and reset for each request, a client can
 * run only one request at a time.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "text.h"

namespace zelvar::core {

// The root certificates are linked into the binary and handed to libcurl from memory. The extern
// is needed because a const at namespace scope would otherwise be private to its own source file.
extern const unsigned char kRootCertificates[];
extern const std::size_t kRootCertificatesSize;

namespace {

// Five redirects are followed; a sixth ends the request with "too many redirects".
constexpr long kMaxRedirects = 5;
// Typed long, like the constant above, because curl_easy_setopt is variadic and reads these
// options as long. The value is 524288 bytes.
constexpr long kUploadBufferSize = 512 * 1024;

// The flag and the stored result go together: later callers do not initialize again but still
// learn whether the first attempt worked.
std::once_flag g_curl_init_once;
CURLcode g_curl_init_result = CURLE_OK;

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    if (host.starts_with("127.")) {
        for (const char c : host.substr(4)) {
            if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
        }
        return true;
    }
    return false;
}

// Receives the numeric address of an actual connection, so a prefix test is enough here. The third
// form is an IPv4 loopback address mapped into IPv6. A missing address counts as not loopback.
bool is_loopback_address(const char* ip) {
    if (ip == nullptr) return false;
    const std::string_view s(ip);
    return s == "::1" || s.starts_with("127.") || s.starts_with("::ffff:127.");
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

// Without a scheme-guessing flag, libcurl rejects text that has no scheme, so such a URL yields
// nothing. Both parts must be readable for a result.
std::optional<UrlParts> parse_url(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<UrlParts> parts;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            // Copies both strings before they are released below; libcurl allocated them and
            // curl_free accepts the null left by a failed read.
            parts = UrlParts{scheme, host};
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return parts;
}

// Scheme, lower-case host and port (the scheme's default when none is written) of `url`, which
// may be relative to `base`; nothing when either cannot be read.
std::optional<std::string> origin_of(const std::string& url, const char* base = nullptr) {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<std::string> origin;
    // Setting the base first makes libcurl resolve a relative url against it. With an https base
    // on host Api and the target /next, the result has scheme https, host api and port 443.
    bool ok = base == nullptr || curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK;
    if (ok && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            std::string lower_host(host);
            // Host names ignore case, so they are lowered before two origins are compared as plain
            // text. Port 443 written out and port 443 implied by https also come out equal.
            for (char& c : lower_host) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            origin = std::string(scheme) + "://" + lower_host + ":" + port;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return origin;
}

// A view and a position, not a copy: the bytes must stay alive for the whole transfer. The offset
// never exceeds the size, which keeps the subtraction in read_chunk from wrapping.
struct ChunkCursor {
    std::span<const char> bytes;
    std::size_t offset = 0;
};

// Gives libcurl the next piece; returning 0 marks the end. With 10 bytes, offset 8 and room for 4,
// it copies 2 and moves to 10, and the next call returns 0.
size_t read_chunk(char* buffer, size_t size, size_t nitems, void* arg) {
    auto* cursor = static_cast<ChunkCursor*>(arg);
    const std::size_t want = size * nitems;
    const std::size_t left = cursor->bytes.size() - cursor->offset;
    const std::size_t n = want < left ? want : left;
    if (n > 0) std::memcpy(buffer, cursor->bytes.data() + cursor->offset, n);
    cursor->offset += n;
    return n;
}

// Lets libcurl rewind when the body has to be sent again, for example after a redirect that keeps
// the POST. Only absolute positions from 0 up to and including the size are accepted.
int seek_chunk(void* arg, curl_off_t offset, int origin) {
    auto* cursor = static_cast<ChunkCursor*>(arg);
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<std::size_t>(offset) > cursor->bytes.size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    cursor->offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

}  // namespace

// Lives on the heap because libcurl stores its address for the callbacks and the error buffer. It
// must not be moved or copied; HttpClient passes on only the pointer.
struct HttpClient::State {
    CURL* easy = nullptr;
    HttpClientOptions options;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Per request.
    std::string body;
    // Parsed from the latest status line. After the transfer perform compares it with libcurl's
    // own response code to be sure that both speak of the same response.
    long header_status = 0;
    bool headers_complete = false;
    // The current response is a redirect that libcurl goes on to follow (a 3xx with a location).
    bool redirect_pending = false;
    // Set by perform when the additional certificates are trusted for this request, and read by
    // on_connected while the transfer runs.
    bool extra_ca_active = false;
    std::string extra_ca_blob;
    // The request carries a credential (a bearer header, or the form's body): a redirect may not
    // take it to another origin.
    bool carries_credential = false;
    // libcurl reports a header callback that stops the transfer only as a write error. These flags
    // keep the real reason for perform to put into words.
    bool cross_origin_redirect_refused = false;
    // ... and that redirect also left https.
    bool insecure_redirect_refused = false;

    // Also runs when create gives up halfway, possibly before a handle exists, hence the null
    // check.
    ~State() {
        if (easy != nullptr) curl_easy_cleanup(easy);
    }

    // libcurl treats a return value other than the number of bytes offered as an error. Bodies of
    // earlier responses do not mix in, since on_header empties the buffer at each status line.
    static size_t on_body(char* data, size_t size, size_t nmemb, void* arg) {
        auto* self = static_cast<State*>(arg);
        self->body.append(data, size * nmemb);
        return size * nmemb;
    }

    // Gets one complete header line per call and follows each response from its status line to the
    // blank line. Returning fewer bytes than were offered stops the transfer.
    static size_t on_header(char* data, size_t size, size_t nitems, void* arg) {
        auto* self = static_cast<State*>(arg);
        const std::string_view line(data, size * nitems);
        if (line.starts_with("HTTP/")) {
            // A new response (after a 1xx or a followed redirect) starts over.
            self->body.clear();
            self->headers_complete = false;
            self->redirect_pending = false;
            // Takes the three characters after the first space: "HTTP/1.1 302 Found" gives 302. A
            // line without a space gives 0, which matches neither the redirect nor the completion
            // test.
            const auto space = line.find(' ');
            self->header_status = space == std::string_view::npos
                                      ? 0
                                      : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        } else if (line == "\r\n" || line == "\n") {
            // The blank line after an interim 1xx response does not count, because the real
            // response is still to come.
            self->headers_complete = self->header_status >= 200;
        } else if (self->header_status >= 300 && self->header_status < 400 &&
                   is_location_header(line)) {
            std::string target(line.substr(line.find(':') + 1));
            while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) {
                target.erase(0, 1);
            }
            while (!target.empty() && (target.back() == '\r' || target.back() == '\n' ||
                                       target.back() == ' ' || target.back() == '\t')) {
                target.pop_back();
            }
            // libcurl follows it; what goes wrong from here on is the next request's failure.
            if (!target.empty()) self->redirect_pending = true;
            if (self->carries_credential) {
                // Following would send the credential again wherever the reply points: only the
                // same origin may have it.
                char* current = nullptr;
                // This is the URL that produced the present reply, not the first one, so each step
                // of a redirect chain is compared with the step before it.
                curl_easy_getinfo(self->easy, CURLINFO_EFFECTIVE_URL, &current);
                const auto from = current != nullptr ? origin_of(current) : std::nullopt;
                const auto to = current != nullptr ? origin_of(target, current) : std::nullopt;
                // An origin that cannot be read counts as different, so the credential stays where
                // it is when in doubt.
                if (!from || !to || *from != *to) {
                    self->cross_origin_redirect_refused = true;
                    self->insecure_redirect_refused =
                        from && to && from->starts_with("https://") && !to->starts_with("https://");
                    // A count short of the line's length makes libcurl end the transfer here,
                    // before it follows the redirect.
                    return 0;
                }
            }
        }
        return size * nitems;
    }

    // Header names ignore case, so the line is lowered character by character against a lower-case
    // name. A match guarantees the colon that on_header then searches for.
    static bool is_location_header(std::string_view line) {
        constexpr std::string_view kName = "location:";
        if (line.size() < kName.size()) return false;
        for (std::size_t i = 0; i < kName.size(); ++i) {
            char c = line[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != kName[i]) return false;
        }
        return true;
    }

    // libcurl calls this repeatedly during a transfer, and a nonzero result aborts it. The flag is
    // atomic because it can be set from another thread while perform blocks. A null flag means the
    // request cannot be cancelled.
    static int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<State*>(arg);
        return self->options.cancel != nullptr && self->options.cancel->load() ? 1 : 0;
    }

    // With the extra root certificates in play, nothing may be sent to a peer off this machine.
    static int on_connected(void* arg, char* conn_primary_ip, char*, int, int) {
        // Runs once a connection is up but before the request is sent on it. The host test in
        // perform sees only the name in the first URL; this one sees the real peer, so a name
        // resolving elsewhere or a redirect to another machine is stopped.
        auto* self = static_cast<State*>(arg);
        if (self->extra_ca_active && !is_loopback_address(conn_primary_ip)) {
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    }

    // Error texts never carry the request URL (its query holds the API key) or a credential.
    std::string scrub(std::string text, const std::string& url) const {
        // Hides the configured secrets, the full URL and, separately, the query from its question
        // mark on, so the query is also caught where a message quotes it without the rest.
        std::vector<std::string> hidden = options.secrets;
        hidden.push_back(url);
        const auto query = url.find('?');
        if (query != std::string::npos) hidden.push_back(url.substr(query));
        return redact(std::move(text), hidden);
    }

    std::expected<HttpReply, HttpError> perform(const std::string& url,
                                                const std::optional<std::string>& bearer,
                                                curl_mime* mime, bool credential_in_body = false);
};

// Called by every HttpClient::create and usable earlier by other code. Concurrent callers wait for
// the first one to finish and then see the same result.
bool http_global_init() {
    std::call_once(g_curl_init_once,
                   [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return g_curl_init_result == CURLE_OK;
}

// Sets what stays the same for the life of the handle; whatever depends on the URL or the bearer
// is set anew in perform.
std::expected<HttpClient, HttpError> HttpClient::create(HttpClientOptions options) {
    if (!http_global_init()) {
        return std::unexpected(HttpError{curl_easy_strerror(g_curl_init_result)});
    }
    auto* state = new State;
    state->options = std::move(options);
    state->easy = curl_easy_init();
    if (state->easy == nullptr) {
        delete state;
        return std::unexpected(HttpError{"failed to create the HTTP client"});
    }
    CURL* e = state->easy;
    bool ok = true;
    // One failed option is enough to reject the client, because a handle without, say, its header
    // callback would skip the redirect checks. Clearing CAPATH keeps a certificate directory built
    // into libcurl out, so trust comes from the certificates perform supplies.
    auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, state->error_buffer));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects));
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, state->options.timeout_ms));
    set(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
    set(curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::on_body));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, state));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::on_header));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, state));
    set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &State::on_progress));
    set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, state));
    set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &State::on_connected));
    set(curl_easy_setopt(e, CURLOPT_PREREQDATA, state));
    // Deleting the state also releases the handle through its destructor.
    if (!ok) {
        delete state;
        return std::unexpected(HttpError{"failed to configure the HTTP client"});
    }
    return HttpClient(state);
}

// Takes the pointer and leaves null behind, so the state is deleted once. A client that was moved
// from may only be destroyed: get and post_multipart use the pointer without checking it.
HttpClient::HttpClient(HttpClient&& other) noexcept : state_(other.state_) {
    other.state_ = nullptr;
}

HttpClient::~HttpClient() { delete state_; }

std::expected<HttpReply, HttpError> HttpClient::get(const std::string& url,
                                                    const std::optional<std::string>& bearer) {
    // The handle may have sent a form before, so the method is switched back to GET explicitly.
    curl_easy_setopt(state_->easy, CURLOPT_HTTPGET, 1L);
    return state_->perform(url, bearer, nullptr);
}

// Builds the form with the text fields first and the file last, sends it and frees it again. The
// file's bytes are read during the transfer and not copied, so the caller's span must stay valid
// until this returns.
std::expected<HttpReply, HttpError> HttpClient::post_multipart(
    const std::string& url, const std::optional<std::string>& bearer,
    const std::vector<TextField>& fields, const FilePart& file) {
    curl_mime* mime = curl_mime_init(state_->easy);
    if (mime == nullptr) return std::unexpected(HttpError{"failed to build the form"});
    bool ok = true;
    // Names and values are copied into the form. After a failure the checks short-circuit and the
    // single test further down frees everything.
    for (const auto& field : fields) {
        curl_mimepart* part = curl_mime_addpart(mime);
        ok = ok && part != nullptr && curl_mime_name(part, field.name.c_str()) == CURLE_OK &&
             curl_mime_data(part, field.value.data(), field.value.size()) == CURLE_OK;
    }
    // The file part's disposition is written here so the name is escaped the same way whatever
    // libcurl does, and so the part gets no content type of its own.
    ChunkCursor cursor{file.bytes, 0};
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_slist* part_headers = nullptr;
    if (ok && part != nullptr) {
        const std::string disposition = "Content-Disposition: form-data; name=\"" +
                                        escape_part_file_name(file.name) + "\"; filename=\"" +
                                        escape_part_file_name(file.file_name) + "\"";
        // The final argument of curl_mime_headers passes ownership of this list to the form. It is
        // freed by hand only when a step before or at that handover failed. The size given for the
        // data lets libcurl announce the length in advance.
        part_headers = curl_slist_append(nullptr, disposition.c_str());
        ok = part_headers != nullptr &&
             curl_mime_data_cb(part, static_cast<curl_off_t>(file.bytes.size()), &read_chunk,
                               &seek_chunk, nullptr, &cursor) == CURLE_OK &&
             curl_mime_headers(part, part_headers, 1) == CURLE_OK;
        if (!ok) curl_slist_free_all(part_headers);
    } else {
        ok = false;
    }
    if (!ok) {
        curl_mime_free(mime);
        return std::unexpected(HttpError{"failed to build the form"});
    }
    // A form field that contains a configured secret makes the body itself a credential, which
    // turns on the origin check for redirects even without a bearer. Empty secrets are skipped
    // because an empty string is found in any text.
    bool credential_in_body = false;
    for (const auto& field : fields) {
        for (const auto& secret : state_->options.secrets) {
            if (!secret.empty() && field.value.find(secret) != std::string::npos) {
                credential_in_body = true;
            }
        }
    }
    auto result = state_->perform(url, bearer, mime, credential_in_body);
    // The form is detached before it is freed, otherwise the reused handle would keep a pointer to
    // it.
    curl_easy_setopt(state_->easy, CURLOPT_MIMEPOST, nullptr);
    curl_mime_free(mime);
    return result;
}

// Runs one request for both public methods. A null mime means GET, and the caller keeps ownership
// of the form.
std::expected<HttpReply, HttpError> HttpClient::State::perform(
    const std::string& url, const std::optional<std::string>& bearer, curl_mime* mime,
    bool credential_in_body) {
    // State outlives single requests, so leftovers of the previous one are cleared first; a stale
    // error text or refusal flag would otherwise describe the wrong failure.
    error_buffer[0] = '\0';
    body.clear();
    header_status = 0;
    headers_complete = false;
    redirect_pending = false;
    carries_credential = credential_in_body || (bearer && !bearer->empty());
    cross_origin_redirect_refused = false;
    insecure_redirect_refused = false;

    // libcurl takes the URL as a C string and would stop at the NUL, so it would request something
    // shorter than what was checked here.
    if (url.find('\0') != std::string::npos) {
        return std::unexpected(HttpError{"URL contains a NUL character"});
    }
    // The token is placed in a header line as it is; a line break in it would begin another
    // header.
    if (bearer && has_line_break_or_nul(*bearer)) {
        return std::unexpected(HttpError{"bearer token contains a line break or NUL character"});
    }
    const auto parts = parse_url(url);
    if (!parts) return std::unexpected(HttpError{"invalid URL"});

    // Once on https, stay on https.
    const bool secure = parts->scheme == "https";
    // Set on each request because the handle is reused. A request that starts on http may still
    // move to https, but not the other way round.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");

    extra_ca_active = false;
    extra_ca_blob.clear();
    // Read for each request, so a change of the variable applies from the next one. It has no
    // effect unless the host in the URL is a loopback name.
    const char* extra_ca_path = std::getenv(kExtraCaFileVariable);
    if (extra_ca_path != nullptr && *extra_ca_path != '\0' && is_loopback_host(parts->host)) {
        std::ifstream in(extra_ca_path, std::ios::binary);
        std::string extra((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that cannot be opened sets the fail bit without end-of-file, and the request
        // stops here instead of going on with fewer certificates than asked for.
        if (!in.good() && !in.eof()) {
            return std::unexpected(HttpError{"cannot read the extra root certificate file"});
        }
        // The blob given to libcurl replaces the whole trust set, so the built-in certificates are
        // joined with the extra ones. The newline keeps the end of the first text off the first
        // line of the second.
        extra_ca_blob.assign(reinterpret_cast<const char*>(kRootCertificates),
                             kRootCertificatesSize);
        extra_ca_blob += "\n";
        extra_ca_blob += extra;
        extra_ca_active = true;
    }
    // The joined text is rebuilt for later requests, so libcurl gets its own copy. The built-in
    // array lasts as long as the program and can be used in place.
    curl_blob blob{};
    if (extra_ca_active) {
        blob = {extra_ca_blob.data(), extra_ca_blob.size(), CURL_BLOB_COPY};
    } else {
        blob = {const_cast<unsigned char*>(kRootCertificates), kRootCertificatesSize,
                CURL_BLOB_NOCOPY};
    }
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    // Proxies come from the usual environment variables; a request that trusts the extra
    // certificates goes direct.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, extra_ca_active ? "*" : nullptr);

    // A header name with nothing after the colon tells libcurl to leave that header out. Otherwise
    // it may send Expect: 100-continue with larger forms and wait for the server's go-ahead.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    if (bearer) {
        const std::string line = "authorization: Bearer " + *bearer;
        // On failure the append returns null and leaves the old list intact, so the result is kept
        // apart until it is known to be good.
        curl_slist* more = curl_slist_append(headers, line.c_str());
        if (more == nullptr) {
            curl_slist_free_all(headers);
            return std::unexpected(HttpError{"out of memory"});
        }
        headers = more;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (mime != nullptr) curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);

    const CURLcode rc = curl_easy_perform(easy);
    // libcurl keeps a pointer to the header list and not a copy, so the list must live through the
    // transfer and be detached before it is freed.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Success here means the transfer completed: a 404 or 500 is also returned as a reply with its
    // status. The last member is true for a body that came through and false in the case below.
    if (rc == CURLE_OK) {
        return HttpReply{status, std::move(body), true};
    }
    // The reply's headers arrived but its body did not come through. A redirect being followed
    // is not the reply: a failure after it belongs to the request that follows it.
    const bool body_failure = rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
                              rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_BAD_CONTENT_ENCODING;
    // A connection that drops after the headers of a 200 gives a reply with status 200 and an
    // empty body. A timeout before any headers leaves status 0 and falls through to an error.
    if (body_failure && headers_complete && header_status == status && status >= 200 &&
        !redirect_pending) {
        return HttpReply{status, std::string(), false};
    }
    std::string description;
    // Tested first because a refused step down from https sets the cross-origin flag as well. The
    // second condition covers requests without a credential, where libcurl itself refuses the
    // scheme.
    if (insecure_redirect_refused ||
        (rc == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400)) {
        description = "redirect to a non-https location refused";
    } else if (cross_origin_redirect_refused) {
        description = "redirect to another origin refused";
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
        // on_progress and on_connected both abort with this code, and the cancel flag tells them
        // apart.
        description = options.cancel != nullptr && options.cancel->load()
                          ? "request cancelled"
                          : "connection to a non-loopback address refused";
    } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
        description = "too many redirects";
    } else if (error_buffer[0] != '\0') {
        description = error_buffer;
    } else {
        description = curl_easy_strerror(rc);
    }
    // Every text chosen above passes through scrub, since libcurl's own messages can quote parts
    // of the request.
    return std::unexpected(HttpError{scrub(std::move(description), url)});
}

}  // namespace zelvar::core
