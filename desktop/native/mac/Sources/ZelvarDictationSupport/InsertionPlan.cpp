/*
 * Gives delivery plans their text spellings and outcome words, and parses a spelling by comparing
 * it with what rawValue returns, so both directions share one set of strings.
 */
#include "ZelvarDictationSupport/InsertionPlan.h"

namespace zelvar::dictation {

std::string_view rawValue(InsertionPlan plan) {
    switch (plan) {
        case InsertionPlan::paste:
            return "paste";
        case InsertionPlan::pasteAndKeep:
            return "pasteAndKeep";
        case InsertionPlan::copyOnly:
            return "copyOnly";
    }
    return "paste";
}

std::optional<InsertionPlan> insertionPlanFromRaw(std::string_view raw) {
    // A plan added to the enum must be listed here too, or its spelling parses to nothing.
    for (auto plan : {InsertionPlan::paste, InsertionPlan::pasteAndKeep, InsertionPlan::copyOnly}) {
        if (rawValue(plan) == raw) return plan;
    }
    return std::nullopt;
}

std::string_view outcomeWord(InsertionPlan plan) {
    switch (plan) {
        case InsertionPlan::paste:
            return "pasted";
        case InsertionPlan::pasteAndKeep:
            return "pastedKeep";
        case InsertionPlan::copyOnly:
            return "copied";
    }
    return "pasted";
}

}  // namespace zelvar::dictation
