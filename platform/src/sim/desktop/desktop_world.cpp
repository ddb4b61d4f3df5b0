/*
 * Simulates desktop services of macOS, namely accessibility trust and focus, the pasteboard,
 * posted keys, the fn-key preference and microphone authorization, and lays mute and volume
 * controls over another audio hardware object. Both worlds are built from a scenario section, then
 * changed by scenario events registered in attach or by direct calls. Each keeps its state behind
 * its own mutex and writes journal entries only after releasing it. The desktop world can also
 * consult a workspace world about running and frontmost applications; it takes its own lock first
 * and the workspace's second, so workspace code must not call back while holding its lock.
 */
#include "zelvar/platform/sim/desktop_world.h"

#include <cstring>
#include <string>
#include <utility>

namespace zelvar::platform::sim {
namespace {

using desktop::FocusedElementRead;
using desktop::MicrophoneAuthorization;

constexpr const char* kDomain = "zelvar.sim.desktop";
constexpr std::uint16_t kVirtualKeyV = 9;
constexpr std::uint64_t kCommandFlag = 0x100000;

// Every failure built here carries code 1, so only the text tells one cause from another.
PlatformError desktopError(const std::string& text) { return PlatformError(kDomain, 1, text); }

// Starts from a fresh FocusedElementRead instead of the current focus, so a description replaces
// the old focus completely. A key left out of the JSON does not keep its earlier value.
std::expected<FocusedElementRead, PlatformError> focusFromJson(const json::Value& f) {
    if (!f.is_object()) return std::unexpected(desktopError("\"focus\" is an object"));
    FocusedElementRead focus;
    // A null "error" counts as absent and leaves the default error code; an unknown name is
    // rejected instead of being mapped to a general failure.
    if (f.contains("error") && !f["error"].is_null()) {
        const auto& e = f["error"];
        if (!e.is_string()) return std::unexpected(desktopError("focus \"error\" is a string"));
        const std::string name = e.get<std::string>();
        if (name == "noValue") {
            focus.error = desktop::kAXErrorNoValue;
        } else if (name == "cannotComplete") {
            focus.error = desktop::kAXErrorCannotComplete;
        } else if (name == "failure") {
            focus.error = desktop::kAXErrorFailure;
        } else {
            return std::unexpected(desktopError("unknown focus error " + name));
        }
    }
    // Each JSON key is paired with a pointer to the member it fills, so one loop checks and stores
    // all three flags. A missing key keeps the default, while a value of the wrong type fails the
    // whole read.
    for (auto [key, field] :
         {std::pair{"hasValue", &focus.hasValue}, std::pair{"isElement", &focus.isElement},
          std::pair{"selectedTextRange", &focus.selectedTextRangeReadable}}) {
        if (!f.contains(key)) continue;
        if (!f[key].is_boolean())
            return std::unexpected(desktopError(std::string("focus \"") + key + "\" is a boolean"));
        *field = f[key].get<bool>();
    }
    // Cleared first, so a role that is missing, null or not a string ends up as no role and raises
    // no error.
    focus.role = std::nullopt;
    if (f.contains("role") && f["role"].is_string()) focus.role = f["role"].get<std::string>();
    // Three cases: a boolean is taken as given, a missing key means false, and a present value of
    // another type, such as null, leaves the member as a fresh FocusedElementRead has it.
    if (f.contains("valueSettable") && f["valueSettable"].is_boolean())
        focus.valueSettable = f["valueSettable"].get<bool>();
    else if (!f.contains("valueSettable"))
        focus.valueSettable = false;
    return focus;
}

// The key is used only in the error text. One entry that is not an integer rejects the whole list;
// duplicates collapse in the set, and an empty array gives an empty set.
std::expected<std::set<std::int32_t>, PlatformError> pidSet(const json::Value& list,
                                                            const char* key) {
    if (!list.is_array())
        return std::unexpected(desktopError(std::string("\"") + key + "\" is an array of pids"));
    std::set<std::int32_t> pids;
    for (const auto& p : list) {
        if (!p.is_number_integer())
            return std::unexpected(
                desktopError(std::string("\"") + key + "\" is an array of pids"));
        pids.insert(p.get<std::int32_t>());
    }
    return pids;
}

// Writes an explicit null for a missing text, so a journal reader can tell "no text" from an empty
// one.
json::OrderedValue optionalText(const std::optional<std::string>& text) {
    return text ? json::OrderedValue(*text) : json::OrderedValue(nullptr);
}

}  // namespace

// The journal is held by reference and the workspace by a plain pointer, so both must outlive this
// object. The workspace may be null, in which case the checks that depend on running or frontmost
// applications are skipped.
DesktopWorld::DesktopWorld(Journal& journal, WorkspaceWorld* workspace)
    : journal_(journal), workspace_(workspace) {
    // Without a "focus" entry in the scenario, the focus is a text field whose value can be set.
    // An entry replaces this wholesale: an empty object gives no role and a value that cannot be
    // set.
    focus_.role = "AXTextField";
    focus_.valueSettable = true;
}

// On any error the partly filled world is destroyed with its unique_ptr, so a caller gets either a
// complete world or an error.
std::expected<std::unique_ptr<DesktopWorld>, PlatformError> DesktopWorld::make(
    const Scenario& scenario, Journal& journal, WorkspaceWorld* workspace) {
    std::unique_ptr<DesktopWorld> world(new DesktopWorld(journal, workspace));
    const json::Value& s = scenario.section("desktop");
    // A scenario without this section is valid and keeps the defaults.
    if (s.is_null()) return world;
    if (!s.is_object()) return std::unexpected(desktopError("\"desktop\" is an object"));
    if (s.contains("accessibilityTrusted")) {
        if (!s["accessibilityTrusted"].is_boolean())
            return std::unexpected(desktopError("\"accessibilityTrusted\" is a boolean"));
        // Members are written without the lock throughout make, because no other thread can reach
        // the world before it is returned.
        world->trusted_ = s["accessibilityTrusted"].get<bool>();
    }
    if (s.contains("microphone")) {
        const std::string m = s["microphone"].is_string() ? s["microphone"].get<std::string>() : "";
        if (m == "authorized") {
            world->microphone_ = MicrophoneAuthorization::authorized;
        } else if (m == "denied") {
            world->microphone_ = MicrophoneAuthorization::denied;
        } else if (m == "restricted") {
            world->microphone_ = MicrophoneAuthorization::restricted;
        } else if (m == "notDetermined") {
            world->microphone_ = MicrophoneAuthorization::notDetermined;
        } else {
            return std::unexpected(desktopError("unknown \"microphone\" authorization"));
        }
    }
    // A null pasteboard is accepted and means the same as leaving the key out.
    if (s.contains("pasteboard") && !s["pasteboard"].is_null()) {
        if (!s["pasteboard"].is_string())
            return std::unexpected(desktopError("\"pasteboard\" is a string"));
        world->pasteboard_ = s["pasteboard"].get<std::string>();
    }
    // Unlike "pasteboard", a null here is an error, since focusFromJson insists on an object.
    if (s.contains("focus")) {
        auto focus = focusFromJson(s["focus"]);
        if (!focus) return std::unexpected(focus.error());
        world->focus_ = *focus;
    }
    // Lists the pids whose focus readSystemFocus withholds while they are frontmost, until
    // setManualAccessibility has been called for them.
    if (s.contains("treeOnRequest")) {
        auto pids = pidSet(s["treeOnRequest"], "treeOnRequest");
        if (!pids) return std::unexpected(pids.error());
        world->treeOnRequest_ = *pids;
    }
    if (s.contains("fullScreen")) {
        auto pids = pidSet(s["fullScreen"], "fullScreen");
        if (!pids) return std::unexpected(pids.error());
        world->fullScreen_ = *pids;
    }
    if (s.contains("fnUsage")) {
        const auto& fn = s["fnUsage"];
        if (!fn.is_object()) return std::unexpected(desktopError("\"fnUsage\" is an object"));
        if (fn.contains("available")) world->fnAvailable_ = fn.value("available", true);
        // Giving a value does not mark the preference key as existing; that is the separate
        // "keyExists" entry below. The setters differ, as they change both together.
        if (fn.contains("value")) {
            if (!fn["value"].is_number_integer())
                return std::unexpected(desktopError("\"fnUsage\" \"value\" is an integer"));
            world->fnValue_ = fn["value"].get<std::int32_t>();
        }
        if (fn.contains("keyExists")) world->fnKeyExists_ = fn.value("keyExists", true);
    }
    return world;
}

// The handlers capture this, so the world must still exist whenever the player delivers one of
// these events. A rejected event becomes a "scenario-invalid" journal entry and is not reported
// back to the player.
void DesktopWorld::attach(ScenarioPlayer& player) {
    for (const char* type : {"focus", "accessibility-trust", "fn-usage"}) {
        player.on(type, [this](const ScenarioEvent& event) {
            if (auto r = applyEvent(event); !r) {
                journal_.append("scenario-invalid",
                                {{"type", event.type}, {"reason", r.error().description}});
            }
        });
    }
}

// Checks the body before calling a setter, so a rejected event leaves the state as it was.
std::expected<void, PlatformError> DesktopWorld::applyEvent(const ScenarioEvent& event) {
    const json::Value& b = event.body;
    if (event.type == "focus") {
        // The event body is itself the focus description, with no nested "focus" key as in the
        // scenario section.
        auto focus = focusFromJson(b);
        if (!focus) return std::unexpected(focus.error());
        setFocus(*focus);
    } else if (event.type == "accessibility-trust") {
        if (!b.contains("trusted") || !b["trusted"].is_boolean())
            return std::unexpected(desktopError("accessibility-trust needs \"trusted\""));
        setTrusted(b["trusted"].get<bool>());
    } else if (event.type == "fn-usage") {
        if (!b.contains("value") || !b["value"].is_number_integer())
            return std::unexpected(desktopError("fn-usage needs an integer \"value\""));
        setFnUsageByUser(b["value"].get<std::int32_t>());
    } else {
        // attach registers only the three types above, so this is reached only by a direct call
        // with some other type.
        return std::unexpected(desktopError("not a desktop event: " + event.type));
    }
    return {};
}

void DesktopWorld::setFocus(const FocusedElementRead& focus) {
    std::lock_guard lock(mutex_);
    focus_ = focus;
}

void DesktopWorld::setTrusted(bool trusted) {
    std::lock_guard lock(mutex_);
    trusted_ = trusted;
}

// Stands for a change made by the user: it alters the same state as updateFnUsageType but writes
// no "fn-usage-set" entry. The journal can therefore tell the two sources apart.
void DesktopWorld::setFnUsageByUser(std::int32_t value) {
    std::lock_guard lock(mutex_);
    fnValue_ = value;
    fnKeyExists_ = true;
}

// Leaves no value at all, so pasteboardString then returns nullopt, which differs from a
// pasteboard holding an empty string.
void DesktopWorld::clearPasteboard() {
    {
        std::lock_guard lock(mutex_);
        pasteboard_.reset();
    }
    journal_.append("pasteboard-cleared");
}

// The whole text goes into the journal. As the entry is written after the lock is released, two
// threads setting text at once may be journaled in a different order from the one in which their
// values were stored.
void DesktopWorld::setPasteboardString(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        pasteboard_ = text;
    }
    journal_.append("pasteboard-set", {{"text", text}});
}

