#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/base/testing/temp_dir.h"

namespace zelvar::aec_test {

// Bytes of a model file below the models folder ("test/passthrough_mask.onnx").
std::vector<unsigned char> model_bytes(const std::string& relative);

// A fresh directory removed with its contents at the end of the test.
using TempDir = base::testing::TempDir;

void write_samples(const std::filesystem::path& path, const std::vector<float>& samples);
void write_bytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);
std::vector<float> read_samples(const std::filesystem::path& path);
std::vector<unsigned char> read_bytes(const std::filesystem::path& path);

// Deterministic uniform noise in [-amplitude, amplitude].
std::vector<float> noise(std::size_t count, std::uint32_t seed, float amplitude);

// The input delayed by `delay` samples (zeros in front), cut to the input's length.
std::vector<float> delayed(const std::vector<float>& input, std::size_t delay);

struct Spawned {
    pid_t pid = -1;
    int stdin_fd = -1;  // write end of the child's standard input pipe
};

// Starts `program` with `args`, standard input on a pipe, standard output and error into files,
// and ZELVAR_AEC_SUPERVISED set to `supervised` (unset when absent). `environment` holds
// "NAME=value" entries that replace or add to the inherited environment.
Spawned spawn(const std::string& program, const std::vector<std::string>& args,
              const std::optional<std::string>& supervised, const std::filesystem::path& out_file,
              const std::filesystem::path& err_file,
              const std::vector<std::string>& environment = {});

// Waits for the child; its exit status, or 128 + signal.
int wait_status(pid_t pid);

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// Runs `program` to the end with standard input closed at once.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::optional<std::string>& supervised = std::nullopt,
                      const std::vector<std::string>& environment = {});

std::string read_text(const std::filesystem::path& path);

}  // namespace zelvar::aec_test
