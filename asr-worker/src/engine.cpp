/*
 * Puts the transcribe C library behind the LoadedEngine interface and turns its status codes into
 * readable texts. load_engine compares versions, loads the model, opens a session on it and hands
 * both to a GgufEngine, which runs one chunk per call and frees them at the end. Failures at each
 * stage come back as strings; those from library statuses pass through status_text. The result of
 * the version check is kept for the life of the process, so later loads reuse it.
 */
#include "engine.h"

#include <optional>
#include <vector>

#include "text.h"
#include "transcribe.h"

namespace zelvar::asr {
namespace {

// Several statuses share one category, and nullptr means there is none, in which case status_text
// leaves the prefix out.
const char* status_category(int32_t status) {
    switch (status) {
        case TRANSCRIBE_ERR_INVALID_ARGUMENT:
        case TRANSCRIBE_ERR_INVALID_HANDLE:
            return "invalid argument";
        case TRANSCRIBE_ERR_NOT_IMPLEMENTED:
            return "not implemented by this model";
        case TRANSCRIBE_ERR_FILE_NOT_FOUND:
            return "model file not found";
        case TRANSCRIBE_ERR_MODEL_FORMAT:
        case TRANSCRIBE_ERR_MODEL_CORRUPT:
        case TRANSCRIBE_ERR_MODEL_UNSUPPORTED:
            return "model load failed";
        case TRANSCRIBE_ERR_OUT_OF_MEMORY:
            return "out of memory";
        case TRANSCRIBE_ERR_BACKEND:
            return "backend error";
        case TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE:
        case TRANSCRIBE_ERR_UNSUPPORTED_PROMPT:
        case TRANSCRIBE_ERR_UNSUPPORTED_EXTENSION:
        case TRANSCRIBE_ERR_UNSUPPORTED_SAMPLE_RATE:
        case TRANSCRIBE_ERR_UNSUPPORTED_OPTION:
            return "unsupported request";
        case TRANSCRIBE_ERR_ABORTED:
            return "operation aborted";
        case TRANSCRIBE_ERR_STRUCT_SIZE:
            return "ABI struct-size mismatch";
        case TRANSCRIBE_ERR_INPUT_TOO_LONG:
            return "input too long";
        case TRANSCRIBE_ERR_OUTPUT_TRUNCATED:
            return "output truncated before end-of-stream";
        case TRANSCRIBE_ERR_OUTPUT_REPEATING:
            return "output began repeating before end-of-stream";
        case TRANSCRIBE_ERR_UNSUPPORTED_ROLE:
            return "unsupported role";
        case TRANSCRIBE_ERR_INPUT_TOO_SHORT:
            return "input too short";
        default:
            return nullptr;
    }
}

std::string engine_status_text(transcribe_status status, std::string_view context) {
    return status_text(status, context, transcribe_status_string(status));
}

// One engine run with default run parameters: the full text, or the status text of the run.
std::expected<std::string, std::string> transcribe_chunk(transcribe_session* session,
                                                         std::span<const float> samples) {
    // The library fills in its defaults first, so the struct is never passed with uninitialised
    // fields.
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    const transcribe_status status =
        transcribe_run(session, samples.data(), static_cast<int32_t>(samples.size()), &params);
    if (status != TRANSCRIBE_OK) return std::unexpected(engine_status_text(status, "run"));
    const char* text = transcribe_full_text(session);
    // A successful run without a text counts as an empty transcript, not as a failure.
    return text == nullptr ? std::string() : to_valid_utf8(text);
}

// Sole owner of both handles. Copying is deleted because two objects would free the same model and
// session.
class GgufEngine final : public LoadedEngine {
public:
    GgufEngine(transcribe_model* model, transcribe_session* session)
        : model_(model), session_(session) {}
    ~GgufEngine() override {
        // The session was created from the model, so it is released while the model still exists.
        transcribe_session_free(session_);
        transcribe_model_free(model_);
    }
    GgufEngine(const GgufEngine&) = delete;
    GgufEngine& operator=(const GgufEngine&) = delete;

