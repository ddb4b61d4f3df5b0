// The JavaScript face of the addon: uploadFile, meetingStatus, validateApiKey and two capability
// constants. Arguments are converted on the JavaScript thread before anything starts; bad ones
// throw synchronously with a code, the work itself always settles the returned Promise.
#include <node_api.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "api_client.h"
#include "http_client.h"
#include "runtime.h"
#include "uploader.h"

namespace zelvar::core {

namespace {

// Thrown on the JavaScript thread by the conversions; turned into a JavaScript throw at the edge
// of each native callback.
struct ArgError {
    // Handed to napi_throw_error by guarded, where it becomes the code property of the JavaScript
    // Error; message becomes its text.
    std::string code;
    std::string message;
};

// The code for failures that are not about the type or presence of one argument. The work
// functions below also put it in the CallFailure they throw.
constexpr const char* kGenericFailure = "GenericFailure";

// Throws ArgError when the query fails, so it may only run inside guarded. Code that must not
// throw, because an exception may already be pending, uses type_of_quiet instead.
napi_valuetype type_of(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env, value, &type) != napi_ok) throw ArgError{kGenericFailure, "typeof failed"};
    return type;
}

// Asks twice: a null buffer makes Node-API report the length in UTF-8 bytes without the
// terminator, then the text is copied. For a two-byte character followed by "a", length is 3 and
// the second call is given room for 4 bytes.
std::string read_utf8(napi_env env, napi_value value) {
    size_t length = 0;
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
        throw ArgError{"StringExpected", "Failed to read a string"};
    }
    // The string holds length characters plus its own terminator, so passing length + 1 lets
    // Node-API write its final NUL there without running past the buffer.
    std::string out(length, '\0');
    if (napi_get_value_string_utf8(env, value, out.data(), length + 1, &length) != napi_ok) {
        throw ArgError{"StringExpected", "Failed to read a string"};
    }
    out.resize(length);
    return out;
}

// "undefined", "null", "boolean true", "number 2", "string \"2\"", "object", ...
std::string describe(napi_env env, napi_value value) {
    // Builds the "received ..." half of the type errors. Types whose conversion to a string could
    // throw or run a script's own toString are answered by name alone, before the coercion below.
    const napi_valuetype type = type_of(env, value);
    switch (type) {
        case napi_undefined:
            return "undefined";
        case napi_null:
            return "null";
        case napi_object:
            return "an object";
        case napi_function:
            return "a function";
        case napi_symbol:
            return "a symbol";
        case napi_external:
            return "an external";
        case napi_bigint:
            return "a bigint";
        default:
            break;
    }
    // Only booleans, numbers and strings get here, and coercing those runs no script code. A
    // failed coercion still gives a usable text, so the type error is reported either way.
    napi_value text = nullptr;
    if (napi_coerce_to_string(env, value, &text) != napi_ok) return "a value";
    std::string shown = read_utf8(env, text);
    // The limit counts bytes of the UTF-8 text. A string of 45 bytes is shown as its first 40 and
    // three dots; one of exactly 40 is shown whole.
    if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
    switch (type) {
        case napi_boolean:
            return "boolean " + shown;
        case napi_number:
            return "number " + shown;
        case napi_string:
            return "string \"" + shown + "\"";
        default:
            return shown;
    }
}

// Does not coerce: the number 2 is refused with "Expected a string, received number 2". The suffix
// names the options member the value came from and is empty for positional arguments.
std::string expect_string(napi_env env, napi_value value, const std::string& suffix = {}) {
    if (type_of(env, value) != napi_string) {
        throw ArgError{"StringExpected",
                       "Expected a string, received " + describe(env, value) + suffix};
    }
    return read_utf8(env, value);
}

// For positional arguments, undefined and null both mean absent. OptionsReader is stricter: there
// null counts as a value and fails the type check.
std::optional<std::string> optional_string_arg(napi_env env, napi_value value) {
    const napi_valuetype type = type_of(env, value);
    if (type == napi_undefined || type == napi_null) return std::nullopt;
    return expect_string(env, value);
}

// Checks the type first, so the string "2" is refused and not converted. Numbers are then taken
// without a range check: 2.9 becomes 2, -1 becomes 4294967295 and 4294967297 becomes 1.
std::uint32_t expect_uint32(napi_env env, napi_value value, const std::string& suffix) {
    if (type_of(env, value) != napi_number) {
        throw ArgError{"NumberExpected",
                       "Expected a number, received " + describe(env, value) + suffix};
    }
    std::uint32_t out = 0;
    // ECMAScript ToUint32: fractions dropped, values wrapped modulo 2^32, NaN and ±∞ give 0.
    if (napi_get_value_uint32(env, value, &out) != napi_ok) {
        throw ArgError{"NumberExpected", "Failed to convert a number" + suffix};
    }
    return out;
}

