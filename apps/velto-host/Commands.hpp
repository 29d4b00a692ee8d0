#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto_host {

// The program's version (the project's, from the build), also the default application version
// sent to every helper.
inline constexpr const char* hostVersion = VELTO_HOST_VERSION;

struct ServeOptions {
  std::optional<std::string> socketPath;  // else the bridge's default path
  std::string appVersion = hostVersion;
  bool json = false;
};

// `velto-host serve`: runs the service on this (the main) thread until standard input ends, a
// "quit" line arrives or SIGINT/SIGTERM; reads commands from standard input on a thread of its
// own. Gives the exit status.
int runServe(const ServeOptions& options);

// The commands a serve session takes, one help line each ("  name <arguments>   summary"), from
// the table its dispatcher runs; and their names alone, for the tests that hold the two together.
std::string serveCommandsHelp();
std::vector<std::string> serveCommandNames();

// `velto-host install-manifests`: 0 when no row failed, 1 otherwise; browsers installed but
// never started are named with the reason they were skipped. `extraExtensionIDs` are valid
// extension identifiers allowed after the published three.
int runInstallManifests(const std::filesystem::path& helper,
                        const std::optional<std::filesystem::path>& applicationSupport,
                        const std::vector<std::string>& extraExtensionIDs, bool json);

// `velto-host uninstall-manifests`: removes what install-manifests wrote; 0 when no row failed,
// 1 otherwise.
int runUninstallManifests(const std::optional<std::filesystem::path>& applicationSupport,
                          bool json);

// `velto-host presence`: prints one line per browser with findings; 0. `extraExtensionIDs` are
// valid extension identifiers looked for after the published three.
int runPresence(const std::optional<std::filesystem::path>& applicationSupport,
                const std::vector<std::string>& extraExtensionIDs, bool json);

struct DoctorOptions {
  std::filesystem::path helper;  // the installed helper the manifests should name
  std::optional<std::filesystem::path> applicationSupport;
  std::optional<std::string> socketPath;  // else the bridge's default path
  std::vector<std::string> extraExtensionIDs;
  bool json = false;
};

// `velto-host doctor`: one row per browser install with what is missing and how to mend it, and
// whether the application listens. Changes nothing but the helper's copies in sandboxed
// browsers' folders that differ from the installed helper, which it replaces first (as
// install-manifests would) and shows as replaced. 0 when every row is ready, else 1.
int runDoctor(const DoctorOptions& options);

// The helper program: next to this one in a build, else where the install rules put it
// (<prefix>/libexec/browser-bridge/VeltoBridge, found from <prefix>/bin); the first place when
// neither is there, for messages.
std::filesystem::path installedHelper();

// `velto-host demo`: the end-to-end showcase with a real headless Chromium; 0 on success.
int runDemo();

// Splits a command line into words: blanks separate, double quotes group ("a b"), and inside
// quotes \" and \\ stand for " and \. Nothing when a quote is left open.
std::optional<std::vector<std::string>> splitWords(std::string_view line);

}  // namespace velto_host
