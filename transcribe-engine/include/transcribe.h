/* Speech engine C interface.
 *
 * A model is one GGUF file (see README.md beside this folder for the metadata keys and tensor
 * names the engine reads). A session holds the per-run working memory and the text of the last
 * run. All functions that can fail return a transcribe_status; 0 is success.
 *
 * Threads: every function may be called from any thread. A model is only read once loaded, so
 * sessions of one model may run at the same time on different threads; one session is used by
 * one thread at a time. A model or session must not be freed while another call uses it. The log
 * callback is called from the thread whose call logs, one line at a time, never concurrently.
 */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TRANSCRIBE_BUILDING)
#define TRANSCRIBE_API __attribute__((visibility("default")))
#else
#define TRANSCRIBE_API
#endif

typedef int32_t transcribe_status;

enum {
    TRANSCRIBE_OK = 0,
    TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
    TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
    TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
    TRANSCRIBE_ERR_MODEL_FORMAT = 4,      /* not a GGUF file, or a GGUF version we do not read */
    TRANSCRIBE_ERR_MODEL_CORRUPT = 5,     /* truncated or inconsistent file */
    TRANSCRIBE_ERR_MODEL_UNSUPPORTED = 6, /* readable file, but not a model this engine runs */
    TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
    TRANSCRIBE_ERR_BACKEND = 8,
    TRANSCRIBE_ERR_INVALID_HANDLE = 9,
    TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10,
    TRANSCRIBE_ERR_UNSUPPORTED_PROMPT = 11,
    TRANSCRIBE_ERR_UNSUPPORTED_EXTENSION = 12,
    TRANSCRIBE_ERR_ABORTED = 13,
    TRANSCRIBE_ERR_STRUCT_SIZE = 14,
    TRANSCRIBE_ERR_UNSUPPORTED_SAMPLE_RATE = 15,
    TRANSCRIBE_ERR_UNSUPPORTED_OPTION = 16,
    TRANSCRIBE_ERR_INPUT_TOO_LONG = 17,
    TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18,
    TRANSCRIBE_ERR_OUTPUT_REPEATING = 19,
    TRANSCRIBE_ERR_UNSUPPORTED_ROLE = 20,
    TRANSCRIBE_ERR_INPUT_TOO_SHORT = 21
};

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;

/* Log sink: level 0 = error, 1 = warning, 2 = info; text is one line without a line feed.
 * Until transcribe_log_set is called the engine writes its log lines to standard error;
 * transcribe_log_set(NULL, NULL) switches logging off. */
typedef void (*transcribe_log_callback)(int32_t level, const char* text, void* user_data);
TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void* user_data);

/* Version text of the engine, for example "0.4.1". */
TRANSCRIBE_API const char* transcribe_version(void);

/* Parameter blocks. Always fill them with their _init function first; struct_size lets the
 * engine refuse a block built against a different layout (TRANSCRIBE_ERR_STRUCT_SIZE). */
typedef struct transcribe_model_load_params {
    uint32_t struct_size;
} transcribe_model_load_params;

typedef struct transcribe_session_params {
    uint32_t struct_size;
    int32_t n_threads; /* 0: engine's choice */
} transcribe_session_params;

typedef struct transcribe_run_params {
    uint32_t struct_size;
    const char* language;  /* NULL: none */
    const char* prompt;    /* NULL: none */
    const void* extension; /* engine-specific extension block; NULL: none */
} transcribe_run_params;

TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params* params);
TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* params);
TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* params);

/* Loads the model file at path (NUL-terminated). On success *out_model holds a new model. */
TRANSCRIBE_API transcribe_status transcribe_model_load_file(
    const char* path, const transcribe_model_load_params* params, transcribe_model** out_model);

/* Creates a session on a model. The model must outlive the session. */
TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model* model,
                                                         const transcribe_session_params* params,
                                                         transcribe_session** out_session);

/* Recognises n_samples mono samples at 16000 Hz, full scale +-1.0. */
TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session* session, const float* samples,
                                                int32_t n_samples,
                                                const transcribe_run_params* params);

/* UTF-8 text of the session's last successful run; valid until the next run or the free. */
TRANSCRIBE_API const char* transcribe_full_text(transcribe_session* session);

/* Short description of a status, or NULL for a number the engine does not know. */
TRANSCRIBE_API const char* transcribe_status_string(transcribe_status status);

TRANSCRIBE_API void transcribe_session_free(transcribe_session* session);
TRANSCRIBE_API void transcribe_model_free(transcribe_model* model);

#ifdef __cplusplus
}
#endif

#endif
