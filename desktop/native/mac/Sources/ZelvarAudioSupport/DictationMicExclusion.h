// Whether the microphone counts as in use for call detection: the dictation program records from
// the microphone too, and its own use, alone or beside system processes that are not call
// applications, must not look like a call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvar::audio {

struct DictationMicExclusion {
    static constexpr std::string_view dictationBundleId = "zelvarapp.dictation-mac";

    // `isCallApp` is asked only about "com.apple." identifiers, in list order, and not after
    // the first true answer.
    static bool effectiveMicActive(bool deviceRunning,
                                   const std::vector<std::string>& activeInputBundleIds,
                                   const std::function<bool(std::string_view)>& isCallApp);
};

}  // namespace zelvar::audio
