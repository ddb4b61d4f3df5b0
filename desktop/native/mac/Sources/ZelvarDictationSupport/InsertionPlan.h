// How a transcript was delivered: the plan the text inserter carried out, and the outcome word
// the host reads in the "result" event.
#pragma once

#include <optional>
#include <string_view>

namespace zelvar::dictation {

enum class InsertionPlan {
    paste,         // pasteboard, then Command-V
    pasteAndKeep,  // the same work, reported apart: the focused element could not be probed
    copyOnly,      // pasteboard only
};

std::string_view rawValue(InsertionPlan plan);
std::optional<InsertionPlan> insertionPlanFromRaw(std::string_view raw);
// "pasted", "pastedKeep" or "copied".
std::string_view outcomeWord(InsertionPlan plan);

}  // namespace zelvar::dictation
