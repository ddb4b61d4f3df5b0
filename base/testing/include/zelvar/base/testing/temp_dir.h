// A fresh folder under the system's temporary directory for one test, removed with everything in
// it when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace zelvar::base::testing {

class TempDir {
public:
    // The folder is named `<prefix>-XXXXXX`; throws std::runtime_error when it cannot be made.
    explicit TempDir(std::string_view prefix = "zelvar-test");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const { return path_; }
    // The path of `name` inside the folder; nothing is created.
    std::string file(std::string_view name) const;
    // Writes `contents` to `name` inside the folder (making its parent folders) and returns the
    // file's path.
    std::string write(std::string_view name, std::string_view contents) const;
    // The contents of `name` inside the folder; empty when it cannot be read.
    std::string read(std::string_view name) const;

private:
    std::string path_;
};

}  // namespace zelvar::base::testing
