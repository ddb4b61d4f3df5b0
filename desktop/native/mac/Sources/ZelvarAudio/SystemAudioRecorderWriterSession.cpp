// The writer session: started once, at writer set-up, 200 ms before the host clock's time, with
// the two anchors every later duration of the recording is measured from, both taken at the
// session's reference time.
#include <charconv>
#include <string>

#include "ZelvarAudio/StartupProfile.h"
#include "ZelvarAudio/SystemAudioRecorder.h"

namespace zelvar::audio {

using platform::PlatformError;
using platform::media::AssetWriterStatus;
using platform::media::MediaTime;

namespace {

// Seconds in the shortest decimal form that reads back exactly.
std::string shortestSeconds(const MediaTime& t) {
    char text[64];
    auto [end, error] = std::to_chars(text, text + sizeof text, t.seconds());
    return error == std::errc() ? std::string(text, end) : std::string("nan");
}

}  // namespace

MediaTime SystemAudioRecorder::hostClockNow() const {
    return MediaTime::make(captureDriver.monotonicNowMs(), 1000);
}

void SystemAudioRecorder::startWriterSession(const MediaTime& referenceTime) {
    if (!writer || writer->status() != AssetWriterStatus::unknown) return;
    // Both clocks are read at the moment of the reference time, before the writer starts: the
    // file's timeline begins at that reference (less the lead), so the capture duration measured
    // from `encoderAcceptedAtMs` must begin there too. Starting the writer (creating the file,
    // opening the encoders) takes tens of milliseconds, and read afterwards they would leave
    // that much of the file outside the capture duration.
    const std::int64_t wallAtReference = captureDriver.wallNowMs();
    const std::int64_t monotonicAtReference = captureDriver.monotonicNowMs();
    if (!writer->startWriting() || writer->status() == AssetWriterStatus::failed) {
        // A writer that cannot start writing gets no session: its own error, else code 14.
        if (auto error = writer->error()) throw *error;
        throw PlatformError(kRecorderErrorDomain, 14, "writer failed to start");
    }
    const MediaTime start = referenceTime - MediaTime::make(200, 1000);
    writer->startSession(start);
    sessionStarted = true;
    sessionStartPTS = start;
    sessionReferencePTS = referenceTime;
    log("session started @ ref=" + shortestSeconds(referenceTime) +
        " safe=" + shortestSeconds(start) + "s");
    if (writer->status() == AssetWriterStatus::failed) {
        if (auto error = writer->error()) throw *error;
        throw PlatformError(kRecorderErrorDomain, 14, "writer failed to start");
    }
    captureStartedAtMs = wallAtReference;
    encoderAcceptedAtMs = monotonicAtReference;
    StartupProfile::emitAtWriterAcceptance(*encoderAcceptedAtMs);
}

void SystemAudioRecorder::ensureSessionStarted(const MediaTime& referenceTime) {
    if (!writer || writer->status() != AssetWriterStatus::unknown) return;
    try {
        startWriterSession(referenceTime);
    } catch (const PlatformError& error) {
        log("session start failed: " + error.description);
    }
}

}  // namespace zelvar::audio