std::optional<std::string> DesktopWorld::pasteboardString() const {
    std::lock_guard lock(mutex_);
    return pasteboard_;
}

bool DesktopWorld::isProcessTrusted() const {
    std::lock_guard lock(mutex_);
    return trusted_;
}

// Checks run in a fixed order: without trust the answer is always kAXErrorAPIDisabled, then comes
// the withheld tree, and only then the stored focus. The unnamed double has no effect, so the read
// never waits.
FocusedElementRead DesktopWorld::readSystemFocus(double) {
    std::lock_guard lock(mutex_);
    if (!trusted_)
        return FocusedElementRead{desktop::kAXErrorAPIDisabled, false, false, {}, {}, false};
    if (workspace_ != nullptr) {
        // With 42 in treeOnRequest_ and frontmost, a read gives kAXErrorNoValue; after
        // setManualAccessibility(42) succeeds, the same read returns focus_. Other frontmost
        // applications are not affected.
        auto front = workspace_->frontmostApplication();
        if (front && treeOnRequest_.contains(front->processIdentifier) &&
            !treeBuilt_.contains(front->processIdentifier)) {
            return FocusedElementRead{desktop::kAXErrorNoValue, false, false, {}, {}, false};
        }
    }
    return focus_;
}

// Marks the pid's tree as built, which lets readSystemFocus answer for it. Repeating the call
// changes nothing in the set but is journaled again, whereas a refused call leaves no entry. The
// pid need not be in treeOnRequest_.
desktop::AXError DesktopWorld::setManualAccessibility(std::int32_t pid) {
    {
        std::lock_guard lock(mutex_);
        if (!trusted_) return desktop::kAXErrorAPIDisabled;
        // With no workspace there is nothing to check the pid against, so any pid is accepted.
        if (workspace_ != nullptr && !workspace_->runningApplication(pid))
            return desktop::kAXErrorCannotComplete;
        treeBuilt_.insert(pid);
    }
    journal_.append("tree-requested", {{"pid", pid}});
    return desktop::kAXErrorSuccess;
}