// Options members are looked up one after the other, in the order of JsUploadOptions.
class OptionsReader {
public:
    // Keeps the raw handle, which is valid only during the native callback. A reader must
    // therefore stay on the callback's stack and must not be captured by the work.
    OptionsReader(napi_env env, napi_value object) : env_(env), object_(object) {}

    // An absent or undefined member gives InvalidArg. A member that is present with the wrong
    // type, null included, gives StringExpected with the member's name at the end of the message.
    std::string required_string(const char* name) {
        const auto value = lookup(name);
        if (!value) throw ArgError{"InvalidArg", std::string("Missing field `") + name + "`"};
        return expect_string(env_, *value, suffix(name));
    }

    // Empty only when the member is absent or undefined. An empty string is returned as a value,
    // and null throws.
    std::optional<std::string> optional_string(const char* name) {
        const auto value = lookup(name);
        if (!value) return std::nullopt;
        return expect_string(env_, *value, suffix(name));
    }

    // Zero is a value here and differs from an absent member, so callers must test the optional
    // and not the number in it.
    std::optional<std::uint32_t> optional_uint32(const char* name) {
        const auto value = lookup(name);
        if (!value) return std::nullopt;
        return expect_uint32(env_, *value, suffix(name));
    }

private:
    static std::string suffix(const char* name) {
        return std::string(" on JsUploadOptions.") + name;
    }

    // The member's value, or nothing when it does not exist or is undefined.
    std::optional<napi_value> lookup(const char* name) {
        // A failed read has two sources: the options value itself is undefined or null, or a
        // getter on it threw. The first is replaced by a clearer ArgError, the second is passed
        // on.
        napi_value value = nullptr;
        if (napi_get_named_property(env_, object_, name, &value) != napi_ok) {
            bool pending = false;
            napi_is_exception_pending(env_, &pending);
            const napi_valuetype type = type_of_quiet(object_);
            // The engine's own exception has to be cleared before guarded can throw the ArgError,
            // because napi_throw_error is refused while another exception is pending.
            if (pending && (type == napi_undefined || type == napi_null)) {
                napi_value ignored = nullptr;
                napi_get_and_clear_last_exception(env_, &ignored);
            } else if (pending) {
                // A getter threw: its exception goes to the caller as it is.
                throw PendingException{};
            }
            throw ArgError{"ObjectExpected", std::string("Failed to get property with field `") +
                                                 name + "` on JsUploadOptions." + name};
        }
        if (type_of(env_, value) == napi_undefined) return std::nullopt;
        return value;
    }

    // Used while an exception may be pending, so it reports no failure. If the type cannot be read
    // it answers napi_object, which makes lookup leave a pending exception alone.
    napi_valuetype type_of_quiet(napi_value value) {
        napi_valuetype type = napi_object;
        napi_typeof(env_, value, &type);
        return type;
    }

    napi_env env_;
    napi_value object_;

public:
    // Carries no data because the exception itself is held by the environment. It only unwinds the
    // C++ stack to guarded, which must then throw nothing more.
    struct PendingException {};
};

// Runs a native callback body, turning conversion failures into JavaScript throws.
template <typename F>
napi_value guarded(napi_env env, F&& body) {
    // C++ exceptions must not leave a native callback, since Node calls it through a C interface.
    // Each exported function therefore runs its whole body in here.
    try {
        return body();
    } catch (const ArgError& e) {
        napi_throw_error(env, e.code.c_str(), e.message.c_str());
    } catch (const OptionsReader::PendingException&) {
        // Already pending.
    } catch (const std::exception& e) {
        napi_throw_error(env, kGenericFailure, e.what());
    }
    // With an exception pending the return value is ignored and the JavaScript caller sees the
    // throw.
    return nullptr;
}

// Gives exactly count entries. Node-API fills the ones the caller left out with undefined and
// drops surplus arguments, so callers can index without looking at argc. The data pointer is the
// EnvRuntime that init attached to the function.
std::vector<napi_value> arguments(napi_env env, napi_callback_info info, size_t count,
                                  void** data) {
    std::vector<napi_value> args(count, nullptr);
    size_t argc = count;
    if (napi_get_cb_info(env, info, &argc, args.data(), nullptr, data) != napi_ok) {
        throw ArgError{kGenericFailure, "Failed to read the call's arguments"};
    }
    return args;
}

// Returns a status instead of throwing because it is used by the result builders, which report
// failure through their own napi_status. The explicit size keeps a NUL inside the text from
// cutting it short.
napi_status set_string(napi_env env, napi_value object, const char* name, const std::string& text) {
    napi_value value = nullptr;
    napi_status status = napi_create_string_utf8(env, text.data(), text.size(), &value);
    if (status != napi_ok) return status;
    return napi_set_named_property(env, object, name, value);
}

