/*
 * Runs a child process with its three standard streams on pipes, and splits collected text into
 * lines. The parent builds the environment and arguments, spawns the child, then feeds input and
 * drains both outputs in a single poll loop, so that neither side can block the other on a full
 * pipe. Once the streams are closed it waits for the child and records either its exit code or its
 * signal.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zelvar::asr::testing {

ProcessResult run_process(const std::string& program, const ProcessOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of the child, apart from the copies made by dup2
    // below. Otherwise the child would hold the write end of its own input and never see its end.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (options.close_stdout_early) {
        // Gone before the child exists: closed after the spawn, a quick child could still
        // write its whole output into the pipe while the reader was there.
        close(out_pipe[0]);
        // A value of -1 means closed, both for the loop and for the cleanup after it.
        out_pipe[0] = -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : options.env) env[key] = value;
    std::vector<std::string> env_strings;
    for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
    // Pointers are taken only once env_strings is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling. The same holds for argv below.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_strings{program};
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid;
    // The program must be given as a path, since posix_spawn does not search PATH. Failure comes
    // back as the return value, not through errno.
    const int spawn_error =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. If it kept the write ends of the output pipes open,
    // reading them would never reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawn_error != 0)
        throw std::runtime_error("spawn failed: " + std::string(std::strerror(spawn_error)));

    ProcessResult result;
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write of a large input could stall here while the child is itself stuck on a
        // full output pipe.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        // A minute without any event, or a poll error, ends the exchange; the output collected so
        // far stays in the result.
        if (poll(fds, static_cast<nfds_t>(n), 60000) <= 0) break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_fd) {
                const ssize_t w =
                    write(in_fd, options.input.data() + written, options.input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // Counting the whole input as written makes the next check close the pipe.
                if (w < 0 && errno != EAGAIN) written = options.input.size();  // reader gone
                if (written == options.input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
            } else {
                char buffer[65536];
                const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
                std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
                if (r > 0) {
                    sink.append(buffer, static_cast<size_t>(r));
                } else {
                    // Reached at end of file and on a read error alike; the loop ends once all
                    // three descriptors are -1.
                    close(fds[i].fd);
                    (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
                }
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// A final line feed adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace zelvar::asr::testing