// nullopt means the answer cannot be known without trust. False means only that the pid is not in
// the scenario's list, which includes pids of applications that are not running.
std::optional<bool> DesktopWorld::focusedWindowFullScreen(std::int32_t pid, double) {
    std::lock_guard lock(mutex_);
    if (!trusted_) return std::nullopt;
    return fullScreen_.contains(pid);
}

// Journals each posted key, then works out whether it amounts to a paste. A down and up pair of
// key 9 with flags 0x100000 gives two "key-posted" entries and one "paste", placed after the
// first.
void DesktopWorld::postKeyboardEvent(std::uint16_t virtualKey, bool keyDown, std::uint64_t flags) {
    journal_.append("key-posted", {{"keyCode", virtualKey}, {"down", keyDown}, {"flags", flags}});
    // The flags must match exactly, not merely contain the command bit: 0x120000 has that bit plus
    // another and is no paste. The key-up is left out so that one keystroke does not paste twice.
    if (!keyDown || virtualKey != kVirtualKeyV || flags != kCommandFlag) return;
    std::optional<workspace::RunningApplication> front;
    if (workspace_ != nullptr) front = workspace_->frontmostApplication();
    // pasteboardString locks mutex_ itself, so the lock must not be held here. The frontmost
    // application and the text are read one after the other, not as a single snapshot.
    const auto text = pasteboardString();
    json::OrderedValue fields = json::OrderedValue::object();
    // With no frontmost application both pid and bundleId are null. An application lacking a
    // bundle identifier still gives its pid, with only bundleId null.
    fields["pid"] =
        front ? json::OrderedValue(front->processIdentifier) : json::OrderedValue(nullptr);
    fields["bundleId"] =
        front ? optionalText(front->bundleIdentifier) : json::OrderedValue(nullptr);
    fields["text"] = optionalText(text);
    journal_.append("paste", fields);
}

