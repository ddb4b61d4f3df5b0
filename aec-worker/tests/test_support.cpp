/*
 * Helpers for tests that exchange raw files with a child program. Sample files hold the in-memory
 * bytes of floats, four per sample with no header, so the sample functions rest on the byte-level
 * ones. A child gets its input through a pipe and leaves its output in files; spawn hands back the
 * pid and the pipe's write end, which the caller must close, and wait_status then reaps the child.
 * run_program does that whole sequence and returns the collected text.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

extern char** environ;

namespace zelvar::aec_test {

std::vector<unsigned char> model_bytes(const std::string& relative) {
    return read_bytes(std::filesystem::path(ZELVAR_AEC_MODELS_DIR) / relative);
}

void write_samples(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::vector<unsigned char> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    write_bytes(path, bytes);
}

void write_bytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::vector<unsigned char> read_bytes(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

std::vector<float> read_samples(const std::filesystem::path& path) {
    std::vector<unsigned char> bytes = read_bytes(path);
    // The division drops a trailing remainder of one to three bytes: a 10-byte file gives 2
    // samples.
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

std::string read_text(const std::filesystem::path& path) {
    std::vector<unsigned char> bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<float> noise(std::size_t count, std::uint32_t seed, float amplitude) {
    // A given seed fixes the generator's sequence, but the standard leaves the distribution's
    // mapping to the library, so exact sample values may differ between standard libraries.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> out(count);
    for (float& s : out) s = dist(gen);
    return out;
}

std::vector<float> delayed(const std::vector<float>& input, std::size_t delay) {
    std::vector<float> out(input.size(), 0.0f);
    // Starting at the delay keeps the index from going below zero. {1, 2, 3} delayed by 1 becomes
    // {0, 1, 2}, and a delay of the input's length or more leaves only zeros.
    for (std::size_t i = delay; i < input.size(); ++i) out[i] = input[i - delay];
    return out;
}

Spawned spawn(const std::string& program, const std::vector<std::string>& args,
              const std::optional<std::string>& supervised, const std::filesystem::path& out_file,
              const std::filesystem::path& err_file, const std::vector<std::string>& environment) {
    int pipe_fds[2];
    // Close-on-exec keeps the write end out of the child. If the child inherited it, its own copy
    // would hold the pipe open and it would not see end of input after the caller closes stdin_fd.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the new descriptor, so standard input survives the exec while
    // the original read end does not.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> env_strings;
    auto replaced = [&](const char* entry) {
        if (std::strncmp(entry, "ZELVAR_AEC_SUPERVISED=", 22) == 0) return true;
        for (const std::string& own : environment) {
            const std::size_t name = own.find('=') + 1;
            // The compared prefix includes the equals sign, so an own entry "AB=1" drops an
            // inherited "AB=0" but keeps "ABC=0".
            if (std::strncmp(entry, own.c_str(), name) == 0) return true;
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!replaced(*e)) env_strings.emplace_back(*e);
    }
    if (supervised) env_strings.push_back("ZELVAR_AEC_SUPERVISED=" + *supervised);
    env_strings.insert(env_strings.end(), environment.begin(), environment.end());
    // The pointers are taken only once env_strings is complete, because a later insertion could
    // move the strings and leave them dangling.
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    if (rc != 0) {
        ::close(pipe_fds[1]);
        throw std::runtime_error("cannot start " + program);
    }
    return Spawned{pid, pipe_fds[1]};
}

int wait_status(pid_t pid) {
    int status = 0;
    // A signal handled in this process can interrupt the wait, so EINTR means try again rather
    // than failure.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL, signal 9, gives 137, as a shell would report it.
    return 128 + WTERMSIG(status);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::optional<std::string>& supervised,
                      const std::vector<std::string>& environment) {
    // The directory must outlive both read_text calls below. Since the streams go to files, a
    // child with much output cannot block on a full pipe while this process waits.
    TempDir streams;
    Spawned child =
        spawn(program, args, supervised, streams.file("out"), streams.file("err"), environment);
    ::close(child.stdin_fd);
    int status = wait_status(child.pid);
    return RunResult{status, read_text(streams.file("out")), read_text(streams.file("err"))};
}

}  // namespace zelvar::aec_test
