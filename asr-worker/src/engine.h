// The speech engine as the worker sees it: loading a model directory and running one chunk.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zelvar::asr {

// The engine version these bindings are written for.
inline constexpr std::string_view kBindingVersion = "0.4.1";

enum class EngineKind { gguf };

// A loaded model with its session. Destroying it releases both (session first).
class LoadedEngine {
public:
    virtual ~LoadedEngine() = default;
    // One engine run: the recognised text or the failure text.
    virtual std::expected<std::string, std::string> transcribe(std::span<const float> samples) = 0;
};

// Switches the engine's own logging off.
void silence_engine_log();

// Loads "model.gguf" from the directory, creates a session and runs the warm-up.
std::expected<std::unique_ptr<LoadedEngine>, std::string> load_engine(std::string_view model_dir);

// The longest leading run of digits and full stops, trailing full stops removed.
std::string_view base_version(std::string_view version);

// Text of a non-zero engine status: category, context, the engine's description and the number.
std::string status_text(int32_t status, std::string_view context, const char* description);

}  // namespace zelvar::asr
