#pragma once

// Process logic of zelvar-aec-mac: three raw f32le files in, one echo-cancelled file out.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvar::aec_worker {

inline constexpr std::uint64_t kMaxInputBytes = 2'764'800'000;  // 12 hours at 16 kHz
inline constexpr std::size_t kChunkSamples = 4096;
inline constexpr std::size_t kIoBufferBytes = 8192;

inline constexpr std::string_view kUsageLine =
    "usage: zelvar-aec-mac <mic-f32le> <reference-f32le> <output-f32le>\n";
inline constexpr std::string_view kFailureLine = "aec-worker: failed category=processing\n";

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitSupervisorGone = 70;

// Why a run failed. The text is kept for callers and tests; the worker never prints it.
struct Failure {
    std::string text;
};

// Appends the little-endian binary32 samples in `bytes` to `out`. Fails with "partial sample"
// when the byte count is not a multiple of 4 and "nonfinite sample" at the first NaN or infinity.
std::expected<void, Failure> decode_samples(std::span<const unsigned char> bytes,
                                            std::vector<float>& out);

// Whether two paths name the same file by their components: repeated separators, a trailing
// separator and interior "." components do not count; nothing is resolved.
bool same_path_components(std::string_view a, std::string_view b);

// Runs one job: checks and streams the microphone and reference files through the canceller into
// a new output file (mode 0600, synchronised to storage). Returns the number of samples written.
// On failure, an output file that this call created is removed.
std::expected<std::uint64_t, Failure> process_files(const std::string& mic_path,
                                                    const std::string& reference_path,
                                                    const std::string& output_path);

// Body of the supervision thread: reads standard input until end of file or a read error, then
// ends the process at once with status 70.
[[noreturn]] void supervise_stdin();

// The whole program: arguments, optional supervision, the job, the fixed lines. Returns the exit
// status.
int run(int argc, char** argv);

}  // namespace zelvar::aec_worker
