/*
 * Chooses the target application and the delivery plan, then carries the plan out. A frontmost
 * application and a focus probe give the plan, and the plan tells deliver whether paste runs after
 * the pasteboard has been filled.
 */
#include "ZelvarDictationSupport/InsertionPolicy.h"

namespace zelvar::dictation {

std::optional<std::string> insertionTargetBundleId(
    bool startedFromPill, const std::optional<std::string>& frontmostNow,
    const std::optional<std::string>& frontmostAtStart, const std::set<std::string>& ownBundleIds) {
    if (!startedFromPill) return frontmostNow;
    if (frontmostNow && !ownBundleIds.contains(*frontmostNow)) return frontmostNow;
    return frontmostAtStart;
}

InsertionPlan insertionPlan(FocusProbe probe, const std::optional<std::string>& frontmostBundleId) {
    // With no application in front there is nothing to paste into, so the probe is not consulted.
    if (!frontmostBundleId) return InsertionPlan::copyOnly;
    switch (probe) {
        case FocusProbe::editable:
            return InsertionPlan::paste;
        case FocusProbe::notEditable:
            return InsertionPlan::copyOnly;
        case FocusProbe::unknown:
            return *frontmostBundleId == "com.apple.finder" ? InsertionPlan::copyOnly
                                                            : InsertionPlan::pasteAndKeep;
    }
    return InsertionPlan::copyOnly;
}

void DictationClipboard::deliver(const std::string& text, InsertionPlan plan,
                                 TextPasteboard& pasteboard, const std::function<void()>& paste) {
    pasteboard.clearContents();
    pasteboard.setString(text);
    // Calling an empty std::function throws, so without a callback the text is just left on the
    // pasteboard.
    if (plan != InsertionPlan::copyOnly && paste) paste();
}

}  // namespace zelvar::dictation
