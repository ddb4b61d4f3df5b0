/*
 * Reads the audio hardware's process objects, folds them into one entry per tracked application,
 * and from that scan answers two questions: whether the microphone counts as in use, and which
 * application a starting meeting belongs to. Both answers begin with audioMicScan, which maps a
 * helper's identifier to its application through canonicalTrackedBundleId and names it through
 * displayName. The two final verdicts are left to DictationMicExclusion and
 * NativeTriggerEvidencePolicy; this code gathers and filters what they decide on.
 */
#include "ZelvarMicDetector/AudioProcessScan.h"

#include <utility>

#include "ZelvarAudioSupport/DictationMicExclusion.h"

namespace zelvar::micdetector {
namespace {

using audio::NativeTriggerApp;
using audio::NativeTriggerEvidence;
using platform::audio::AudioObjectPropertyAddress;
using platform::audio::AudioStringRef;
using platform::audio::kAudioHardwareNoError;
using platform::audio::kAudioHardwarePropertyProcessObjectList;
using platform::audio::kAudioObjectPropertyElementMain;
using platform::audio::kAudioObjectPropertyScopeGlobal;
using platform::audio::kAudioObjectSystemObject;
using platform::audio::kAudioProcessPropertyBundleID;
using platform::audio::kAudioProcessPropertyIsRunningInput;
using platform::audio::kAudioProcessPropertyPID;
using platform::audio::OSStatus;

// The trailing dot makes a prefix match whole identifier parts: "zelvarapp.desktop" matches,
// "zelvarapp2.desktop" would not.
constexpr std::string_view kOwnPrefix = "zelvarapp.";
constexpr std::string_view kSystemPrefix = "com.apple.";
// This prefix lies inside kSystemPrefix, so the canonical lookup has to run before the system test
// in audioMicScan; the other way round, these processes would be dropped as system ones.
constexpr std::string_view kWebEnginePrefix = "com.apple.WebKit.";
constexpr std::string_view kSafari = "com.apple.Safari";

AudioObjectPropertyAddress globalAddress(platform::audio::FourCharCode selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// A string property, or nothing when the read fails or yields no string. An empty string is a
// string: a process whose identifier reads as "" is counted like any other untracked one.
std::optional<std::string> readString(AudioHardware& hardware, AudioObjectID object,
                                      platform::audio::FourCharCode selector) {
    // Starts as null so that a read which hands nothing out can be told from one that does.
    AudioStringRef ref = nullptr;
    std::uint32_t size = sizeof(ref);
    const OSStatus status = hardware.getPropertyData(object, globalAddress(selector), &size, &ref);
    // Adopted whatever the status, so a value handed out with a failure is not leaked.
    const bool present = ref != nullptr;
    std::string text = platform::audio::adoptAudioString(ref);
    // The size check refuses a value that is not exactly one string reference. Presence was noted
    // before adoption because the text alone does not show whether there was a string at all.
    if (status != kAudioHardwareNoError || !present || size != sizeof(ref)) return std::nullopt;
    return text;
}

// T has to have the exact width of the property: a reported size that differs from sizeof(T) gives
// nothing, with no attempt to convert. That is why the pid is read as a signed and the running
// flag as an unsigned 32-bit value.
template <class T>
std::optional<T> readScalar(AudioHardware& hardware, AudioObjectID object,
                            platform::audio::FourCharCode selector) {
    T value{};
    std::uint32_t size = sizeof(value);
    if (hardware.getPropertyData(object, globalAddress(selector), &size, &value) !=
            kAudioHardwareNoError ||
        size != sizeof(value))
        return std::nullopt;
    return value;
}

}  // namespace

const CallAppTables& CallAppTables::shared() {
    // A function-local static is initialised once even when first calls race, and it lives until
    // the program ends, so scanners can keep a reference to it.
    static const CallAppTables tables = [] {
        CallAppTables t;
        t.knownVCBundles = {
            "us.zoom.xos",
            "com.microsoft.teams2",
            "com.microsoft.teams",
            "com.tinyspeck.slackmacgap",
            "com.hnc.Discord",
            "com.webex.meetingmanager",
            "ru.kontur.talk",
            "ru.yandex.telemost",
            "ru.yandex.desktop.telemost",
            "ru.sberbank.SberJazz",
            "salutejazz.jazz-app",
            "com.vk.calls.native.1",
            "ru.weteams.desktop",
            "vc.dion.desktop",
            "org.trueconf.client",
            "ru.keepcoder.Telegram",
            "com.gather.Gather",
            "co.gather.web",
            "app.around.gg",
            "com.whereby.app",
            "com.loom.desktop",
            "com.facetime.FaceTime",
            "com.skype.skype",
        };
        t.browserBundles = {
            "com.google.Chrome",      "com.apple.Safari",      "company.thebrowser.Browser",
            "company.thebrowser.dia", "com.microsoft.edgemac", "com.brave.Browser",
        };
        // Derived from the two sets above, so an identifier added to either is tracked without
        // another step. Its display name is not derived and needs its own entry below.
        t.trackedMicBundles = t.knownVCBundles;
        t.trackedMicBundles.insert(t.browserBundles.begin(), t.browserBundles.end());
        t.appNameByBundle = {
            {"us.zoom.xos", "Zoom"},
            {"com.microsoft.teams2", "Microsoft Teams"},
            {"com.microsoft.teams", "Microsoft Teams"},
            {"com.tinyspeck.slackmacgap", "Slack"},
            {"com.hnc.Discord", "Discord"},
            {"com.webex.meetingmanager", "Webex"},
            {"ru.kontur.talk", "Контур.Толк"},
            {"ru.yandex.telemost", "Яндекс.Телемост"},
            {"ru.yandex.desktop.telemost", "Яндекс.Телемост"},
            {"ru.sberbank.SberJazz", "СберДжазз"},
            {"salutejazz.jazz-app", "SaluteJazz"},
            {"com.vk.calls.native.1", "VK Calls"},
            {"ru.weteams.desktop", "МТС Линк"},
            {"vc.dion.desktop", "DION"},
            {"org.trueconf.client", "TrueConf"},
            {"ru.keepcoder.Telegram", "Telegram"},
            {"com.gather.Gather", "Gather"},
            {"co.gather.web", "Gather"},
            {"app.around.gg", "Around"},
            {"com.whereby.app", "Whereby"},
            {"com.loom.desktop", "Loom"},
            {"com.facetime.FaceTime", "FaceTime"},
            {"com.skype.skype", "Skype"},
            {"com.google.Chrome", "Chrome"},
            {"com.apple.Safari", "Safari"},
            {"company.thebrowser.Browser", "Arc"},
            {"company.thebrowser.dia", "Dia"},
            {"com.microsoft.edgemac", "Microsoft Edge"},
            {"com.brave.Browser", "Brave Browser"},
        };
        // This entry is in knownVCBundles as well, so it is still tracked and can own the capture;
        // the set removes it only from the two weaker kinds of evidence in runningVCApp.
        t.activeMicRequiredBundles = {"ru.keepcoder.Telegram"};
        // The "com.apple." entries are also ruled out by the prefix test in runningVCApp, whereas
        // the host's own identifier is ruled out there by this set alone.
        t.blockedBundles = {
            "com.apple.VoiceMemos",      "com.apple.Music",
            "com.apple.Podcasts",        "com.apple.SpeakSelectionService",
            "com.apple.dictationdrawer", "com.apple.SpeechRecognitionCore",
            "com.apple.GarageBand",      "com.apple.Logic",
            "zelvarapp.desktop",
        };
        return t;
    }();
    return tables;
}

// Tries an exact match, then a helper match, then the web engine. A helper is a tracked identifier
// followed by a dot and more: "com.google.Chrome.helper" gives "com.google.Chrome". For
// "com.microsoft.teams2.helper" the entry "com.microsoft.teams" fails, as the character at index
// 19 is '2' and not a dot, and "com.microsoft.teams2" matches instead.
std::optional<std::string> canonicalTrackedBundleId(std::string_view bundleId,
                                                    const CallAppTables& tables) {
    if (bundleId.starts_with(kOwnPrefix)) return std::nullopt;
    if (tables.trackedMicBundles.contains(bundleId)) return std::string(bundleId);
    for (const auto& tracked : tables.trackedMicBundles) {
        // The length test comes first because it keeps the index in the last condition within the
        // string.
        if (bundleId.size() > tracked.size() && bundleId.starts_with(tracked) &&
            bundleId[tracked.size()] == '.')
            return tracked;
    }
    // Web engine processes do not carry Safari's identifier as a prefix, so the loop above cannot
    // find them: "com.apple.WebKit.GPU" becomes "com.apple.Safari" here.
    if (bundleId.starts_with(kWebEnginePrefix)) return std::string(kSafari);
    return std::nullopt;
}

// Keeps references only, so the hardware, the workspace and the tables must outlive the scanner.
AudioProcessScanner::AudioProcessScanner(AudioHardware& hardware,
                                         const platform::workspace::Workspace& workspace,
                                         const CallAppTables& tables)
    : hardware_(hardware), workspace_(workspace), tables_(tables) {}

// Asks for the byte size first and then for the data, as the length of the list is not known
// beforehand.
std::vector<AudioObjectID> AudioProcessScanner::audioProcessObjects() const {
    const auto address = globalAddress(kAudioHardwarePropertyProcessObjectList);
    std::uint32_t size = 0;
    if (hardware_.getPropertyDataSize(kAudioObjectSystemObject, address, &size) !=
            kAudioHardwareNoError ||
        size < sizeof(AudioObjectID))
        return {};
    // The division drops an incomplete last entry: with four-byte identifiers, 14 bytes give 3
    // entries, and the next call then offers room for 12 bytes.
    std::vector<AudioObjectID> objects(size / sizeof(AudioObjectID));
    // Goes in as the room available and comes back as the bytes actually filled.
    std::uint32_t read = static_cast<std::uint32_t>(objects.size() * sizeof(AudioObjectID));
    if (hardware_.getPropertyData(kAudioObjectSystemObject, address, &read, objects.data()) !=
        kAudioHardwareNoError)
        return {};
    // The list may have shrunk between the two calls.
    objects.resize(std::min<std::size_t>(objects.size(), read / sizeof(AudioObjectID)));
    return objects;
}

std::string AudioProcessScanner::displayName(const std::string& bundleId,
                                             std::optional<std::int32_t> pid) const {
    if (auto it = tables_.appNameByBundle.find(bundleId); it != tables_.appNameByBundle.end())
        return it->second;
    // With the shared tables each tracked identifier already has a name, so only untracked
    // applications get this far. The application may have quit since its pid was read, hence the
    // test for a result.
    if (pid) {
        if (auto app = workspace_.runningApplication(*pid); app && app->localizedName)
            return *app->localizedName;
    }
    return bundleId;
}

// Makes one pass over the process list. Several processes can fold into one application, so the
// process counts may exceed the number of entries in `states`.
AudioMicScan AudioProcessScanner::audioMicScan() const {
    AudioMicScan scan;
    std::map<std::string, ActiveAudioProcess> untracked;
    const auto objects = audioProcessObjects();
    for (const AudioObjectID object : objects) {
        const auto bundleId = readString(hardware_, object, kAudioProcessPropertyBundleID);
        // Such a process still counts in processCount, which is the length of the whole list, but
        // in nothing else.
        if (!bundleId) continue;
        const auto pid = readScalar<std::int32_t>(hardware_, object, kAudioProcessPropertyPID);
        const auto runningValue =
            readScalar<std::uint32_t>(hardware_, object, kAudioProcessPropertyIsRunningInput);
        const bool running = runningValue && *runningValue != 0;
        // Counted before any filtering, so our own and system processes are included.
        // effectiveMicActive needs this raw list to tell dictation from a call.
        if (running) {
            scan.activeProcessCount++;
            scan.activeInputBundleIds.push_back(*bundleId);
        }
        // Leaves before the lookups below, so our own processes appear neither among the tracked
        // nor among the untracked applications.
        if (bundleId->starts_with(kOwnPrefix)) {
            if (running) scan.zelvarInputActive = true;
            continue;
        }
        if (const auto canonical = canonicalTrackedBundleId(*bundleId, tables_)) {
            scan.trackedProcessCount++;
            if (running) scan.trackedActiveProcessCount++;
            // Merges a further process into its application. If "com.google.Chrome" is idle with
            // pid 400 and "com.google.Chrome.helper" captures with pid 412, the result is one
            // active entry with pid 400, trackedProcessCount 2 and trackedActiveProcessCount 1.
            if (auto it = scan.states.find(*canonical); it != scan.states.end()) {
                // The first readable pid stays, so it need not be the pid of the process that
                // captures.
                if (!it->second.pid) it->second.pid = pid;
                it->second.active = it->second.active || running;
            } else {
                scan.states.emplace(
                    *canonical,
                    AppMicState{*canonical, displayName(*canonical, pid), pid, running});
            }
        } else if (running && !bundleId->starts_with(kSystemPrefix)) {
            // Holds one entry per identifier; a later process with the same identifier replaces
            // the earlier one. The map also supplies the sorted order of untrackedActiveApps.
            untracked.insert_or_assign(
                *bundleId, ActiveAudioProcess{*bundleId, displayName(*bundleId, pid), pid});
        }
    }
    scan.processCount = objects.size();
    for (auto& [bundleId, app] : untracked) scan.untrackedActiveApps.push_back(std::move(app));
    return scan;
}

// Returns before scanning when the device is idle, which spares several property reads per
// process. The callback lets the exclusion recognise call applications and browsers by the same
// mapping, helpers included, as the scan uses.
bool AudioProcessScanner::effectiveMicActive(bool deviceRunning) const {
    if (!deviceRunning) return false;
    const AudioMicScan scan = audioMicScan();
    return audio::DictationMicExclusion::effectiveMicActive(
        true, scan.activeInputBundleIds, [this](std::string_view bundleId) {
            return canonicalTrackedBundleId(bundleId, tables_).has_value();
        });
}

// Collects three kinds of evidence and leaves the choice to the policy. It makes a scan of its
// own, so the capture owners are those of this moment and may differ from what an earlier
// effectiveMicActive call saw.
std::optional<NativeTriggerApp> AudioProcessScanner::runningVCApp() const {
    std::vector<NativeTriggerApp> captureOwners;
    // The loop binds a member of the temporary scan, which keeps the whole scan alive until the
    // loop ends. Browsers can be owners here, since `states` holds them too.
    for (const auto& [bundleId, state] : audioMicScan().states) {
        if (state.active)
            captureOwners.emplace_back(state.bundleId, state.appName,
                                       NativeTriggerEvidence::captureOwner);
    }

    // The name of a running application: the table's, else its own, else its identifier.
    auto nameOf = [this](const std::string& bundleId,
                         const platform::workspace::RunningApplication& app) {
        if (auto it = tables_.appNameByBundle.find(bundleId); it != tables_.appNameByBundle.end())
            return it->second;
        return app.localizedName ? *app.localizedName : bundleId;
    };

    std::vector<NativeTriggerApp> runningKnownApps;
    for (const auto& app : workspace_.runningApplications()) {
        if (!app.bundleIdentifier) continue;
        const std::string& b = *app.bundleIdentifier;
        // Browsers are not in knownVCBundles, so a browser that is merely open is no evidence of a
        // call.
        if (!tables_.knownVCBundles.contains(b) || tables_.activeMicRequiredBundles.contains(b))
            continue;
        runningKnownApps.emplace_back(b, nameOf(b, app), NativeTriggerEvidence::processRunning);
    }

    std::optional<NativeTriggerApp> frontmost;
    if (const auto app = workspace_.frontmostApplication(); app && app->bundleIdentifier) {
        const std::string& b = *app->bundleIdentifier;
        // Unlike the step above, this accepts applications that are in none of the tables. The
        // regular policy leaves out agents and menu-bar programs, which are not ordinary
        // applications with a place in the Dock.
        if (!tables_.blockedBundles.contains(b) && !tables_.activeMicRequiredBundles.contains(b) &&
            !std::string_view(b).starts_with(kSystemPrefix) &&
            app->activationPolicy == platform::workspace::ActivationPolicy::regular)
            frontmost.emplace(b, nameOf(b, *app), NativeTriggerEvidence::frontmostApp);
    }

    return audio::NativeTriggerEvidencePolicy::choose(captureOwners, runningKnownApps, frontmost);
}

}  // namespace zelvar::micdetector
