#include "support/FakeFileManager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace browser_bridge::testing {
namespace fs = std::filesystem;

namespace {

fs::path key(const fs::path& path) {
  return path.has_filename() ? path : path.parent_path();
}

std::unexpected<FileError> failure(std::string what, const fs::path& path, int code) {
  return std::unexpected(FileError{
      path, code, what + " \xE2\x80\x9C" + path.string() + "\xE2\x80\x9D: " + std::strerror(code)});
}

}  // namespace

void FakeFileManager::fail(Call call, const fs::path& path, int code) {
  faults_[{call, key(path)}] = code;
}

void FakeFileManager::failWrite(const fs::path& path, WriteFault fault, int code) {
  writeFaults_[key(path)] = {fault, code};
}

std::optional<int> FakeFileManager::faultFor(Call call, const fs::path& path) const {
  const auto it = faults_.find({call, key(path)});
  if (it == faults_.end()) return std::nullopt;
  return it->second;
}

bool FakeFileManager::fileExists(const fs::path& path, bool* isDirectory) const {
  if (faultFor(Call::fileExists, path)) return false;
  return real_.fileExists(path, isDirectory);
}

std::optional<Bytes> FakeFileManager::contents(const fs::path& path, std::size_t maxBytes) const {
  reads_.push_back(path);
  if (faultFor(Call::contents, path)) return std::nullopt;
  return real_.contents(path, maxBytes);
}

std::expected<std::vector<std::string>, FileError> FakeFileManager::contentsOfDirectory(
    const fs::path& path) const {
  if (const auto code = faultFor(Call::contentsOfDirectory, path)) {
    return failure("Could not list the folder", path, *code);
  }
  return real_.contentsOfDirectory(path);
}

std::expected<std::vector<std::string>, FileError> FakeFileManager::listBelow(
    const fs::path& root, const fs::path& path, std::size_t maxEntries) const {
  listings_.emplace_back(path, maxEntries);
  if (const auto code = faultFor(Call::listBelow, path)) {
    return failure("Could not list the folder", path, *code);
  }
  return real_.listBelow(root, path, maxEntries);
}

std::expected<void, FileError> FakeFileManager::createDirectory(const fs::path& path,
                                                                bool withIntermediateDirectories,
                                                                mode_t mode) {
  created_.push_back(path);
  if (const auto code = faultFor(Call::createDirectory, path)) {
    return failure("Could not create the folder", path, *code);
  }
  return real_.createDirectory(path, withIntermediateDirectories, mode);
}

std::expected<void, FileError> FakeFileManager::writeAtomically(const fs::path& path,
                                                                std::string_view bytes,
                                                                mode_t mode) {
  writes_.push_back(path);
  if (const auto code = faultFor(Call::writeAtomically, path)) {
    return failure("Could not write the file", path, *code);
  }
  const auto fault = writeFaults_.find(key(path));
  if (fault == writeFaults_.end()) return real_.writeAtomically(path, bytes, mode);

  const auto [where, code] = fault->second;
  if (where == WriteFault::beforeWriting) return failure("Could not write the file", path, code);
  // Goes as far as the real thing would before failing: a temporary file beside the target with
  // half (or all) of the bytes, which is then removed again.
  // Appended piece by piece: g++ 12 at -O3 takes `"." + <string>` for an overlapping copy.
  std::string name = ".";
  name += path.filename().string();
  name += ".fake.tmp";
  const fs::path temporary = path.parent_path() / name;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) {
    const std::size_t count = where == WriteFault::halfway ? bytes.size() / 2 : bytes.size();
    [[maybe_unused]] const auto written = ::write(fd, bytes.data(), count);
    ::close(fd);
    ::unlink(temporary.c_str());
  }
  return failure("Could not write the file", path, code);
}

fs::path FakeFileManager::applicationSupportDirectory() const {
  return applicationSupport_ ? *applicationSupport_ : real_.applicationSupportDirectory();
}

std::optional<fs::path> FakeFileManager::containerURL(std::string_view groupIdentifier) const {
  if (container_) return *container_;
  return real_.containerURL(groupIdentifier);
}

}  // namespace browser_bridge::testing
