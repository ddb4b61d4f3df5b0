// A stand-in for the echo-cancellation worker with one fixed behaviour, chosen when it is built
// (FAKE_WORKER_MODE). Arguments as the real worker's: microphone, reference, output.
//   copy                 writes the microphone to the output (mode 0644) and exits 0
//   exit-one             writes half an output, then exits 1
//   crash                writes an output, then dies by SIGKILL
//   one-sample-more      writes the microphone and one more sample, exits 0
//   one-sample-less      writes the microphone but its last sample, exits 0
//   no-output            exits 0 without writing anything
//   link-output          makes the output a symbolic link to "<output>.target", a file of the
//                        right size, and exits 0
//   hang                 writes "<output>.started" with its pid, starts an output, sleeps forever
//   ignore-termination   like hang, but ignores SIGTERM
//   report               writes "<output>.report" (what it was given: arguments, environment,
//                        standard streams, blocked signals, other pipes), then behaves as
//                        copy
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
}

void markStarted(const std::string& output) {
    const std::string marker = output + ".started";
    const std::string temporary = marker + ".tmp";
    writeFile(temporary, std::to_string(::getpid()));
    // Appears complete or not at all.
    std::rename(temporary.c_str(), marker.c_str());
}

[[noreturn]] void sleepForever() {
    for (;;) ::pause();
}

bool sameFile(int fd, const char* path) {
    struct stat a {};
    struct stat b {};
    return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_rdev == b.st_rdev &&
           a.st_ino == b.st_ino;
}

std::string report(int argc, char** argv) {
    std::ostringstream out;
    out << "argc=" << argc << "\n";
    for (int i = 1; i < argc; ++i) out << "arg" << i << "=" << argv[i] << "\n";
    const char* supervised = std::getenv("ZELVAR_AEC_SUPERVISED");
    out << "supervised=" << (supervised ? supervised : "(unset)") << "\n";
    const char* marker = std::getenv("FAKE_WORKER_INHERITED");
    out << "inherited=" << (marker ? marker : "(unset)") << "\n";
    struct stat in {};
    out << "stdin-pipe=" << (::fstat(0, &in) == 0 && S_ISFIFO(in.st_mode)) << "\n";
    // Open, with nothing to read and no writer gone.
    pollfd p{0, POLLIN, 0};
    out << "stdin-quiet=" << (::poll(&p, 1, 0) == 0) << "\n";
    out << "stdout-null=" << sameFile(1, "/dev/null") << "\n";
    // The termination request must reach us, whatever the parent blocks.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) {
            out << "blocked-signals=" << std::stoull(line.substr(7), nullptr, 16) << "\n";
        }
    }
    out << "stderr-null=" << sameFile(2, "/dev/null") << "\n";
    // Pipes besides standard input, by inode: a write end held by the parent must not reach us.
    std::set<unsigned long> pipes;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            struct stat st {};
            if (fd > 2 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) pipes.insert(st.st_ino);
        }
        ::closedir(dir);
    }
    out << "other-pipes=";
    for (unsigned long inode : pipes) out << inode << ",";
    out << "\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = FAKE_WORKER_MODE;
    if (argc != 4) return 64;
    const std::string microphone = readAll(argv[1]);
    const std::string output = argv[3];

    if (mode == "copy") return writeFile(output, microphone) ? 0 : 1;
    if (mode == "report") {
        if (!writeFile(output + ".report", report(argc, argv))) return 1;
        return writeFile(output, microphone) ? 0 : 1;
    }
    if (mode == "exit-one") {
        writeFile(output, microphone.substr(0, microphone.size() / 2));
        return 1;
    }
    if (mode == "crash") {
        writeFile(output, microphone);
        ::kill(::getpid(), SIGKILL);
        sleepForever();
    }
    if (mode == "one-sample-more")
        return writeFile(output, microphone + std::string(4, '\0')) ? 0 : 1;
    if (mode == "one-sample-less") {
        return writeFile(output, microphone.substr(0, microphone.size() - 4)) ? 0 : 1;
    }
    if (mode == "no-output") return 0;
    if (mode == "link-output") {
        const std::string target = output + ".target";
        if (!writeFile(target, microphone)) return 1;
        return ::symlink(target.c_str(), output.c_str()) == 0 ? 0 : 1;
    }
    if (mode == "hang" || mode == "ignore-termination") {
        if (mode == "ignore-termination") ::signal(SIGTERM, SIG_IGN);
        writeFile(output, microphone.substr(0, 8));
        markStarted(output);
        sleepForever();
    }
    return 2;
}
