// The bundle information a built executable embeds (see zelvar/base/bundle_info.h), read back
// from the file for a test.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace zelvar::base::testing {

// The text from "<plist version=\"1.0\">" to before "</plist>" in the file; empty when there is
// none.
inline std::string embeddedInfoPlist(const std::string& executable) {
    std::ifstream in(executable, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto begin = bytes.find("<plist version=\"1.0\">");
    if (begin == std::string::npos) return {};
    const auto end = bytes.find("</plist>", begin);
    return end == std::string::npos ? std::string() : bytes.substr(begin, end - begin);
}

}  // namespace zelvar::base::testing
