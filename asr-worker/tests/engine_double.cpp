// A stand-in speech engine with the same C interface, driven by the test.
//
// The version text comes from TRANSCRIBE_DOUBLE_VERSION (default "0.4.1"). Every call is
// appended as one line to the file named by TRANSCRIBE_DOUBLE_JOURNAL, when set. Until logging
// is switched off every call also writes a line to standard error.
//
// The "model file" is a text file of directives, one a line:
//   load_status N          transcribe_model_load_file returns N
//   session_status N       transcribe_session_init returns N
//   run K status N         run number K of a session (0 is the first) returns N
//   run K text T           run number K yields the text T
//   text T                 text of every other run; "{n}" becomes the sample count, "{k}" the run
//   number
// A missing file gives status 3.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "transcribe.h"

namespace {

bool g_log_on = true;

void journal(const std::string& line) {
    if (g_log_on) std::fprintf(stderr, "engine double: %s\n", line.c_str());
    if (const char* path = std::getenv("TRANSCRIBE_DOUBLE_JOURNAL")) {
        if (std::FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
}

int g_next_id = 1;

}  // namespace

struct transcribe_model {
    int id;
    int session_status = 0;
    std::map<int, int> run_status;
    std::map<int, std::string> run_text;
    std::string text;
};

struct transcribe_session {
    int id;
    transcribe_model* model;
    int runs = 0;
    std::string last_text;
};

extern "C" {

void transcribe_log_set(transcribe_log_callback callback, void*) {
    g_log_on = callback != nullptr;
    journal(callback ? "log_set callback" : "log_set off");
}

const char* transcribe_version(void) {
    journal("version");
    const char* version = std::getenv("TRANSCRIBE_DOUBLE_VERSION");
    if (version != nullptr && std::string(version) == "<null>") return nullptr;
    return version ? version : "0.4.1";
}

void transcribe_model_load_params_init(transcribe_model_load_params* p) {
    p->struct_size = sizeof *p;
}
void transcribe_session_params_init(transcribe_session_params* p) {
    p->struct_size = sizeof *p;
    p->n_threads = 0;
}
void transcribe_run_params_init(transcribe_run_params* p) {
    p->struct_size = sizeof *p;
    p->language = nullptr;
    p->prompt = nullptr;
    p->extension = nullptr;
}

transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params*,
                                             transcribe_model** out) {
    journal(std::string("load ") + path);
    std::ifstream in(path);
    if (!in) return 3;
    auto* model = new transcribe_model();
    model->id = g_next_id++;
    std::string line;
    int load_status = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "load_status") {
            words >> load_status;
        } else if (word == "session_status") {
            words >> model->session_status;
        } else if (word == "run") {
            int index;
            std::string what;
            words >> index >> what;
            if (what == "status") {
                words >> model->run_status[index];
            } else {
                std::string rest;
                std::getline(words, rest);
                model->run_text[index] = rest.empty() ? rest : rest.substr(1);
            }
        } else if (word == "text") {
            std::getline(words, model->text);
            if (!model->text.empty()) model->text.erase(0, 1);
        }
    }
    if (load_status != 0) {
        delete model;
        return load_status;
    }
    journal("model " + std::to_string(model->id));
    *out = model;
    return 0;
}

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params*,
                                          transcribe_session** out) {
    journal("session_init model " + std::to_string(model->id));
    if (model->session_status != 0) return model->session_status;
    auto* session = new transcribe_session();
    session->id = g_next_id++;
    session->model = model;
    *out = session;
    return 0;
}

transcribe_status transcribe_run(transcribe_session* session, const float*, int32_t n,
                                 const transcribe_run_params*) {
    const int k = session->runs++;
    journal("run " + std::to_string(k) + " session " + std::to_string(session->id) + " n " +
            std::to_string(n));
    const transcribe_model* model = session->model;
    if (auto it = model->run_status.find(k); it != model->run_status.end() && it->second != 0) {
        return it->second;
    }
    std::string text = model->text;
    if (auto it = model->run_text.find(k); it != model->run_text.end()) text = it->second;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{n}", std::to_string(n)},
                              std::pair<std::string, std::string>{"{k}", std::to_string(k)}}) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
            text.replace(at, key.size(), value);
        }
    }
    // "\n" in a directive stands for a line feed in the text.
    for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n")) {
        text.replace(at, 2, "\n");
    }
    session->last_text = text;
    return 0;
}

const char* transcribe_full_text(transcribe_session* session) {
    journal("full_text session " + std::to_string(session->id));
    return session->last_text.c_str();
}

const char* transcribe_status_string(transcribe_status status) {
    switch (status) {
        case 3:
            return "no such file";
        case 5:
            return "corrupt model";
        case 8:
            return "device lost";
        case 17:
            return "too many samples";
        default:
            return nullptr;
    }
}

void transcribe_session_free(transcribe_session* session) {
    if (session == nullptr) return;
    journal("session_free " + std::to_string(session->id));
    delete session;
}

void transcribe_model_free(transcribe_model* model) {
    if (model == nullptr) return;
    journal("model_free " + std::to_string(model->id));
    delete model;
}

}  // extern "C"
