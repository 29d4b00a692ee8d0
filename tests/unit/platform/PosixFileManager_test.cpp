#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string_view>

#include <gtest/gtest.h>

#include "browser_bridge/FileManager.hpp"
#include "support/TempDir.hpp"

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Sets an environment variable for the life of the object (tests run on one thread).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class PosixFileManager : public ::testing::Test {
 protected:
  FileManager& files = FileManager::defaultManager();
  TempDir dir;
};

TEST_F(PosixFileManager, WritesAtomicallyAndLeavesNothingBehind) {
  const fs::path target = dir / "file.json";
  ASSERT_TRUE(files.writeAtomically(target, "first"));
  ASSERT_TRUE(files.writeAtomically(target, std::string("sec\0ond", 7)));
  EXPECT_EQ(readFile(target), std::string("sec\0ond", 7));
  EXPECT_TRUE(files.writeAtomically(target, ""));
  EXPECT_EQ(readFile(target), "");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST_F(PosixFileManager, FailedWritesNameThePathAndReasonAndLeaveNoTemporaryFile) {
  dir.makeDirectories("taken/inside");
  dir.writeFile("plain", "keep");
  struct Case {
    fs::path target;
    std::string_view reason;
  };
  const Case cases[] = {
      {dir / "missing/file", "No such file or directory"},
      {dir / "plain/file", "Not a directory"},
      // The rename onto a non-empty folder fails after the temporary file was written.
      {dir / "taken", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto result = files.writeAtomically(c.target, "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().path, c.target);
    EXPECT_NE(result.error().message.find(c.target.string()), std::string::npos);
    EXPECT_NE(result.error().message.find(c.reason), std::string::npos) << result.error().message;
  }
  EXPECT_EQ(entries(dir.path()), 2u);
  EXPECT_EQ(entries(dir / "taken"), 1u);
  EXPECT_EQ(readFile(dir / "plain"), "keep");
}

TEST_F(PosixFileManager, CreatesFoldersWithIntermediates) {
  EXPECT_TRUE(files.createDirectory(dir / "a/b/c/", true));
  EXPECT_TRUE(files.createDirectory(dir / "a/b/c", true));  // existing: no error
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_FALSE(files.createDirectory(dir / "a/b/c", false));
  EXPECT_FALSE(files.createDirectory(dir / "x/y", false));

  dir.writeFile("a/file", "");
  const auto inTheWay = files.createDirectory(dir / "a/file", true);
  ASSERT_FALSE(inTheWay);
  EXPECT_EQ(inTheWay.error().message, "Could not create the folder \xE2\x80\x9C" +
                                          (dir / "a/file").string() + "\xE2\x80\x9D: File exists");
  const auto below = files.createDirectory(dir / "a/file/sub", true);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().code, ENOTDIR);
}

TEST_F(PosixFileManager, ReadsOnlyRegularFilesWithinTheLimit) {
  dir.writeFile("small", "12345");
  EXPECT_EQ(files.contents(dir / "small"), "12345");
  EXPECT_EQ(files.contents(dir / "small", 5), "12345");
  EXPECT_EQ(files.contents(dir / "small", 4), std::nullopt);
  EXPECT_EQ(files.contents(dir / "missing"), std::nullopt);
  EXPECT_EQ(files.contents(dir.path()), std::nullopt);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(files.contents(dir / "fifo"), std::nullopt);  // and does not block
  fs::create_symlink("loop", dir / "loop");
  EXPECT_EQ(files.contents(dir / "loop"), std::nullopt);
  EXPECT_FALSE(files.fileExists(dir / "loop"));
}

TEST_F(PosixFileManager, ListsFolders) {
  dir.writeFile("one", "");
  dir.makeDirectories("two");
  dir.writeFile(std::string("bad\xFFname"), "");
  auto names = files.contentsOfDirectory(dir.path());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"bad\xFFname", "one", "two"}));
  const auto missing = files.contentsOfDirectory(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(files.contentsOfDirectory(dir / "one"));
}

