// Runs a program with given arguments, environment additions and standard input; collects its
// standard output, standard error and exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zelvar/base/testing/temp_dir.h"

namespace zelvar::asr::testing {

struct ProcessResult {
    std::string out;
    std::string err;
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;
};

struct ProcessOptions {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
    std::string input;
    bool close_stdout_early = false;  // the reader of standard output is gone from the start
};

ProcessResult run_process(const std::string& program, const ProcessOptions& options);

// A fresh directory under the system's temporary folder, removed with the object.
using TempDir = base::testing::TempDir;

// Lines of a text, without their line feeds.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace zelvar::asr::testing
