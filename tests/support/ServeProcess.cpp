#include "support/ServeProcess.hpp"

#include <algorithm>
#include <filesystem>

#include "wire/Json.hpp"

namespace browser_bridge::testing {
namespace {

ProcessOptions serveOptions(std::vector<std::string> arguments,
                            std::map<std::string, std::optional<std::string>> environment) {
  ProcessOptions options;
  options.program = std::filesystem::path(BB_BINARY_DIR) / "bin" / "velto-host";
  options.arguments = {"serve", "--json"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = std::move(environment);
  return options;
}

}  // namespace

ServeProcess::ServeProcess(std::vector<std::string> arguments,
                           std::map<std::string, std::optional<std::string>> environment)
    : process_(serveOptions(std::move(arguments), std::move(environment))) {}

long ServeProcess::command(const std::string& line) {
  process_.writeStdin(line + "\n");
  return ++lines_;
}

std::optional<nlohmann::json> ServeProcess::waitFor(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout) {
  while (auto line = process_.readLine(timeout)) {
    auto value = json::parse(*line);
    if (!value || !value->is_object()) continue;
    seen_.push_back(*value);
    if (match(*value)) return value;
  }
  return std::nullopt;
}

bool ServeProcess::waitForLog(const std::string& message, std::chrono::milliseconds timeout) {
  return waitFor(
             [&](const nlohmann::json& value) {
               return value.contains("log") && value["log"].value("message", "") == message;
             },
             timeout)
      .has_value();
}

bool ServeProcess::logged(const std::string& message) const {
  return std::any_of(seen_.begin(), seen_.end(), [&message](const nlohmann::json& value) {
    return value.contains("log") && value["log"].value("message", "") == message;
  });
}

std::optional<nlohmann::json> ServeProcess::result(long number, std::chrono::milliseconds timeout) {
  auto reply =
      waitFor([number](const nlohmann::json& value) { return value.value("reply", -1L) == number; },
              timeout);
  if (!reply || !reply->contains("result")) return std::nullopt;
  return (*reply)["result"];
}

std::optional<ExitStatus> ServeProcess::finish(std::chrono::milliseconds timeout) {
  process_.closeStdin();
  return process_.wait(timeout);
}

}  // namespace browser_bridge::testing
