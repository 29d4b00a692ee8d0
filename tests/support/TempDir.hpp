#pragma once

#include <filesystem>
#include <string_view>

namespace browser_bridge::testing {

// A fresh folder under `base` (by default $TMPDIR, else /tmp), removed with everything inside
// when the object dies, also when a test has taken the permissions away from folders or files
// inside it. Not copyable. Throws std::runtime_error when the folder cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path.
  const std::filesystem::path& path() const { return path_; }
  // path() / relative.
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

  // Creates the folder `relative` (and its parents) inside; gives its absolute path.
  std::filesystem::path makeDirectories(const std::filesystem::path& relative) const;
  // Writes `bytes` to the file `relative` inside (parents created); gives its absolute path.
  std::filesystem::path writeFile(const std::filesystem::path& relative,
                                  std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// The whole content of the file at `path`; fails the current test (and gives "") when it cannot
// be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace browser_bridge::testing
