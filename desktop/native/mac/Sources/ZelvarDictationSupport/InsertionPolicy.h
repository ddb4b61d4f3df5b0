// Where dictated text goes and how: the target application, the plan a focus probe gives, and
// the delivery onto the pasteboard.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "ZelvarDictationSupport/InsertionPlan.h"

namespace zelvar::dictation {

// What the focused element says about taking text; a probe that has no answer yet is absent.
enum class FocusProbe { editable, notEditable, unknown };

// Listening started by the hotkey pastes into what is in front now. Listening started by the
// host pastes there too, unless nothing or one of the host's own applications is in front: then
// the application in front when listening began is the target.
std::optional<std::string> insertionTargetBundleId(
    bool startedFromPill, const std::optional<std::string>& frontmostNow,
    const std::optional<std::string>& frontmostAtStart, const std::set<std::string>& ownBundleIds);

InsertionPlan insertionPlan(FocusProbe probe, const std::optional<std::string>& frontmostBundleId);

// The pasteboard as delivery sees it.
class TextPasteboard {
public:
    virtual ~TextPasteboard() = default;
    virtual void clearContents() = 0;
    virtual void setString(const std::string& text) = 0;
};

struct DictationClipboard {
    // Replaces the pasteboard's contents with `text`, then pastes unless the plan is copy-only.
    // The text stays on the pasteboard afterwards in every plan.
    static void deliver(const std::string& text, InsertionPlan plan, TextPasteboard& pasteboard,
                        const std::function<void()>& paste);
};

}  // namespace zelvar::dictation
