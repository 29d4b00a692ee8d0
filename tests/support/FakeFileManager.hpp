#pragma once

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "browser_bridge/FileManager.hpp"

namespace browser_bridge::testing {

// A FileManager over the real file system (FileManager::defaultManager()) that fails on demand
// the way the system would: each call can be made to fail for a chosen path, writes can fail
// before, halfway through or at the final rename, and the Application Support folder and the
// group container can be pointed elsewhere. It records the writes it was asked for. Paths are
// compared after dropping a trailing separator. Not thread-safe.
class FakeFileManager : public FileManager {
 public:
  enum class Call {
    fileExists,
    contents,
    contentsOfDirectory,
    listBelow,
    createDirectory,
    writeAtomically
  };
  // Where a failing write stops. Each leaves the old file intact and no temporary file behind.
  enum class WriteFault { beforeWriting, halfway, rename };

  explicit FakeFileManager(FileManager& real = FileManager::defaultManager()) : real_(real) {}

  // Makes `call` for `path` fail with `code` (fileExists then says "no", contents "nothing").
  void fail(Call call, const std::filesystem::path& path, int code = EACCES);
  // Makes writeAtomically to `path` fail at `fault` with `code`.
  void failWrite(const std::filesystem::path& path, WriteFault fault, int code = ENOSPC);
  // What applicationSupportDirectory gives.
  void setApplicationSupport(std::filesystem::path path) { applicationSupport_ = std::move(path); }
  // What containerURL gives for every group (nothing: no container). Unset: the real lookup.
  void setContainer(std::optional<std::filesystem::path> path) { container_ = std::move(path); }

  // Every path writeAtomically was called with, in order (also failed ones).
  const std::vector<std::filesystem::path>& writes() const { return writes_; }
  // Every path createDirectory was called with, in order.
  const std::vector<std::filesystem::path>& createdDirectories() const { return created_; }
  // The folders listBelow() was called with, and the limit of each, in order.
  const std::vector<std::pair<std::filesystem::path, std::size_t>>& listings() const {
    return listings_;
  }
  // The paths contents() was called with, in order.
  const std::vector<std::filesystem::path>& reads() const { return reads_; }

  bool fileExists(const std::filesystem::path& path, bool* isDirectory = nullptr) const override;
  std::optional<Bytes> contents(const std::filesystem::path& path,
                                std::size_t maxBytes = SIZE_MAX) const override;
  std::expected<std::vector<std::string>, FileError> contentsOfDirectory(
      const std::filesystem::path& path) const override;
  std::expected<std::vector<std::string>, FileError> listBelow(
      const std::filesystem::path& root, const std::filesystem::path& path,
      std::size_t maxEntries) const override;
  std::expected<void, FileError> createDirectory(const std::filesystem::path& path,
                                                 bool withIntermediateDirectories,
                                                 mode_t mode = 0777) override;
  std::expected<void, FileError> writeAtomically(const std::filesystem::path& path,
                                                 std::string_view bytes,
                                                 mode_t mode = 0666) override;
  std::filesystem::path applicationSupportDirectory() const override;
  std::optional<std::filesystem::path> containerURL(
      std::string_view groupIdentifier) const override;

 private:
  std::optional<int> faultFor(Call call, const std::filesystem::path& path) const;

  FileManager& real_;
  std::map<std::pair<Call, std::filesystem::path>, int> faults_;
  std::map<std::filesystem::path, std::pair<WriteFault, int>> writeFaults_;
  std::optional<std::filesystem::path> applicationSupport_;
  std::optional<std::optional<std::filesystem::path>> container_;
  std::vector<std::filesystem::path> writes_;
  std::vector<std::filesystem::path> created_;
  mutable std::vector<std::filesystem::path> reads_;
  mutable std::vector<std::pair<std::filesystem::path, std::size_t>> listings_;
};

}  // namespace browser_bridge::testing