// False covers both a missing workspace and a pid the workspace does not know. The journal entry
// for a success is written by the workspace.
bool DesktopWorld::activateApplication(std::int32_t pid) {
    return workspace_ != nullptr && workspace_->activate(pid);
}

// This flag is only reported. The other fn methods do not consult it, so a caller has to ask
// before using them.
bool DesktopWorld::fnUsageFunctionsAvailable() const {
    std::lock_guard lock(mutex_);
    return fnAvailable_;
}

// Returns the stored number even when the preference key does not exist; fnUsagePreferenceExists
// tells the two situations apart.
std::int32_t DesktopWorld::fnUsageType() const {
    std::lock_guard lock(mutex_);
    return fnValue_;
}

// Writing a value also creates the key, so fnUsagePreferenceExists is true afterwards even if the
// key had been removed.
void DesktopWorld::updateFnUsageType(std::int32_t value) {
    {
        std::lock_guard lock(mutex_);
        fnValue_ = value;
        fnKeyExists_ = true;
    }
    journal_.append("fn-usage-set", {{"value", value}});
}

bool DesktopWorld::fnUsagePreferenceExists() {
    std::lock_guard lock(mutex_);
    return fnKeyExists_;
}

// Clears only the existence flag. After updateFnUsageType(2) and this call, the key no longer
// exists but fnUsageType still returns 2. The entry is written even if the key was already gone.
void DesktopWorld::removeFnUsagePreference() {
    {
        std::lock_guard lock(mutex_);
        fnKeyExists_ = false;
    }
    journal_.append("fn-usage-key-removed");
}