// A bounded listing reads no further than its limit, whatever the folder holds.
TEST_F(PosixFileManager, ListsBelowARootUpToALimit) {
  const fs::path root = dir.makeDirectories("sandbox");
  const fs::path data = dir.makeDirectories("sandbox/data");
  for (int i = 0; i < 50; ++i) dir.writeFile("sandbox/data/f" + std::to_string(i), "");
  auto all = files.contentsOfDirectory(data);
  ASSERT_TRUE(all);
  for (const std::size_t limit :
       {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{50}, std::size_t{1000}}) {
    SCOPED_TRACE(limit);
    const auto listed = files.listBelow(root, data / "", limit);
    ASSERT_TRUE(listed) << listed.error().message;
    // The first entries in the system's order, "." and ".." not among them.
    const std::vector<std::string> first(
        all->begin(), all->begin() + static_cast<std::ptrdiff_t>(std::min(limit, all->size())));
    EXPECT_EQ(*listed, first);
  }
  const auto missing = files.listBelow(root, root / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(files.listBelow(root, data / "f1", 10).error().code, ENOTDIR);
  EXPECT_EQ(files.listBelow(root, root, 10).error().code, EINVAL);  // not below the root
}

TEST_F(PosixFileManager, ApplicationSupportAndContainerFollowTheEnvironment) {
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/custom/config");
    EXPECT_EQ(files.applicationSupportDirectory(), "/custom/config");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", "relative/config");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(files.applicationSupportDirectory(), "/home/someone/.config");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_TRUE(files.applicationSupportDirectory().is_absolute());
  }

  ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
  EXPECT_EQ(files.containerURL("group.one"), std::nullopt);
  dir.makeDirectories("group-containers/group.one");
  dir.writeFile("group-containers/group.file", "");
  EXPECT_EQ(files.containerURL("group.one"), dir / "group-containers/group.one");
  for (const std::string_view bad :
       {"group.file", "", ".", "..", "../group-containers/group.one", "a/b"}) {
    EXPECT_EQ(files.containerURL(bad), std::nullopt) << bad;
  }
  ScopedEnv relative("XDG_DATA_HOME", "relative");
  ScopedEnv home("HOME", (dir / "home").c_str());
  dir.makeDirectories("home/.local/share/group-containers/g");
  EXPECT_EQ(files.containerURL("g"), dir / "home/.local/share/group-containers/g");
}

// Below a trusted root, a link is never followed: every call fails naming it, and it stays.
TEST_F(PosixFileManager, BelowARootNoLinkIsFollowed) {
  const fs::path root = dir.makeDirectories("sandbox");
  const fs::path outside = dir.makeDirectories("outside");
  dir.writeFile("outside/file", "outside\n");
  struct Case {
    const char* link;  // relative to the root, pointing at `outside` (or its file)
    const char* path;  // what the calls work on, relative to the root
  };
  const Case cases[] = {
      {"a", "a/b/file"},         // the first folder below the root
      {"a/b", "a/b/file"},       // a deeper folder
      {"a/b/file", "a/b/file"},  // the file itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::remove_all(root / "a");
    fs::create_directories((root / c.link).parent_path());
    const bool fileLink = std::string_view(c.link).ends_with("file");
    fs::create_symlink(fileLink ? outside / "file" : outside, root / c.link);
    const fs::path path = root / c.path;
    const auto expectRefused = [&](const FileError& error) {
      EXPECT_EQ(error.code, ELOOP);
      EXPECT_EQ(error.path, root / c.link);
      EXPECT_NE(error.message.find((root / c.link).string()), std::string::npos) << error.message;
    };
    if (!fileLink) {
      const auto created = files.createDirectoryBelow(root, path.parent_path() / "new");
      ASSERT_FALSE(created.has_value());
      expectRefused(created.error());
      const auto listed = files.listBelow(root, path.parent_path(), 10);
      ASSERT_FALSE(listed.has_value());
      expectRefused(listed.error());
    }
    const auto written = files.writeAtomicallyBelow(root, path, "new\n");
    ASSERT_FALSE(written.has_value());
    expectRefused(written.error());
    EXPECT_EQ(files.contentsBelow(root, path), std::nullopt);
    const auto removed = files.removeBelow(root, path, FileManager::Entry::regularFile);
    ASSERT_FALSE(removed.has_value());
    expectRefused(removed.error());

    EXPECT_TRUE(fs::is_symlink(root / c.link));
    EXPECT_EQ(readFile(outside / "file"), "outside\n");
    EXPECT_EQ(entries(outside), 1u);
  }
}

