// Writes a demonstration model directory and a WAV file that it reads as "hi oh":
//   asr_tone_fixture <dir>   ->  <dir>/model.gguf and <dir>/hi-oh.wav
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tone_model.h"
#include "wav_writer.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: asr_tone_fixture <dir>\n", stderr);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream model(dir / "model.gguf", std::ios::binary);
    model << transcribe::testing::tone_model(transcribe::testing::ToneNetwork::conv_gru);
    std::ofstream wav(dir / "hi-oh.wav", std::ios::binary);
    wav << zelvar::asr::testing::wav_from_floats(transcribe::testing::tone_speech("hi oh"));
    if (!model || !wav) {
        std::fprintf(stderr, "cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
