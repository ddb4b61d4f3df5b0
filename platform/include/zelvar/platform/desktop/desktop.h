// The desktop services a program reaches beside audio and the workspace: the general pasteboard,
// the Accessibility interface (process trust, the system-wide focused element, an application's
// tree and focused window), synthetic keyboard events, application activation, the fn (Globe)
// key's usage preference, and the microphone authorization.
//
// Shape
//   One `Desktop` interface, passed by reference to the code that needs it. On this platform its
//   only backend is the simulated desktop (sim/desktop_world.h). Reads return snapshots.
//
// Threads
//   Every call may be made from any thread; no call blocks on anything but a short lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelvar::platform::desktop {

// Accessibility errors, with the values of the platform's interface.
using AXError = std::int32_t;
inline constexpr AXError kAXErrorSuccess = 0;
inline constexpr AXError kAXErrorFailure = -25200;
inline constexpr AXError kAXErrorAPIDisabled = -25211;
inline constexpr AXError kAXErrorNoValue = -25212;
inline constexpr AXError kAXErrorCannotComplete = -25204;

// What the system-wide "AXFocusedUIElement" read gives.
struct FocusedElementRead {
    AXError error = kAXErrorSuccess;
    // On success: whether a value came back and whether it is an Accessibility element.
    bool hasValue = true;
    bool isElement = true;
    // The element's answers (meaningful for an element only).
    std::optional<std::string> role;    // absent: the "AXRole" read failed or is not a string
    std::optional<bool> valueSettable;  // absent: the settable query failed
    bool selectedTextRangeReadable = false;
};

enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized };

class Desktop {
public:
    virtual ~Desktop() = default;

    // --- Pasteboard ---
    virtual void clearPasteboard() = 0;
    virtual void setPasteboardString(const std::string& text) = 0;
    virtual std::optional<std::string> pasteboardString() const = 0;

    // --- Accessibility ---
    virtual bool isProcessTrusted() const = 0;
    // Reads "AXFocusedUIElement" of the system-wide element with a messaging timeout (seconds).
    virtual FocusedElementRead readSystemFocus(double messagingTimeout) = 0;
    // Sets "AXManualAccessibility" of the application element of `pid` to true.
    virtual AXError setManualAccessibility(std::int32_t pid) = 0;
    // "AXFullScreen" of the focused window of `pid`'s application element; absent on any failure.
    virtual std::optional<bool> focusedWindowFullScreen(std::int32_t pid,
                                                        double messagingTimeout) = 0;

    // --- Keyboard events ---
    // Posts a key event at the HID event tap, as from the combined session state.
    virtual void postKeyboardEvent(std::uint16_t virtualKey, bool keyDown, std::uint64_t flags) = 0;

    // --- Applications ---
    // Brings the running application of `pid` to the front; false when it does not run.
    virtual bool activateApplication(std::int32_t pid) = 0;

    // --- fn-key usage (the text-input functions and the preference "AppleFnUsageType") ---
    // Whether the two text-input functions could be looked up.
    virtual bool fnUsageFunctionsAvailable() const = 0;
    virtual std::int32_t fnUsageType() const = 0;
    virtual void updateFnUsageType(std::int32_t value) = 0;
    // The preference key in its domain (current user, any host), read after synchronising.
    virtual bool fnUsagePreferenceExists() = 0;
    // Sets the preference to no value and synchronises the domain.
    virtual void removeFnUsagePreference() = 0;

    // --- Privacy ---
    virtual MicrophoneAuthorization microphoneAuthorization() const = 0;
};

}  // namespace zelvar::platform::desktop
