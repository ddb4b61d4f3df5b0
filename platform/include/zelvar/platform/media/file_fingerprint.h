// File fingerprints belong to the files layer (zelvar/platform/file_fingerprint.h); this header
// keeps their names in the media namespace for the code that reads them from here.
#pragma once

#include "zelvar/platform/file_fingerprint.h"

namespace zelvar::platform::media {

using file_ops::FileFingerprint;
using file_ops::fingerprintFile;
using file_ops::kFingerprintChunkBytes;

}  // namespace zelvar::platform::media
