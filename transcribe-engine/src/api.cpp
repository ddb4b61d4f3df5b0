// The engine's C interface.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "model.h"
#include "transcribe.h"

// The handle owns the engine model by value, so deleting the handle also destroys the model data
// inside it.
struct transcribe_model {
    transcribe::Model model;
};

// A session borrows its model through a plain pointer and owns only its text, so the caller has to
// free the sessions before the model. The text starts empty and is replaced only when a run
// succeeds.
struct transcribe_session {
    const transcribe_model* model;
    std::string text;
};

namespace {

void stderr_log(int32_t, const char* text, void*) {
    std::fprintf(stderr, "transcribe: %s\n", text);
}

// The mutex guards both the callback and its user_data, because the two are only meaningful as a
// pair. A null callback means logging is off.
struct LogState {
    std::mutex mutex;
    transcribe_log_callback callback = &stderr_log;
    void* user_data = nullptr;
};

// The function-local static is built on first use, and the language makes that step thread-safe,
// so logging works from whichever call comes first and needs no set-up.
LogState& log_state() {
    static LogState state;
    return state;
}

// The callback runs while the mutex is held, which is what keeps log lines from overlapping. The
// mutex is not recursive, so a callback must not call transcribe_log_set or a function that logs,
// such as transcribe_model_load_file. The text pointer is good only for the duration of the
// callback.
void log_line(int32_t level, const std::string& text) {
    LogState& state = log_state();
    std::lock_guard lock(state.mutex);
    if (state.callback != nullptr) state.callback(level, text.c_str(), state.user_data);
}

}  // namespace

extern "C" {

// Waits for a log line in progress, then swaps both fields under one lock, so a line never pairs
// the new callback with the old user_data. Once this returns, the previous callback is no longer
// called and its user_data can be released.
void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
    LogState& state = log_state();
    std::lock_guard lock(state.mutex);
    state.callback = callback;
    state.user_data = user_data;
}

const char* transcribe_version(void) { return "0.4.1"; }

void transcribe_model_load_params_init(transcribe_model_load_params* params) {
    if (params == nullptr) return;
    *params = transcribe_model_load_params{};
    // The load call compares this field with the size it expects, so a block that was merely
    // zeroed is refused with TRANSCRIBE_ERR_STRUCT_SIZE.
    params->struct_size = sizeof *params;
}

void transcribe_session_params_init(transcribe_session_params* params) {
    if (params == nullptr) return;
    *params = transcribe_session_params{};
    params->struct_size = sizeof *params;
}

// After this the language, prompt and extension pointers are null, which is the only combination
// transcribe_run accepts. The caller may also pass no block at all.
void transcribe_run_params_init(transcribe_run_params* params) {
    if (params == nullptr) return;
    *params = transcribe_run_params{};
    params->struct_size = sizeof *params;
}

