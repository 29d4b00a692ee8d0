#include "support/TempDir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace browser_bridge::testing {
namespace fs = std::filesystem;

namespace {

// Gives the owner full access to every folder below `root` again, so that remove_all can see
// and delete what a test locked away. Symbolic links are not followed.
void restoreAccess(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                  ec);
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::is_directory(it->symlink_status(ec))) restoreAccess(it->path());
  }
}

}  // namespace

TempDir::TempDir(const fs::path& base) {
  const char* variable = std::getenv("TMPDIR");
  const std::string parent = !base.empty()           ? base.string()
                             : variable && *variable ? std::string(variable)
                                                     : std::string("/tmp");
  std::string pattern = parent + "/bb-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
  }
  path_ = fs::path(buffer.data());
}

TempDir::~TempDir() {
  restoreAccess(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::makeDirectories(const fs::path& relative) const {
  const fs::path full = path_ / relative;
  fs::create_directories(full);
  return full;
}

fs::path TempDir::writeFile(const fs::path& relative, std::string_view bytes) const {
  const fs::path full = path_ / relative;
  fs::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("could not write " + full.string());
  return full;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace browser_bridge::testing