napi_status set_uint32(napi_env env, napi_value object, const char* name, std::uint32_t number) {
    napi_value value = nullptr;
    napi_status status = napi_create_uint32(env, number, &value);
    if (status != napi_ok) return status;
    return napi_set_named_property(env, object, name, value);
}

napi_status set_bool(napi_env env, napi_value object, const char* name, bool flag) {
    napi_value value = nullptr;
    napi_status status = napi_get_boolean(env, flag, &value);
    if (status != napi_ok) return status;
    return napi_set_named_property(env, object, name, value);
}

// A failure to start has no Promise to settle, so it becomes a synchronous throw through guarded.
// Once start succeeds, failures of the work belong to the Promise.
napi_value start(napi_env env, EnvRuntime* runtime, Work work) {
    napi_value promise = nullptr;
    if (runtime->start(env, std::move(work), &promise) != napi_ok) {
        throw ArgError{kGenericFailure, "Failed to start the call"};
    }
    return promise;
}

// Conversions run in a fixed order and the first bad value decides the error. With a wrong path
// and a missing fileId, the caller is told about the path.
napi_value upload_file_js(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        void* data = nullptr;
        const auto args = arguments(env, info, 2, &data);
        std::string path = expect_string(env, args[0]);
        // The options argument is not checked on its own. When it is left out, the first lookup,
        // for fileId, fails with ObjectExpected.
        OptionsReader reader(env, args[1]);
        UploadOptions options;
        options.file_id = reader.required_string("fileId");
        options.meeting_id = reader.required_string("meetingId");
        options.filename = reader.required_string("filename");
        options.title = reader.required_string("title");
        options.local_time = reader.required_string("localTime");
        options.api_key = reader.optional_string("apiKey");
        options.bearer_token = reader.optional_string("bearerToken");
        options.start_chunk = reader.optional_uint32("startChunk");
        options.backend_url = reader.optional_string("backendUrl");
        options.template_name = reader.optional_string("templateName");
        options.speakers_number = reader.optional_uint32("speakersNumber");

        // The work owns converted C++ values and holds no napi_value, whose lifetime ends with
        // this callback. It receives only the cancel flag; JavaScript objects are made by the
        // ResultBuilder it returns, which is given an environment.
        return start(env, static_cast<EnvRuntime*>(data),
                     [path = std::move(path), options = std::move(options)](
                         const std::atomic<bool>& cancel) -> ResultBuilder {
                         auto result = upload_file(path, options, &cancel);
                         // CallFailure, not ArgError, because by now the arguments were accepted
                         // and the outcome goes to the Promise.
                         if (!result) throw CallFailure{kGenericFailure, result.error().display()};
                         return [r = std::move(*result)](napi_env env, napi_value* out) {
                             napi_status s = napi_create_object(env, out);
                             if (s == napi_ok) s = set_string(env, *out, "meetingId", r.meeting_id);
                             // Without a user id the property is left off the object entirely, so
                             // JavaScript reads undefined and not null.
                             if (s == napi_ok && r.user_id) {
                                 s = set_string(env, *out, "userId", *r.user_id);
                             }
                             if (s == napi_ok) {
                                 s = set_uint32(env, *out, "chunksUploaded", r.chunks_uploaded);
                             }
                             if (s == napi_ok)
                                 s = set_uint32(env, *out, "chunkTotal", r.chunk_total);
                             return s;
                         };
                     });
    });
}

std::expected<ApiClient, ApiError> make_client(const std::string& api_key,
                                               const std::optional<std::string>& backend_url,
                                               const std::optional<std::string>& bearer,
                                               const std::atomic<bool>& cancel) {
    // A bearer takes precedence and the API key is then not passed on. The test is for presence,
    // so an empty bearer string also selects this branch. The client is given the address of the
    // cancel flag, which must stay alive as long as the client is used.
    if (bearer) return ApiClient::with_bearer(*bearer, backend_url, &cancel);
    return ApiClient::create(api_key, backend_url, &cancel);
}

