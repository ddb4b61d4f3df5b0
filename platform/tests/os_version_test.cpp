/*
 * Checks that the process-wide system version starts at the default and can be replaced.
 */
#include "zelvar/platform/os_version.h"

#include <gtest/gtest.h>

using namespace zelvar::platform;

TEST(OperatingSystemVersion, DefaultsToAVersionWithProcessTapsAndCanBeReplaced) {
    EXPECT_EQ(operatingSystemVersionProvider().operatingSystemVersion(),
              kDefaultOperatingSystemVersion);
    EXPECT_GE(kDefaultOperatingSystemVersion, (OperatingSystemVersion{14, 4, 0}));
    setOperatingSystemVersion({27, 1, 3});
    EXPECT_EQ(operatingSystemVersionProvider().operatingSystemVersion(),
              (OperatingSystemVersion{27, 1, 3}));
    // The provider is shared by the process, so the default is put back for later tests.
    setOperatingSystemVersion(kDefaultOperatingSystemVersion);
}
