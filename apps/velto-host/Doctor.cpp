// `velto-host doctor`: what stands between each browser and a working bridge, and how to mend it.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Commands.hpp"
#include "HostOutput.hpp"
#include "browser_bridge/BridgePaths.hpp"
#include "browser_bridge/Doctor.hpp"
#include "integration/HelperCopies.hpp"
#include "wire/UnixSocket.hpp"

namespace velto_host {

namespace bb = browser_bridge;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// What doctor cannot see from here, said once after the rows.
const std::vector<std::string> notes = {
    "A browser reads its host manifests when the extension connects: after installing, restart "
    "the browser (or reload the extension).",
    "Whether the extension is installed in each profile is not checked here: see "
    "`velto-host presence`.",
    "A sandboxed browser reaches the application through a link of its socket in the sandbox's "
    "runtime folder, made while the application listens; the socket must lie in the runtime "
    "folder ($XDG_RUNTIME_DIR) for that.",
    "Snap support is experimental: it has not been confirmed end to end.",
};

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// What doctor did with each sandbox's copy of the helper before looking, by the copy's path.
using Refreshes = std::map<fs::path, bb::HelperCopies::Refreshed>;

const bb::HelperCopies::Refreshed* refreshOf(const Refreshes& refreshes, const bb::DoctorRow& row) {
  if (!row.install.sandboxed()) return nullptr;
  const auto found = refreshes.find(row.helperPath);
  return found == refreshes.end() ? nullptr : &found->second;
}

bool replaced(const Refreshes& refreshes, const bb::DoctorRow& row) {
  const auto* refresh = refreshOf(refreshes, row);
  return refresh && refresh->kind == bb::HelperCopies::Refreshed::Kind::replaced;
}

// Why a stale copy could not be replaced, or null.
json notReplaced(const Refreshes& refreshes, const bb::DoctorRow& row) {
  const auto* refresh = refreshOf(refreshes, row);
  if (!refresh || refresh->kind != bb::HelperCopies::Refreshed::Kind::failed) return nullptr;
  return refresh->message;
}

json rowJson(const bb::DoctorRow& row, const Refreshes& refreshes) {
  json leftoverPaths = json::array();
  for (const auto& path : row.leftovers) leftoverPaths.push_back(path.string());
  json value = {{"browser", row.browser.name},
                {"install", std::string(row.install.kindName())},
                {"sandbox", row.install.sandboxed() ? json(row.install.sandbox) : json(nullptr)},
                {"folder", row.install.dataFolder.string()},
                {"manifest", std::string(bb::DoctorRow::name(row.manifest))},
                {"manifestPath", row.manifestPath.string()},
                {"helper", std::string(bb::DoctorRow::name(row.helper))},
                {"helperPath", row.helperPath.string()},
                {"helperCurrent", row.helperCurrent ? json(*row.helperCurrent) : json(nullptr)},
                {"helperReplaced",
                 refreshOf(refreshes, row) ? json(replaced(refreshes, row)) : json(nullptr)},
                {"helperNotReplaced", notReplaced(refreshes, row)},
                {"socket", row.socketReachable ? json(*row.socketReachable ? "ok" : "missing")
                                               : json(nullptr)},
                {"leftovers", leftoverPaths},
                {"ready", row.ready()},
                {"fix", row.fix ? json(*row.fix) : json(nullptr)}};
  return value;
}

std::string rowsTable(const std::vector<bb::DoctorRow>& rows, const Refreshes& refreshes) {
  if (rows.empty()) return "no supported browser found on this desktop";
  std::vector<std::vector<std::string>> cells = {
      {"browser", "install", "manifest", "helper", "socket", "ready", "folder"}};
  for (const auto& row : rows) {
    std::string install(row.install.kindName());
    if (row.install.sandboxed()) install += " " + row.install.sandbox;
    std::string helper(bb::DoctorRow::name(row.helper));
    if (row.helperCurrent == false) helper += " (stale copy)";
    if (replaced(refreshes, row)) helper += " (stale copy replaced)";
    cells.push_back({row.browser.name, install, std::string(bb::DoctorRow::name(row.manifest)),
                     helper, row.socketReachable ? (*row.socketReachable ? "ok" : "missing") : "-",
                     row.ready() ? "yes" : "no", row.install.dataFolder.string()});
  }
  std::vector<std::size_t> widths(cells.front().size(), 0);
  for (const auto& line : cells) {
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  std::string text;
  for (std::size_t r = 0; r < cells.size(); ++r) {
    std::string line;
    for (std::size_t i = 0; i < cells[r].size(); ++i) {
      line += i + 1 < cells[r].size() ? padded(cells[r][i], widths[i] + 2) : cells[r][i];
    }
    text += line + "\n";
    if (r > 0 && rows[r - 1].fix) text += "    fix: " + *rows[r - 1].fix + "\n";
    const auto* refresh = r > 0 ? refreshOf(refreshes, rows[r - 1]) : nullptr;
    if (refresh && refresh->kind == bb::HelperCopies::Refreshed::Kind::failed) {
      text += "    not replaced: " + refresh->message + "\n";
    }
    if (r > 0) {
      for (const auto& path : rows[r - 1].leftovers)
        text += "    leftover: " + path.string() + "\n";
    }
  }
  text.pop_back();
  return text;
}

}  // namespace

fs::path installedHelper() {
  return bb::BridgePaths::installedHelper();
}

int runDoctor(const DoctorOptions& options) {
  HostOutput output(options.json);
  const fs::path socket =
      options.socketPath ? fs::path(*options.socketPath) : bb::BridgePaths::defaultSocketPath();
  const fs::path base =
      options.applicationSupport.value_or(bb::BrowserCatalog::applicationSupport());
  // A copy of the helper that differs from the installed one (after an upgrade of the package,
  // say) is replaced first, as install-manifests would; its row says so. One that cannot be keeps
  // its row's finding and fix.
  Refreshes refreshes;
  for (auto& refresh : bb::HelperCopies::refresh(options.helper, base, bb::BrowserCatalog::all(),
                                                 bb::FileManager::defaultManager())) {
    auto copy = refresh.copy;
    refreshes.emplace(std::move(copy), std::move(refresh));
  }
  const auto rows = bb::Doctor::check(options.helper, base, socket, options.extraExtensionIDs);
  const bool listening = bb::Doctor::isListening(socket);
  bool allReady = !rows.empty();
  for (const auto& row : rows) allReady = allReady && row.ready();

  if (options.json) {
    output.object({{"listening", listening}, {"socket", socket.string()}});
    for (const auto& row : rows) output.object(rowJson(row, refreshes));
    output.object({{"notes", notes}});
  } else {
    output.line(listening ? "the application is listening at " + socket.string()
                          : "the application is not listening at " + socket.string() +
                                " (start it: velto-host serve)");
    output.line(rowsTable(rows, refreshes));
    std::string text = "not known from here:";
    for (const auto& note : notes) text += "\n- " + note;
    output.line(text);
  }
  return allReady ? 0 : 1;
}

}  // namespace velto_host