// The API key is required to be a string even when a bearer is given, since the positions are
// fixed: key, meeting, backend, bearer.
napi_value meeting_status_js(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        void* data = nullptr;
        const auto args = arguments(env, info, 4, &data);
        std::string api_key = expect_string(env, args[0]);
        std::string meeting_id = expect_string(env, args[1]);
        auto backend_url = optional_string_arg(env, args[2]);
        auto bearer = optional_string_arg(env, args[3]);

        return start(
            env, static_cast<EnvRuntime*>(data),
            [api_key = std::move(api_key), meeting_id = std::move(meeting_id),
             backend_url = std::move(backend_url),
             bearer = std::move(bearer)](const std::atomic<bool>& cancel) -> ResultBuilder {
                auto client = make_client(api_key, backend_url, bearer, cancel);
                if (!client) throw CallFailure{kGenericFailure, client.error().display()};
                auto status = client->meeting_status(meeting_id);
                if (!status) throw CallFailure{kGenericFailure, status.error().display()};
                // The meeting id sent back is the caller's argument, copied into the builder, and
                // not something read from the reply.
                return [meeting_id, s = std::move(*status)](napi_env env, napi_value* out) {
                    napi_status st = napi_create_object(env, out);
                    if (st == napi_ok) st = set_string(env, *out, "meetingId", meeting_id);
                    if (st == napi_ok) st = set_string(env, *out, "status", s.status);
                    if (st == napi_ok) st = set_bool(env, *out, "ready", s.ready);
                    return st;
                };
            });
    });
}

// Separates three outcomes: an accepted key resolves with valid true, a rejected key resolves with
// valid false, and other errors, such as a failed request, become a CallFailure.
napi_value validate_api_key_js(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        void* data = nullptr;
        const auto args = arguments(env, info, 3, &data);
        std::string api_key = expect_string(env, args[0]);
        auto backend_url = optional_string_arg(env, args[1]);
        auto bearer = optional_string_arg(env, args[2]);

        return start(
            env, static_cast<EnvRuntime*>(data),
            [api_key = std::move(api_key), backend_url = std::move(backend_url),
             bearer = std::move(bearer)](const std::atomic<bool>& cancel) -> ResultBuilder {
                auto client = make_client(api_key, backend_url, bearer, cancel);
                if (!client) throw CallFailure{kGenericFailure, client.error().display()};
                auto result = client->validate_key();
                // Starts as true and is lowered only for InvalidApiKey, so an outage is not
                // reported as a bad key.
                bool valid = true;
                std::optional<std::string> workspace;
                if (result) {
                    workspace = std::move(*result);
                } else if (result.error().kind == ApiError::Kind::InvalidApiKey) {
                    valid = false;
                } else {
                    throw CallFailure{kGenericFailure, result.error().display()};
                }
                return [valid, workspace = std::move(workspace)](napi_env env, napi_value* out) {
                    napi_status st = napi_create_object(env, out);
                    if (st == napi_ok) st = set_bool(env, *out, "valid", valid);
                    // A rejected key leaves workspace empty, so the result then holds valid alone.
                    if (st == napi_ok && workspace) {
                        st = set_string(env, *out, "workspaceName", *workspace);
                    }
                    return st;
                };
            });
    });
}

// One row of the export table. A null function makes init export the boolean true under that name.
struct Export {
    const char* js_name;
    napi_callback function;  // null for the boolean constants
    const char* failure;     // text of a failed function registration
};

// The order in which the exports appear on the module object.
constexpr Export kExports[] = {
    {"uploadFile", &upload_file_js, "Failed to register function `upload_file`"},
    {"meetingStatus", &meeting_status_js, "Failed to register function `meeting_status`"},
    {"SUPPORTS_BEARER", nullptr, "Failed to register constant `SUPPORTS_BEARER`"},
    {"validateApiKey", &validate_api_key_js, "Failed to register function `validate_api_key`"},
    {"SUPPORTS_ATTEMPT_IDS", nullptr, "Failed to register constant `SUPPORTS_ATTEMPT_IDS`"},
};

// The HTTP library is initialized first and the runtime second, before a function is exported that
// could start work. A failure in either leaves an exception pending and ends the load.
napi_value init(napi_env env, napi_value exports) {
    if (!http_global_init()) {
        napi_throw_error(env, kGenericFailure, "Failed to initialize the HTTP client library");
        return nullptr;
    }
    EnvRuntime* runtime = nullptr;
    if (EnvRuntime::install(env, &runtime) != napi_ok) {
        napi_throw_error(env, kGenericFailure, "Failed to create the async runtime");
        return nullptr;
    }
    // The runtime pointer is bound to each function as its data and comes back through arguments,
    // which is how a call reaches the runtime of its own environment.
    for (const Export& e : kExports) {
        napi_value value = nullptr;
        napi_status status = e.function != nullptr
                                 ? napi_create_function(env, e.js_name, NAPI_AUTO_LENGTH,
                                                        e.function, runtime, &value)
                                 : napi_get_boolean(env, true, &value);
        if (status == napi_ok) status = napi_set_named_property(env, exports, e.js_name, value);
        if (status != napi_ok) {
            napi_throw_error(env, kGenericFailure, e.failure);
            return nullptr;
        }
    }
    return exports;
}

}  // namespace

}  // namespace zelvar::core

// Node runs this for each environment that loads the addon, worker threads included. A process can
// thus reach init more than once, which the once-only guard in http_global_init allows for.
NAPI_MODULE_INIT() { return zelvar::core::init(env, exports); }