    std::expected<std::string, std::string> transcribe(std::span<const float> samples) override {
        return transcribe_chunk(session_, samples);
    }

private:
    transcribe_model* model_;
    transcribe_session* session_;
};

// Outcome of the one version check of this process: empty when the versions match.
std::optional<std::string>& version_outcome() {
    // No value means the check has not run yet, which differs from the empty string that stands
    // for a match.
    static std::optional<std::string> outcome;
    return outcome;
}

// The first call does the comparison and stores its outcome; later calls return the stored text,
// including a mismatch. The reference stays valid because the string lives in a static.
const std::string& check_version_once() {
    auto& outcome = version_outcome();
    if (!outcome) {
        const char* loaded = transcribe_version();
        const std::string loaded_text = loaded == nullptr ? std::string() : to_valid_utf8(loaded);
        // Only the numeric parts are compared: a loaded "0.4.1-dev" matches "0.4.1", while "0.4.2"
        // does not. A null version becomes an empty text and therefore counts as a mismatch.
        if (base_version(loaded_text) == base_version(kBindingVersion)) {
            outcome = std::string();
        } else {
            outcome = "native library version mismatch: loaded transcribe library is " +
                      loaded_text + ", but these bindings were generated for " +
                      std::string(kBindingVersion) + " (base versions must match pre-1.0)";
        }
    }
    return *outcome;
}

}  // namespace

void silence_engine_log() { transcribe_log_set(nullptr, nullptr); }

std::string_view base_version(std::string_view version) {
    // For "0.4.1.rc2" the scan stops at the "r" with "0.4.1.", and the second loop removes the
    // last full stop. "v0.4.1" gives an empty view. The result points into the argument's
    // characters, so it must not outlive them.
    size_t n = 0;
    while (n < version.size() && ((version[n] >= '0' && version[n] <= '9') || version[n] == '.'))
        ++n;
    while (n > 0 && version[n - 1] == '.') --n;
    return version.substr(0, n);
}

// The parts are joined as category, context, description and number. For a status N with neither
// category nor description, the context "run" gives "run: status N (status N)".
std::string status_text(int32_t status, std::string_view context, const char* description) {
    std::string text;
    if (const char* category = status_category(status)) {
        text.append(category).append(": ");
    }
    text.append(context).append(": ");
    if (description != nullptr) {
        text.append(to_valid_utf8(description));
    } else {
        text.append("status ").append(std::to_string(status));
    }
    text.append(" (status ").append(std::to_string(status)).append(")");
    return text;
}

std::expected<std::unique_ptr<LoadedEngine>, std::string> load_engine(std::string_view model_dir) {
    std::string path(model_dir);
    // "models" and "models/" both lead to "models/model.gguf". An empty directory gets no slash,
    // as that would turn the relative path into one at the root.
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append("model.gguf");

    // Comes before the load and session calls, so on a mismatch none of them is made.
    if (const std::string& mismatch = check_version_once(); !mismatch.empty()) {
        return std::unexpected(mismatch);
    }
    // c_str() hands over a C string that ends at the first NUL, so the library would otherwise
    // open a shorter path than the one requested. The reported position counts from 0.
    if (const size_t nul = path.find('\0'); nul != std::string::npos) {
        return std::unexpected(
            "string contains an interior NUL byte: nul byte found in provided data at position: " +
            std::to_string(nul));
    }

    transcribe_model_load_params load_params;
    transcribe_model_load_params_init(&load_params);
    transcribe_model* model = nullptr;
    if (const transcribe_status status =
            transcribe_model_load_file(path.c_str(), &load_params, &model);
        status != TRANSCRIBE_OK) {
        return std::unexpected(engine_status_text(status, "load " + path));
    }

    transcribe_session_params session_params;
    transcribe_session_params_init(&session_params);
    transcribe_session* session = nullptr;
    if (const transcribe_status status = transcribe_session_init(model, &session_params, &session);
        status != TRANSCRIBE_OK) {
        // No GgufEngine owns the model yet, so this path has to free it by hand.
        transcribe_model_free(model);
        return std::unexpected(engine_status_text(status, "session init"));
    }

    // From here on the engine's destructor releases both handles, so nothing below needs to free
    // them.
    auto engine = std::make_unique<GgufEngine>(model, session);
    // Warm-up: one second of silence; its outcome does not matter.
    const std::vector<float> silence(16000, 0.0f);
    (void)engine->transcribe(silence);
    return engine;
}

}  // namespace zelvar::asr