// Works in two stages, read_gguf for the file and build_model for the network, and passes on the
// status of the stage that fails after logging its message. On failure *out_model is left
// untouched, so callers should not rely on it being set to null.
transcribe_status transcribe_model_load_file(const char* path,
                                             const transcribe_model_load_params* params,
                                             transcribe_model** out_model) {
    if (path == nullptr || out_model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (params != nullptr && params->struct_size != sizeof *params)
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    // No exception may cross the C boundary, so each one raised from here on, including those from
    // building log text, becomes a status.
    try {
        auto file = transcribe::read_gguf(path);
        if (!file) {
            log_line(0, std::string("load ") + path + ": " + file.error().message);
            return file.error().status;
        }
        auto model = transcribe::build_model(*file);
        if (!model) {
            log_line(0, std::string("load ") + path + ": " + model.error().message);
            return model.error().status;
        }
        // The line is built before the handle is created, because the sizes have to be read before
        // the model is moved from.
        log_line(2, std::string("loaded ") + path + ": " + std::to_string(model->convs.size()) +
                        " conv layers, " + std::to_string(model->tokens.size()) + " tokens");
        *out_model = new transcribe_model{std::move(*model)};
        return TRANSCRIBE_OK;
    } catch (const std::bad_alloc&) {
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    } catch (...) {
        return TRANSCRIBE_ERR_BACKEND;
    }
}

transcribe_status transcribe_session_init(transcribe_model* model,
                                          const transcribe_session_params* params,
                                          transcribe_session** out_session) {
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_HANDLE;
    if (out_session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (params != nullptr && params->struct_size != sizeof *params)
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    // Zero passes, as it stands for the engine's choice; only negative counts are refused.
    if (params != nullptr && params->n_threads < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    try {
        *out_session = new transcribe_session{model, {}};
        return TRANSCRIBE_OK;
    } catch (const std::bad_alloc&) {
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    } catch (...) {
        return TRANSCRIBE_ERR_BACKEND;
    }
}

transcribe_status transcribe_run(transcribe_session* session, const float* samples,
                                 int32_t n_samples, const transcribe_run_params* params) {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_HANDLE;
    // A null samples pointer is accepted here when the count is zero; that case gets the more
    // precise TRANSCRIBE_ERR_INPUT_TOO_SHORT below.
    if (n_samples < 0 || (samples == nullptr && n_samples > 0))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (params != nullptr) {
        // The size comes first because the fields after it can only be trusted to be where this
        // code expects them once the layout matches.
        if (params->struct_size != sizeof *params) return TRANSCRIBE_ERR_STRUCT_SIZE;
        if (params->language != nullptr) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
        if (params->prompt != nullptr) return TRANSCRIBE_ERR_UNSUPPORTED_PROMPT;
        if (params->extension != nullptr) return TRANSCRIBE_ERR_UNSUPPORTED_EXTENSION;
    }
    // Tested after the parameter block, so a call with both a bad block and no samples reports the
    // block.
    if (n_samples == 0) return TRANSCRIBE_ERR_INPUT_TOO_SHORT;
    try {
        // The assignment happens only after recognise has returned, so a run that throws leaves
        // the previous text in place. The cast cannot wrap, since negative counts were refused
        // above.
        session->text =
            transcribe::recognise(session->model->model, samples, static_cast<size_t>(n_samples));
        return TRANSCRIBE_OK;
    } catch (const std::bad_alloc&) {
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    } catch (...) {
        return TRANSCRIBE_ERR_BACKEND;
    }
}

// Returns a pointer into the session's own string, so the caller copies it to keep it and never
// frees it. Before the first successful run it is an empty string, not null.
const char* transcribe_full_text(transcribe_session* session) {
    return session == nullptr ? nullptr : session->text.c_str();
}

const char* transcribe_status_string(transcribe_status status) {
    switch (status) {
        case TRANSCRIBE_OK:
            return "success";
        case TRANSCRIBE_ERR_INVALID_ARGUMENT:
            return "invalid argument";
        case TRANSCRIBE_ERR_NOT_IMPLEMENTED:
            return "not implemented";
        case TRANSCRIBE_ERR_FILE_NOT_FOUND:
            return "file not found";
        case TRANSCRIBE_ERR_MODEL_FORMAT:
            return "not a GGUF file or unsupported GGUF version";
        case TRANSCRIBE_ERR_MODEL_CORRUPT:
            return "model file truncated or corrupt";
        case TRANSCRIBE_ERR_MODEL_UNSUPPORTED:
            return "model architecture or tensors not supported";
        case TRANSCRIBE_ERR_OUT_OF_MEMORY:
            return "out of memory";
        case TRANSCRIBE_ERR_BACKEND:
            return "backend failure";
        case TRANSCRIBE_ERR_INVALID_HANDLE:
            return "invalid handle";
        case TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE:
            return "language selection not supported";
        case TRANSCRIBE_ERR_UNSUPPORTED_PROMPT:
            return "prompt not supported";
        case TRANSCRIBE_ERR_UNSUPPORTED_EXTENSION:
            return "extension block not supported";
        case TRANSCRIBE_ERR_ABORTED:
            return "aborted";
        case TRANSCRIBE_ERR_STRUCT_SIZE:
            return "parameter block size does not match";
        case TRANSCRIBE_ERR_UNSUPPORTED_SAMPLE_RATE:
            return "sample rate not supported";
        case TRANSCRIBE_ERR_UNSUPPORTED_OPTION:
            return "option not supported";
        case TRANSCRIBE_ERR_INPUT_TOO_LONG:
            return "input too long";
        case TRANSCRIBE_ERR_OUTPUT_TRUNCATED:
            return "output truncated";
        case TRANSCRIBE_ERR_OUTPUT_REPEATING:
            return "output repeating";
        case TRANSCRIBE_ERR_UNSUPPORTED_ROLE:
            return "role not supported";
        case TRANSCRIBE_ERR_INPUT_TOO_SHORT:
            return "input too short";
        // Callers must check for null before printing, since a status from outside the list has no
        // text.
        default:
            return nullptr;
    }
}

// Deleting null does nothing, so a handle that was never created can be passed as null. The model
// the session pointed to is not touched.
void transcribe_session_free(transcribe_session* session) { delete session; }

void transcribe_model_free(transcribe_model* model) { delete model; }

}  // extern "C"
