#include "HostOutput.hpp"

#include <algorithm>
#include <cstdio>

#include "service/LogField.hpp"
#include "wire/Json.hpp"

namespace velto_host {

using nlohmann::json;
namespace bb = browser_bridge;

namespace {

json optionalText(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// A text from a peer (or from what a peer may have written) as the log writes it: escaped,
// quoted when need be, cut; "-" when there is none.
std::string peerText(const std::optional<std::string>& text) {
  return text ? bb::logField(*text) : "-";
}

// `text` with every control or format character (bb::isControlOrFormat) and every byte that is
// not well-formed UTF-8 written as "\u{NNNN}" or "\xNN", all else as it is: a line of text that
// should hold none (the service escapes what came from a peer) can still not drive the terminal.
std::string terminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t point = 0;
    const std::size_t length = bb::utf8SequenceAt(text.substr(at), point);
    char escaped[16];
    if (length == 0) {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[at]));
      out += escaped;
      ++at;
      continue;
    }
    if (bb::isControlOrFormat(point)) {
      std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(point));
      out += escaped;
    } else {
      out += text.substr(at, length);
    }
    at += length;
  }
  return out;
}

// Compact JSON (valid UTF-8, its control characters escaped already) with the characters that
// JSON lets through raw but a terminal may act on or not show (DEL, the C1 controls, the format
// characters, U+2028 and U+2029) escaped as well, "\uXXXX" (a surrogate pair above U+FFFF): the
// text reads back as the same value. They can only be within strings.
std::string terminalJson(std::string text) {
  const auto raw = [](char c) { return static_cast<unsigned char>(c) >= 0x7F; };
  if (std::none_of(text.begin(), text.end(), raw)) return text;
  std::string out;
  out.reserve(text.size());
  const auto unit = [&out](unsigned value) {
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", value & 0xFFFFu);
    out += escaped;
  };
  for (std::size_t at = 0; at < text.size();) {
    char32_t point = 0;
    const std::size_t length = bb::utf8SequenceAt(std::string_view(text).substr(at), point);
    if (length == 0) {  // never in what the writer made
      out += text[at++];
      continue;
    }
    if (bb::isControlOrFormat(point)) {
      if (point > 0xFFFF) {
        unit(0xD800 + ((point - 0x10000) >> 10));
        unit(0xDC00 + ((point - 0x10000) & 0x3FF));
      } else {
        unit(point);
      }
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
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
  if (auto text = bb::json::writeCompact(value)) return terminalJson(std::move(*text));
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
         " browser=" + peerText(connection.browserBundleID) +
         " origin=" + peerText(connection.origin) +
         " ext=" + peerText(connection.extensionVersion) + " key=" + peerText(connection.key);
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
             padded(status.installed ? "yes" : "no", 11) + peerText(status.extensionID) + "\n";
  }
  return table;
}

void HostOutput::log(const bb::LogRecord& record) {
  if (json_) {
    write(compact(nlohmann::json{
        {"log",
         {{"level", std::string(bb::logLevelName(record.level))}, {"message", record.message}}}}));
  } else {
    write((record.level == bb::LogLevel::error ? "log (error): " : "log: ") +
          terminalText(record.message));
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
  browser_bridge::platform::MutexLock lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stream_);
  std::fputc('\n', stream_);
  std::fflush(stream_);
}

}  // namespace velto_host
