// System tap buffers to the canonical system format, and the cadence measurement of each tap:
// a tap's reported rate and the rate normalised from the route can differ, and only the pace of
// its callbacks shows which is true. When the measurement shows the other candidate rate, the
// tap's input format is switched to it; when it fits neither, the tap needs recovery.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudio/SystemAudioRecorderUtilities.h"
#include "ZelvarAudioSupport/SystemAudioRouteFormatPolicy.h"

namespace zelvar::audio {

using platform::audio::AudioBufferList;
using platform::audio::AudioConverter;
using platform::audio::AudioFormat;
using platform::audio::PCMBuffer;
using platform::media::MediaTime;

namespace {

std::string rateText(double rate) {
    if (!(rate > 0) || !std::isfinite(rate)) return "unknown";
    char text[48];
    std::snprintf(text, sizeof text, "%.0f", rate);
    return text;
}

// The callback's audio read in `format`: every buffer the format has, of equal length, holding
// whole frames. The audio is copied into a buffer of its own; the callback's memory belongs to
// the pool slot, which goes back to the tap as soon as this frame is done.
std::shared_ptr<PCMBuffer> readCallbackBuffers(const AudioBufferList& list,
                                               const AudioFormat& format) {
    const auto description = format.streamDescription();
    const std::uint32_t bytesPerFrame = description.bytesPerFrame;
    const std::uint32_t expectedBuffers = format.isInterleaved() ? 1 : format.channelCount();
    if (bytesPerFrame == 0 || list.mNumberBuffers != expectedBuffers) return nullptr;
    const std::uint32_t bytes = list.mBuffers[0].mDataByteSize;
    const std::uint32_t frames = bytes / bytesPerFrame;
    if (frames == 0) return nullptr;
    for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b) {
        if (!list.mBuffers[b].mData || list.mBuffers[b].mDataByteSize != bytes) return nullptr;
    }
    auto buffer = PCMBuffer::make(format, frames);
    if (!buffer) return nullptr;
    buffer->setFrameLength(frames);
    auto* destination = buffer->mutableAudioBufferList();
    if (destination->mNumberBuffers != list.mNumberBuffers) return nullptr;
    for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b) {
        const std::size_t length = static_cast<std::size_t>(frames) * bytesPerFrame;
        if (destination->mBuffers[b].mDataByteSize < length) return nullptr;
        std::memcpy(destination->mBuffers[b].mData, list.mBuffers[b].mData, length);
    }
    return buffer;
}

}  // namespace

std::optional<SystemAudioRecorder::AdaptedSystemTapBuffer>
SystemAudioRecorder::adaptSystemTapBuffer(const AudioBufferList& list,
                                          const SystemTapFrameAdapter& adapter) {
    auto input = readCallbackBuffers(list, adapter.inputFormat);
    if (!input) return std::nullopt;
    const std::int64_t inputFrameCount = input->frameLength();
    if (!adapter.converter || !systemAudioFormat)
        return AdaptedSystemTapBuffer{std::move(input), inputFrameCount};
    auto output = adapter.converter->convert(*input);
    if (!output || output->frameLength() == 0) return std::nullopt;
    return AdaptedSystemTapBuffer{std::move(output), inputFrameCount};
}

SystemAudioRecorder::CadenceAdjustment SystemAudioRecorder::cadenceAdjustedSystemTapAdapter(
    const SystemTapFrameAdapter& adapter, std::int64_t inputFrameCount, const MediaTime& samplePTS,
    bool sourceHostTimeIsValid, SystemAudioTapGeneration generation) {
    auto found = systemCadencePipelines.find(generation);
    if (found == systemCadencePipelines.end()) {
        found = systemCadencePipelines
                    .emplace(generation, SystemAudioCadencePipeline(
                                             adapter.inputFormat.sampleRate(),
                                             adapter.reportedStreamDescription.sampleRate,
                                             adapter.normalizedSampleRate))
                    .first;
    }
    SystemAudioCadencePipeline& pipeline = found->second;
    const auto decision =
        pipeline.observe(inputFrameCount, samplePTS.seconds(), sourceHostTimeIsValid);

    using Kind = SystemAudioCadencePipelineDecision::Kind;
    switch (decision.kind) {
        case Kind::keep:
            return {adapter, false, false, decision.isCadenceProven};
        case Kind::rejectMismatch:
            return {adapter, false, true, false};
        case Kind::switchAdapter:
            break;
    }

    const CadenceAdjustment cannotSwitch{adapter, false, true, false};
    if (!systemAudioFormat) return cannotSwitch;
    auto description = adapter.reportedStreamDescription;
    description.sampleRate = decision.toSampleRate;
    const auto inputFormat = AudioFormat::fromStreamDescription(description);
    if (!inputFormat) return cannotSwitch;
    const auto route = SystemAudioRouteFormatPolicy::decide(
        inputFormat->sampleRate(), systemAudioFormat->sampleRate(), inputFormat->channelCount(),
        systemAudioFormat->channelCount(), inputFormat->isInterleaved(),
        systemAudioFormat->isInterleaved(), description.isLinearPCM());
    std::shared_ptr<AudioConverter> converter;
    if (route == SystemAudioRouteFormatDecision::reject) return cannotSwitch;
    if (route != SystemAudioRouteFormatDecision::direct ||
        !formatsMatch(*inputFormat, *systemAudioFormat)) {
        converter = AudioConverter::make(*inputFormat, *systemAudioFormat);
        if (!converter) return cannotSwitch;
    }
    SystemTapFrameAdapter switched{adapter.reportedStreamDescription, adapter.normalizedSampleRate,
                                   adapter.normalizationReason, *inputFormat, std::move(converter)};
    pipeline.adoptAdapter(decision.toSampleRate);
    systemTapFrameAdapters.insert_or_assign(generation, switched);
    log("system_audio_cadence_adapter_switched generation=" + std::to_string(generation.rawValue) +
        " fromSampleRate=" + rateText(adapter.inputFormat.sampleRate()) + " toSampleRate=" +
        rateText(decision.toSampleRate) + " observedSampleRate=" + rateText(decision.observed));
    return {std::move(switched), true, false, true};
}

}  // namespace zelvar::audio