// Set from the scenario in make; none of the events handled by applyEvent changes it.
MicrophoneAuthorization DesktopWorld::microphoneAuthorization() const {
    std::lock_guard lock(mutex_);
    return microphone_;
}

// --- Output controls -------------------------------------------------------------------------

std::expected<std::unique_ptr<OutputControlsWorld>, PlatformError> OutputControlsWorld::make(
    const Scenario& scenario, audio::AudioHardware& inner, Journal& journal) {
    std::unique_ptr<OutputControlsWorld> world(new OutputControlsWorld(inner, journal));
    const json::Value& list = scenario.section("outputControls");
    // With no section the map stays empty, so every property request goes to the inner hardware.
    if (list.is_null()) return world;
    if (!list.is_array()) return std::unexpected(desktopError("\"outputControls\" is an array"));
    for (const auto& c : list) {
        if (!c.is_object() || !c.contains("uid") || !c["uid"].is_string())
            return std::unexpected(desktopError("an output control needs a string \"uid\""));
        // A key left out leaves its optional empty, which means the device lacks that control, not
        // that it is unmuted or at zero.
        Controls controls;
        if (c.contains("mute")) {
            if (!c["mute"].is_boolean())
                return std::unexpected(desktopError("output control \"mute\" is a boolean"));
            controls.mute = c["mute"].get<bool>();
        }
        if (c.contains("volume")) {
            if (!c["volume"].is_number())
                return std::unexpected(desktopError("output control \"volume\" is a number"));
            controls.volume = c["volume"].get<float>();
        }
        // A repeated uid replaces the earlier entry as a whole: mute in the first and volume in
        // the second leaves a device with volume only.
        world->controls_[c["uid"].get<std::string>()] = controls;
    }
    return world;
}

void OutputControlsWorld::attach(ScenarioPlayer& player) {
    player.on("output-controls", [this](const ScenarioEvent& event) {
        const json::Value& b = event.body;
        if (!b.contains("uid") || !b["uid"].is_string()) {
            journal_.append("scenario-invalid",
                            {{"type", event.type}, {"reason", "output-controls needs \"uid\""}});
            return;
        }
        Controls controls;
        // A mute or volume of the wrong type is treated as absent, so the rest of the event still
        // applies.
        if (b.contains("mute") && b["mute"].is_boolean()) controls.mute = b["mute"].get<bool>();
        if (b.contains("volume") && b["volume"].is_number())
            controls.volume = b["volume"].get<float>();
        // Fails only for an unknown uid. A known device without the named control reports success
        // and stays unchanged.
        if (!setControlsByUser(b["uid"].get<std::string>(), controls)) {
            journal_.append("scenario-invalid", {{"type", event.type},
                                                 {"reason", "no output controls on that device"}});
        }
    });
}

