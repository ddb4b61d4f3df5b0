// Throughput of the worker's audio path and of the engine on a 20 s chunk.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "protocol.h"
#include "speech.h"
#include "tone_model.h"
#include "transcribe.h"

namespace {

constexpr size_t kChunk = 320000;  // 20 s

// Base64 turns three bytes into four characters, and 'A' stands for six zero bits. Dividing before
// multiplying yields whole groups only, so no padding is needed: 3 samples are 6 bytes, 2 groups
// and 8 characters.
std::string zero_pcm16(size_t samples) { return std::string(samples * 2 / 3 * 4, 'A'); }

std::vector<float> speechlike(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Blocks of 8000 samples are half a second at 16 kHz. Two loud blocks and one silent one
        // repeat, so samples 0 to 15999 carry a tone of about 127 Hz and 16000 to 23999 are zero.
        const bool loud = (i / 8000) % 3 != 2;
        v[i] = loud ? 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i))) : 0.0f;
    }
    return v;
}

void BM_DecodePcm16(benchmark::State& state) {
    const std::string text = zero_pcm16(kChunk);
    for (auto _ : state) benchmark::DoNotOptimize(zelvar::asr::decode_pcm16(text));
    // The rate counts base64 characters read, not the PCM bytes decoded from them.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodePcm16);

void BM_ReadRequest(benchmark::State& state) {
    // Built outside the timed loop, so only the parsing is measured.
    const std::string line =
        R"({"type":"transcribe","id":"r","pcm16":")" + zero_pcm16(kChunk) + "\"}";
    for (auto _ : state) benchmark::DoNotOptimize(zelvar::asr::read_request(line));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReadRequest);

void BM_SplitSpeech60s(benchmark::State& state) {
    // The 60 seconds hold 40 cycles of tone and pause, which gives the splitter regular silences
    // to find.
    const auto samples = speechlike(60 * 16000);
    for (auto _ : state) benchmark::DoNotOptimize(zelvar::asr::split_speech(samples, {}));
}
BENCHMARK(BM_SplitSpeech60s);

void BM_EngineRun20s(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() / "asr-bench-model.gguf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the load below reads it.
    std::ofstream(path, std::ios::binary)
        << transcribe::testing::tone_model(transcribe::testing::ToneNetwork::conv_gru);
    transcribe_log_set(nullptr, nullptr);
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK ||
        transcribe_session_init(model, nullptr, &session) != TRANSCRIBE_OK) {
        state.SkipWithError("model did not load");
        return;
    }
    const auto samples = speechlike(kChunk);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            transcribe_run(session, samples.data(), static_cast<int32_t>(samples.size()), nullptr));
    }
    transcribe_session_free(session);
    transcribe_model_free(model);
    std::filesystem::remove(path);
}
BENCHMARK(BM_EngineRun20s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
