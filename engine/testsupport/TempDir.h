#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with its contents on
// destruction. Throws std::runtime_error when it cannot be made (a test then fails).
class TempDir {
  public:
    // The folder's name starts with prefix, followed by a unique suffix.
    explicit TempDir(std::string_view prefix = "tarnwick-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    // The path of name inside the folder (nothing is created).
    std::string file(const std::string& name) const { return _path + "/" + name; }
    std::filesystem::path fsPath() const { return _path; }

  private:
    std::string _path;
};

}  // namespace testsupport