// Hands out a copy, so the caller holds no reference into the locked map. nullopt means an unknown
// uid, while a known device may still have both members empty.
std::optional<OutputControlsWorld::Controls> OutputControlsWorld::controls(
    const std::string& uid) const {
    std::lock_guard lock(mutex_);
    auto it = controls_.find(uid);
    if (it == controls_.end()) return std::nullopt;
    return it->second;
}

// Changes existing controls and never adds one. A device with only volume 0.5, given mute true and
// volume 0.3, ends with volume 0.3 and still no mute. Nothing is journaled for a change by the
// user.
bool OutputControlsWorld::setControlsByUser(const std::string& uid, Controls controls) {
    std::lock_guard lock(mutex_);
    auto it = controls_.find(uid);
    if (it == controls_.end()) return false;
    if (controls.mute && it->second.mute) it->second.mute = controls.mute;
    if (controls.volume && it->second.volume) it->second.volume = controls.volume;
    return true;
}

// Decides whether this layer answers a request; null sends the caller on to the inner hardware.
// The caller must hold mutex_ for the call and for as long as it uses the pointer, which refers
// into controls_.
OutputControlsWorld::Controls* OutputControlsWorld::controlsOf(
    audio::AudioObjectID object, const audio::AudioObjectPropertyAddress& address,
    std::string* uid) {
    // Testing the selector first spares unrelated requests the device lookup below.
    if (address.selector != kAudioDevicePropertyMute &&
        address.selector != kAudioHardwareServiceDeviceProperty_VirtualMainVolume)
        return nullptr;
    // Only the main element in output scope is covered, so requests for single channels or for
    // input go to the inner hardware.
    if (address.scope != audio::kAudioObjectPropertyScopeOutput ||
        address.element != audio::kAudioObjectPropertyElementMain)
        return nullptr;
    audio::AudioStringRef ref = nullptr;
    std::uint32_t size = sizeof(ref);
    const audio::AudioObjectPropertyAddress uidAddress{audio::kAudioDevicePropertyDeviceUID,
                                                       audio::kAudioObjectPropertyScopeGlobal,
                                                       audio::kAudioObjectPropertyElementMain};
    // Asks the inner object directly because this class's own getPropertyData locks mutex_, which
    // the caller already holds. An object that yields no uid cannot match an entry.
    if (inner().getPropertyData(object, uidAddress, &size, &ref) != 0 || ref == nullptr)
        return nullptr;
    *uid = audio::adoptAudioString(ref);
    auto it = controls_.find(*uid);
    if (it == controls_.end()) return nullptr;
    // A listed device without the requested control counts as no match, although *uid has been
    // filled by then.
    const bool present = address.selector == kAudioDevicePropertyMute
                             ? it->second.mute.has_value()
                             : it->second.volume.has_value();
    return present ? &it->second : nullptr;
}

// Any other property the inner hardware has is reported as not settable, without asking the inner
// object. For an unknown property *outSettable is left untouched.
audio::OSStatus OutputControlsWorld::isPropertySettable(
    audio::AudioObjectID object, const audio::AudioObjectPropertyAddress& address,
    bool* outSettable) {
    std::lock_guard lock(mutex_);
    std::string uid;
    if (controlsOf(object, address, &uid) != nullptr) {
        *outSettable = true;
        return audio::kAudioHardwareNoError;
    }
    if (!inner().hasProperty(object, address)) return audio::kAudioHardwareUnknownPropertyError;
    *outSettable = false;
    return audio::kAudioHardwareNoError;
}

