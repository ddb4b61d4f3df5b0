// Which processes capture audio input right now, which of them belong to a call application or a
// browser, and to which single application a starting meeting is attributed.
//
// Everything is computed afresh from the audio hardware's process objects and the workspace on
// each call; nothing is cached. A failed audio read counts as absence (an empty process list, a
// skipped process, an unknown pid, input not running): a scan never fails.
//
// Threads: the tables are built once and only read afterwards; the scanner keeps no state of its
// own and is called on the detector's queue, one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ZelvarAudioSupport/TriggerEvidencePolicy.h"
#include "zelvar/platform/audio/core_audio.h"
#include "zelvar/platform/workspace/workspace.h"

namespace zelvar::micdetector {

using platform::audio::AudioHardware;
using platform::audio::AudioObjectID;

// The fixed tables of bundle identifiers. Entries are other vendors' identifiers used exactly as
// listed; the only one of our own is the host application's.
struct CallAppTables {
    std::set<std::string, std::less<>> knownVCBundles;                // call applications
    std::set<std::string, std::less<>> browserBundles;                // browsers
    std::set<std::string, std::less<>> trackedMicBundles;             // both of the above
    std::map<std::string, std::string, std::less<>> appNameByBundle;  // display names
    // Count only while they capture input themselves (never as running or in front).
    std::set<std::string, std::less<>> activeMicRequiredBundles;
    // Never taken as the application in front.
    std::set<std::string, std::less<>> blockedBundles;

    // Built on the first call; read-only afterwards.
    static const CallAppTables& shared();
};

// A tracked application (call application or browser) seen in a scan.
struct AppMicState {
    std::string bundleId;  // the canonical one, not a helper's
    std::string appName;
    std::optional<std::int32_t> pid;  // of its first process whose pid could be read
    bool active = false;              // some process of it has running input
    bool operator==(const AppMicState&) const = default;
};

// An untracked application that captures input.
struct ActiveAudioProcess {
    std::string bundleId;
    std::string appName;
    std::optional<std::int32_t> pid;
    bool operator==(const ActiveAudioProcess&) const = default;
};

struct AudioMicScan {
    std::map<std::string, AppMicState> states;  // keyed (and so ordered) by bundle identifier
    std::size_t processCount = 0;
    std::size_t trackedProcessCount = 0;
    std::size_t trackedActiveProcessCount = 0;
    std::size_t activeProcessCount = 0;
    bool zelvarInputActive = false;
    std::vector<ActiveAudioProcess> untrackedActiveApps;  // sorted by bundle identifier
    std::vector<std::string> activeInputBundleIds;        // in process-list order, repeats kept
};

// The tracked application a process's bundle identifier belongs to (helper processes included),
// or nothing. Our own processes ("zelvarapp.") never are.
std::optional<std::string> canonicalTrackedBundleId(
    std::string_view bundleId, const CallAppTables& tables = CallAppTables::shared());

class AudioProcessScanner {
public:
    AudioProcessScanner(AudioHardware& hardware, const platform::workspace::Workspace& workspace,
                        const CallAppTables& tables = CallAppTables::shared());

    // The system's process objects; empty when the list cannot be read.
    std::vector<AudioObjectID> audioProcessObjects() const;
    AudioMicScan audioMicScan() const;
    // Whether the microphone counts as in use: never while the device is not running; the
    // dictation program's own use (alone or beside system processes that are not call
    // applications) does not count.
    bool effectiveMicActive(bool deviceRunning) const;
    // The application a starting meeting is attributed to: the capture owner, else a known call
    // application that runs, else the application in front, each as the shared trigger policy
    // chooses.
    std::optional<audio::NativeTriggerApp> runningVCApp() const;

private:
    // The display name of `bundleId`: the table's, else the localised name of the running
    // application with `pid`, else the identifier itself.
    std::string displayName(const std::string& bundleId, std::optional<std::int32_t> pid) const;

    AudioHardware& hardware_;
    const platform::workspace::Workspace& workspace_;
    const CallAppTables& tables_;
};

}  // namespace zelvar::micdetector
