// Runs the real zelvar-audio-mac executable for the tests, its standard streams in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelvar::audio::testing {

struct ProcessRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// How many times `needle` occurs in `text` (a log line's name in the recorder's standard error).
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Starts the executable with `args`, its standard output in `out` and its standard error in `err`.
// A `fileSizeLimit` above 0 makes every file the process writes stop growing at that many bytes,
// as on a full disk (writes past it fail with EFBIG instead of raising SIGXFSZ).
inline pid_t spawnRecorder(const std::vector<std::string>& args, const std::filesystem::path& out,
                           const std::filesystem::path& err, rlim_t fileSizeLimit = 0) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (fileSizeLimit > 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{fileSizeLimit, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        std::string program = ZELVAR_AUDIO_MAC_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for `pid` and reads the streams it wrote to `out` and `err`.
inline ProcessRun collectRecorder(pid_t pid, const std::filesystem::path& out,
                                  const std::filesystem::path& err) {
    int status = 0;
    waitpid(pid, &status, 0);
    ProcessRun r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Runs the executable with `args` (its standard streams in `dir`) until `duration` after the
// status file `status` first appears, then stops it with SIGTERM and waits for it. `started`
// tells whether the status appeared within 30 s.
inline ProcessRun recordFor(const std::vector<std::string>& args,
                            const std::filesystem::path& status, std::chrono::milliseconds duration,
                            const std::filesystem::path& dir, bool& started) {
    const pid_t pid = spawnRecorder(args, dir / "stdout.txt", dir / "stderr.txt");
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(status) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    started = std::filesystem::exists(status);
    if (started) std::this_thread::sleep_for(duration);
    ::kill(pid, SIGTERM);
    return collectRecorder(pid, dir / "stdout.txt", dir / "stderr.txt");
}

}  // namespace zelvar::audio::testing