bool OutputControlsWorld::hasProperty(audio::AudioObjectID object,
                                      const audio::AudioObjectPropertyAddress& address) {
    {
        std::lock_guard lock(mutex_);
        std::string uid;
        if (controlsOf(object, address, &uid) != nullptr) return true;
    }
    // The lock is released before the request is passed on, so the inner hardware is not called
    // under it here.
    return inner().hasProperty(object, address);
}

audio::OSStatus OutputControlsWorld::getPropertyDataSize(
    audio::AudioObjectID object, const audio::AudioObjectPropertyAddress& address,
    std::uint32_t* outSize) {
    {
        std::lock_guard lock(mutex_);
        std::string uid;
        // Both values take four bytes: a 32-bit integer for mute and a float for volume.
        if (controlsOf(object, address, &uid) != nullptr) {
            *outSize = 4;
            return audio::kAudioHardwareNoError;
        }
    }
    return inner().getPropertyDataSize(object, address, outSize);
}

audio::OSStatus OutputControlsWorld::getPropertyData(
    audio::AudioObjectID object, const audio::AudioObjectPropertyAddress& address,
    std::uint32_t* ioSize, void* outData) {
    {
        std::lock_guard lock(mutex_);
        std::string uid;
        if (Controls* c = controlsOf(object, address, &uid)) {
            // A larger buffer is accepted: with *ioSize at 8, four bytes are written and *ioSize
            // comes back as 4. When the size is too small, neither output is touched.
            if (*ioSize < 4) return audio::kAudioHardwareBadPropertySizeError;
            if (address.selector == kAudioDevicePropertyMute) {
                // The optional can be dereferenced because controlsOf returns a pointer only when
                // the requested control has a value.
                const std::uint32_t value = *c->mute ? 1 : 0;
                std::memcpy(outData, &value, 4);
            } else {
                const float value = *c->volume;
                std::memcpy(outData, &value, 4);
            }
            *ioSize = 4;
            return audio::kAudioHardwareNoError;
        }
    }
    return inner().getPropertyData(object, address, ioSize, outData);
}

audio::OSStatus OutputControlsWorld::setPropertyData(
    audio::AudioObjectID object, const audio::AudioObjectPropertyAddress& address,
    std::uint32_t size, const void* data) {
    // Filled under the lock and used after it, so the journal entry describes the value this call
    // stored.
    std::string uid;
    json::OrderedValue fields = json::OrderedValue::object();
    std::string kind;
    {
        std::lock_guard lock(mutex_);
        Controls* c = controlsOf(object, address, &uid);
        if (c == nullptr) return inner().setPropertyData(object, address, size, data);
        // A write needs exactly four bytes, whereas a read accepts any buffer of at least four.
        if (size != 4) return audio::kAudioHardwareBadPropertySizeError;
        fields["uid"] = uid;
        if (address.selector == kAudioDevicePropertyMute) {
            std::uint32_t value = 0;
            std::memcpy(&value, data, 4);
            // Any nonzero number mutes, so writing 7 stores true and reads back as 1.
            c->mute = value != 0;
            kind = "audio-output-mute";
            fields["muted"] = *c->mute;
        } else {
            float value = 0;
            std::memcpy(&value, data, 4);
            // Written as a negated range test so that NaN, which fails both comparisons, is
            // refused as well. 0.0 and 1.0 are allowed, 1.01 is not, and a refused value neither
            // changes the control nor reaches the journal.
            if (!(value >= 0.0f && value <= 1.0f))
                return audio::kAudioHardwareIllegalOperationError;
            c->volume = value;
            kind = "audio-output-volume";
            fields["volume"] = value;
        }
    }
    // Journaled even when the new value equals the old one.
    journal_.append(kind, fields);
    return audio::kAudioHardwareNoError;
}

}  // namespace zelvar::platform::sim
