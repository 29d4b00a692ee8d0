#include "HostOutput.hpp"

#include <algorithm>

#include "wire/Json.hpp"

namespace velto_host {

using nlohmann::json;
namespace bb = browser_bridge;

namespace {

json optionalText(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

std::string orDash(const std::optional<std::string>& text) {
  return text ? *text : "-";
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// "[<line>] ", the start of a text reply. Appended piece by piece: g++ 12 at -O3 takes
// `"[" + std::to_string(line)` for an overlapping copy (-Wrestrict).
std::string linePrefix(long line) {
  std::string prefix = "[";
  prefix += std::to_string(line);
  prefix += "] ";
  return prefix;
}

// Compact JSON, or a placeholder for a value our writer refuses (text that is not UTF-8).
std::string compact(const json& value) {
  if (auto text = bb::json::writeCompact(value)) return *text;
  return R"({"error":"unprintable value"})";
}

}  // namespace

json toJson(const bb::BrowserKind& browser) {
  return {{"name", browser.name}, {"bundleIDs", browser.bundleIDs}, {"folder", browser.folder}};
}

json toJson(const bb::Connection& connection) {
  return {{"id", connection.id},
          {"browserBundleID", optionalText(connection.browserBundleID)},
          {"origin", optionalText(connection.origin)},
          {"extensionVersion", optionalText(connection.extensionVersion)},
          {"key", optionalText(connection.key)},
          {"greeted", connection.greeted},
          {"extensionID", optionalText(connection.extensionID())}};
}

json toJson(const bb::BrowserStatus& status) {
  return {{"browser", toJson(status.browser)},
          {"connected", status.connected},
          {"installed", status.installed},
          {"extensionID", optionalText(status.extensionID)}};
}

json toJson(const bb::BrowserPresence& presence) {
  return {{"browser", toJson(presence.browser)}, {"extensionIDs", presence.extensionIDs}};
}

json toJson(const bb::NativeHostManifest::InstallResult& row) {
  json value = {{"browser", toJson(row.browser)},
                {"url", row.url.string()},
                {"outcome", std::string(row.outcome.name())}};
  if (row.outcome.kind == bb::NativeHostManifest::Outcome::Kind::failed) {
    value["message"] = row.outcome.message;
  }
  return value;
}

json toJson(const bb::NativeHostManifest::SkippedInstall& skipped) {
  return {{"browser", toJson(skipped.browser)},
          {"url", (skipped.install.dataFolder / bb::NativeHostManifest::hostsFolder /
                   bb::NativeHostManifest::fileName)
                      .string()},
          {"outcome", "skipped"},
          {"message", skipped.reason}};
}

std::string toText(const bb::Connection& connection) {
  return "connection " + std::to_string(connection.id) +
         (connection.greeted ? " greeted" : " not greeted") +
         " browser=" + orDash(connection.browserBundleID) + " origin=" + orDash(connection.origin) +
         " ext=" + orDash(connection.extensionVersion) + " key=" + orDash(connection.key);
}

std::string toText(const bb::BrowserPresence& presence) {
  std::string ids;
  for (const auto& id : presence.extensionIDs) ids += (ids.empty() ? "" : ", ") + id;
  return presence.browser.name + ": " + ids;
}

std::string toText(const bb::NativeHostManifest::InstallResult& row) {
  std::string text =
      padded(row.browser.name, 20) + padded(std::string(row.outcome.name()), 10) + row.url.string();
  if (row.outcome.kind == bb::NativeHostManifest::Outcome::Kind::failed) {
    text += " (" + row.outcome.message + ")";
  }
  return text;
}

std::string toText(const bb::NativeHostManifest::SkippedInstall& skipped) {
  return padded(skipped.browser.name, 20) + padded("skipped", 10) + skipped.reason;
}

std::string statusTable(const std::vector<bb::BrowserStatus>& statuses) {
  if (statuses.empty()) return "no browsers\n";
  std::size_t nameWidth = 8;
  for (const auto& status : statuses) nameWidth = std::max(nameWidth, status.browser.name.size());
  nameWidth += 2;
  std::string table = padded("browser", nameWidth) + "connected  installed  extension\n";
  for (const auto& status : statuses) {
    table += padded(status.browser.name, nameWidth) + padded(status.connected ? "yes" : "no", 11) +
             padded(status.installed ? "yes" : "no", 11) + orDash(status.extensionID) + "\n";
  }
  return table;
}

void HostOutput::log(const bb::LogRecord& record) {
  if (json_) {
    write(compact(nlohmann::json{
        {"log",
         {{"level", std::string(bb::logLevelName(record.level))}, {"message", record.message}}}}));
  } else {
    write((record.level == bb::LogLevel::error ? "log (error): " : "log: ") + record.message);
  }
}

void HostOutput::reply(long line, const nlohmann::json& value, std::string_view text) {
  if (json_) {
    write(compact(nlohmann::json{{"reply", line}, {"result", value}}));
  } else {
    std::string out = linePrefix(line);
    out += text;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    write(out);
  }
}

void HostOutput::error(long line, std::string_view message) {
  if (json_) {
    write(compact(nlohmann::json{{"reply", line}, {"error", std::string(message)}}));
  } else {
    write(linePrefix(line) + "error: " + std::string(message));
  }
}

void HostOutput::line(std::string_view text) {
  if (json_) {
    write(compact(nlohmann::json{{"text", std::string(text)}}));
  } else {
    write(text);
  }
}

void HostOutput::object(const nlohmann::json& value) {
  write(compact(value));
}

void HostOutput::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stream_);
  std::fputc('\n', stream_);
  std::fflush(stream_);
}

}  // namespace velto_host