// A temporary file that a killed write left behind goes once it has stood for the grace period;
// a young one (a write going on in another process), anything not named as ours and anything
// that is not a regular file stays. In a sandbox's folder a link on the way stops the walk.
TEST_F(PosixFileManager, ClearsOnlyItsOwnOldTemporaryFiles) {
  const fs::path root = dir.makeDirectories("sandbox");
  const fs::path outside = dir.makeDirectories("outside");
  const fs::path folder = dir.makeDirectories("sandbox/velto");
  const fs::path file = folder / "VeltoBridge";
  const auto age = [](const fs::path& path, int seconds) {
    const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  struct Case {
    const char* name;
    const char* kind;  // "file", "folder" or "link" (to a file outside)
    int ageSeconds;
    bool cleared;
  };
  const Case cases[] = {
      {".VeltoBridge.a1b2c3d4e5.tmp", "file", 3600, true},
      {".VeltoBridge.zzzzzzzzzz.tmp", "file", 61, true},
      {".VeltoBridge.0123456789.tmp", "file", 5, false},       // a write in progress
      {".VeltoBridge.a1b2c3d4e6.tmp", "link", 3600, false},    // never ours
      {".VeltoBridge.a1b2c3d4e7.tmp", "folder", 3600, false},  // never ours
      {".VeltoBridge.A1B2C3D4E5.tmp", "file", 3600, false},    // not our alphabet
      {".VeltoBridge.a1b2c3d4e.tmp", "file", 3600, false},     // nine characters
      {"VeltoBridge.a1b2c3d4e5.tmp", "file", 3600, false},     // no leading dot
      {".VeltoBridge.a1b2c3d4e5.tmp~", "file", 3600, false},
      {".ai.omrik.velto.json.a1b2c3d4e5.tmp", "file", 3600, false},  // another file's
      {"VeltoBridge", "file", 3600, false},
  };
  const auto make = [&] {
    fs::remove_all(folder);
    fs::create_directories(folder);
    dir.writeFile("outside/target", "outside\n");
    for (const auto& c : cases) {
      const fs::path path = folder / c.name;
      if (std::string_view(c.kind) == "file")
        dir.writeFile(path.lexically_relative(dir.path()), "x");
      if (std::string_view(c.kind) == "folder") fs::create_directory(path);
      if (std::string_view(c.kind) == "link") fs::create_symlink(outside / "target", path);
      age(path, c.ageSeconds);
    }
  };
  std::vector<FileManager::Leftover> expected;
  for (const auto& c : cases) {
    if (c.cleared) expected.push_back({folder / c.name, 1});
  }
  const auto sorted = [](std::vector<FileManager::Leftover> list) {
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    return list;
  };
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });

  // The same answer by path and below the root; listing changes nothing, removing takes exactly
  // those listed.
  for (const bool below : {false, true}) {
    SCOPED_TRACE(below ? "below the root" : "by path");
    make();
    const auto listed = below ? files.leftoversBelow(root, file) : files.leftovers(file);
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    EXPECT_EQ(sorted(*listed), expected);
    const auto removed =
        below ? files.removeLeftoversBelow(root, file) : files.removeLeftovers(file);
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    EXPECT_EQ(sorted(*removed), expected);
    for (const auto& c : cases) {
      struct stat info {};
      EXPECT_EQ(::lstat((folder / c.name).c_str(), &info) == 0, !c.cleared) << c.name;
    }
    EXPECT_EQ(readFile(outside / "target"), "outside\n");
  }

  // A missing folder holds nothing; a link in place of the folder below a root is refused and
  // stays, and what it leads to is untouched.
  fs::remove_all(folder);
  EXPECT_EQ(files.removeLeftoversBelow(root, file), std::vector<FileManager::Leftover>{});
  EXPECT_EQ(files.removeLeftovers(file), std::vector<FileManager::Leftover>{});
  dir.writeFile("outside/.VeltoBridge.a1b2c3d4e5.tmp", "outside\n");
  age(outside / ".VeltoBridge.a1b2c3d4e5.tmp", 3600);
  fs::create_directory_symlink(outside, folder);
  const auto refused = files.removeLeftoversBelow(root, file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ELOOP);
  EXPECT_TRUE(fs::exists(outside / ".VeltoBridge.a1b2c3d4e5.tmp"));
  EXPECT_TRUE(fs::is_symlink(folder));
}

TEST_F(PosixFileManager, BelowARootTheCallsWorkAndStayBelowIt) {
  constexpr auto File = FileManager::Entry::regularFile;
  constexpr auto Folder = FileManager::Entry::emptyFolder;
  // The root itself may be reached through a link: it is trusted.
  const fs::path real = dir.makeDirectories("real-root");
  fs::create_directory_symlink(real, dir / "root");
  const fs::path root = dir / "root";
  ASSERT_TRUE(files.createDirectoryBelow(root, root / "a/b", 0700).has_value());
  ASSERT_TRUE(files.createDirectoryBelow(root, root / "a/b").has_value());  // exists: fine
  ASSERT_TRUE(files.writeAtomicallyBelow(root, root / "a/b/tool", "#!/bin/sh\n", 0755));
  bool executable = false;
  EXPECT_EQ(files.contentsBelow(root, root / "a/b/tool", 1024, &executable), "#!/bin/sh\n");
  EXPECT_TRUE(executable);
  EXPECT_EQ(files.contentsBelow(root, root / "a/b/tool", 3), std::nullopt);  // over the limit
  EXPECT_EQ(entries(real / "a/b"), 1u);  // no temporary file left

  EXPECT_EQ(files.removeBelow(root, root / "a/b/tool", File), true);
  EXPECT_EQ(files.removeBelow(root, root / "a/b/tool", File), false);     // nothing there any more
  EXPECT_EQ(files.removeBelow(root, root / "x/y/tool", File), false);     // nor a folder on the way
  EXPECT_FALSE(files.removeBelow(root, root / "a", Folder).has_value());  // not empty
  EXPECT_EQ(files.removeBelow(root, root / "a/b", Folder), true);         // empty: removed

  // Paths that are not strictly below the root.
  for (const fs::path& path :
       {root, root / "..", root / "a/../../x", dir / "elsewhere/f", fs::path("relative/f")}) {
    SCOPED_TRACE(path.string());
    const auto written = files.writeAtomicallyBelow(root, path, "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, EINVAL);
  }
}

}  // namespace
}  // namespace browser_bridge
