// Whether an audio object's property can be written: the settable query of the audio hardware,
// kept apart from `AudioHardware` so that backends add it where they have writable properties.
#pragma once

#include "zelvar/platform/audio/core_audio.h"

namespace zelvar::platform::audio {

class PropertySettability {
public:
    virtual ~PropertySettability() = default;
    // Status 0 and `*outSettable` on success; an error status when the object has no such
    // property.
    virtual OSStatus isPropertySettable(AudioObjectID object,
                                        const AudioObjectPropertyAddress& address,
                                        bool* outSettable) = 0;
};

}  // namespace zelvar::platform::audio
