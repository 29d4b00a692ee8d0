#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_bridge/BrowserBridgeService.hpp"
#include "browser_bridge/ExtensionPresence.hpp"
#include "browser_bridge/Log.hpp"
#include "browser_bridge/NativeHostManifest.hpp"
#include "browser_bridge/TapArbiter.hpp"
#include "platform/ThreadSafety.hpp"

namespace velto_host {

// The records of the service as JSON objects, with the field names of the library's types;
// absent optional fields are null.
nlohmann::json toJson(const browser_bridge::BrowserKind& browser);
nlohmann::json toJson(const browser_bridge::Connection& connection);  // adds "extensionID"
nlohmann::json toJson(const browser_bridge::BrowserStatus& status);
nlohmann::json toJson(const browser_bridge::BrowserPresence& presence);
// "outcome" is "written", "unchanged", "removed", "absent" or "failed"; a failed row adds
// "message".
nlohmann::json toJson(const browser_bridge::NativeHostManifest::InstallResult& row);
// A row of the same form: "outcome" "skipped", "url" where the manifest would go, "message" why.
nlohmann::json toJson(const browser_bridge::NativeHostManifest::SkippedInstall& skipped);

// The same records as one line of text for people.
std::string toText(const browser_bridge::Connection& connection);
std::string toText(const browser_bridge::BrowserPresence& presence);
std::string toText(const browser_bridge::NativeHostManifest::InstallResult& row);
std::string toText(const browser_bridge::NativeHostManifest::SkippedInstall& skipped);
// The status list as an aligned table, one line per row after a heading ("no browsers" when
// empty), each line ending in "\n".
std::string statusTable(const std::vector<browser_bridge::BrowserStatus>& statuses);

// Writes whole lines to standard output, each flushed at once; safe from any thread.
//
// In JSON mode every line is one compact JSON object: log records as
// {"log":{"level":...,"message":...}}, answers as {"reply":N,"result":VALUE} and failed commands
// as {"reply":N,"error":TEXT}. In text mode the same for people.
class HostOutput {
 public:
  explicit HostOutput(bool json, std::FILE* stream = stdout) : json_(json), stream_(stream) {}

  bool isJson() const { return json_; }

  void log(const browser_bridge::LogRecord& record);
  // `text` is used in text mode (it may span several lines), `value` in JSON mode.
  void reply(long line, const nlohmann::json& value, std::string_view text);
  void error(long line, std::string_view message);
  // A line as it is (text mode) or a JSON object (JSON mode).
  void line(std::string_view text);
  void object(const nlohmann::json& value);

 private:
  void write(std::string_view text);

  bool json_;
  std::FILE* stream_;
  // Held for each write, so that the lines of several threads never mix.
  browser_bridge::platform::Mutex mutex_;
};

}  // namespace velto_host
