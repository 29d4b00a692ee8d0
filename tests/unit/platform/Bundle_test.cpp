// Reading an application bundle's identifier, and telling the application a program belongs to.

#include "platform/Bundle.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/TempDir.hpp"

namespace browser_bridge {
namespace {

using std::nullopt;
using testing::TempDir;

// A binary property list {"CFBundleIdentifier": "com.example.bin"}.
const std::string kBinaryPlist(
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xd1\x01\x02\x5f\x10\x12\x43\x46\x42\x75\x6e\x64\x6c\x65\x49"
    "\x64\x65\x6e\x74\x69\x66\x69\x65\x72\x5f\x10\x0f\x63\x6f\x6d\x2e\x65\x78\x61\x6d\x70\x6c\x65"
    "\x2e\x62\x69\x6e\x08\x0b\x20\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x32",
    85);

// The body goes between the dict tags exactly as given, with no escaping, so callers pass whole
// key and value elements.
std::string xmlPlist(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
)" + body +
         "\n</dict>\n</plist>\n";
}

// CFBundleName comes first with a string of its own, so a reader that took the first string
// instead of looking up the key would answer "X" and fail.
std::string xmlIdentifier(const std::string& id) {
  return xmlPlist(
      "  <key>CFBundleName</key><string>X</string>\n"
      "  <key>CFBundleIdentifier</key><string>" +
      id + "</string>");
}

class BundleTest : public ::testing::Test {
 protected:
  // An absent plist leaves the bundle without an Info.plist, while an empty string writes an empty
  // one; the tests use both. The program inside Contents/MacOS is never created, so lookups work
  // on the path alone.
  void bundle(const std::string& relative, const std::optional<std::string>& plist) {
    dir_.makeDirectories(relative + "/Contents/MacOS");
    if (plist) dir_.writeFile(relative + "/Contents/Info.plist", *plist);
  }
  std::filesystem::path path(const std::string& relative) const { return dir_ / relative; }

  // GoogleTest builds a new fixture for each test, so X.app in one test never meets X.app in
  // another.
  TempDir dir_;
};

TEST_F(BundleTest, IdentifierFromXmlOrBinaryPlist) {
  bundle("Xml.app", xmlIdentifier("com.example.xml"));
  bundle("Bin.app", kBinaryPlist);
  bundle("NoKey.app", xmlPlist("  <key>CFBundleName</key><string>X</string>"));
  bundle("NotString.app", xmlPlist("  <key>CFBundleIdentifier</key><integer>7</integer>"));
  // Well-formed XML whose root is an array, so there is no dictionary to look the key up in.
  bundle("ArrayRoot.app", "<plist version=\"1.0\"><array><string>a</string></array></plist>");
  bundle("Garbage.app", "not a property list");
  bundle("Empty.app", "");
  bundle("NoPlist.app", nullopt);

  // Missing.app is never created: an absent bundle gives the same nullopt as an unreadable plist.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Xml.app", "com.example.xml"}, {"Bin.app", "com.example.bin"}, {"NoKey.app", nullopt},
      {"NotString.app", nullopt},     {"ArrayRoot.app", nullopt},     {"Garbage.app", nullopt},
      {"Empty.app", nullopt},         {"NoPlist.app", nullopt},       {"Missing.app", nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(bundleIdentifier(path(name)), expected) << name;
  }
}

TEST_F(BundleTest, OutermostApplicationDecides) {
  const std::string nested = "Apps/X.app/Contents/Frameworks/Y.framework/Helpers/Z.app";
  bundle("Apps/X.app", xmlIdentifier("com.example.x"));
  bundle(nested, xmlIdentifier("com.example.z"));
  // The outer bundle has no identifier but the one inside it does. The expected nullopt shows that
  // the search stops at the outermost application and does not fall back to Inner.app.
  bundle("Apps/NoId.app", nullopt);
  bundle("Apps/NoId.app/Contents/Helpers/Inner.app", xmlIdentifier("com.example.inner"));
  bundle("Apps/Bin.app", kBinaryPlist);
  // The plist here is valid, so only the spelling of the extension can make the lookup answer
  // nullopt.
  bundle("Apps/lower.APP", xmlIdentifier("com.example.upper"));

  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Apps/X.app/Contents/MacOS/X", "com.example.x"},
      {nested + "/Contents/MacOS/Z", "com.example.x"},
      {"Apps/NoId.app/Contents/Helpers/Inner.app/Contents/MacOS/Inner", nullopt},
      {"Apps/Bin.app/Contents/MacOS/Bin", "com.example.bin"},
      {"Apps/lower.APP/Contents/MacOS/lower", nullopt},  // ".app" is case-sensitive
      {"Apps/plain/bin/tool", nullopt},
      {"Apps/Missing.app/Contents/MacOS/M", nullopt},
  };
  for (const auto& [relative, expected] : cases) {
    EXPECT_EQ(outermostAppBundleID(path(relative)), expected) << relative;
  }
  EXPECT_EQ(outermostAppBundleID("/"), nullopt);
  EXPECT_EQ(outermostAppBundleID(""), nullopt);
}

TEST_F(BundleTest, RelativePathIsTakenFromTheCurrentFolder) {
  bundle("X.app", xmlIdentifier("com.example.x"));
  // The current folder belongs to the whole process, so it is saved here and put back before the
  // result is checked.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(path("."));
  // The lookup has to run while the temporary folder is current, since the relative path leads to
  // the bundle's Info.plist only from there.
  const auto identifier = outermostAppBundleID("X.app/Contents/MacOS/X");
  std::filesystem::current_path(previous);
  EXPECT_EQ(identifier, "com.example.x");
}

}  // namespace
}  // namespace browser_bridge
