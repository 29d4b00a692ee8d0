#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace browser_bridge::testing {

// A Flatpak application for tests, made offline from this machine's files: a runtime built from
// installed Debian packages (tests/flatpak/runtime-from-packages.sh: the packages named and those
// owning the libraries they load) and one application on it.
struct FlatpakRecipe {
  // The cache folder's name under <build folder>/flatpak/.
  std::string name;
  std::string runtimeID;
  // Debian package names, and absolute paths of programs whose libraries' packages it needs.
  std::vector<std::string> packages;
  std::string appID;
  // The application's files under files/ (/app in the sandbox): path -> content. Files under
  // bin/ are executable.
  std::map<std::string, std::string> files;
  // Folders copied under files/: path there -> the folder on this machine.
  std::map<std::string, std::filesystem::path> folders;
  // The application's command: the name of a file under files/bin.
  std::string command;
};

// A local repository holding a recipe's runtime (branch 1) and application (branch stable).
struct FlatpakRepository {
  std::filesystem::path path;
  bool built = false;                      // false: the cached one was taken
  std::chrono::milliseconds buildTime{0};  // when built
  std::string summary;                     // what the runtime builder said of the runtime
};

// Gives the repository of `recipe` at <build folder>/flatpak/<name>/repo, building it first
// unless the one there was made from the same recipe, runtime builder and versions of every
// package it took. The repository is an uncompressed (bare-user-only) OSTree repository, so that
// exporting is quick and installing hard-links its files. Building runs flatpak with a scratch
// HOME: it touches neither the user's home nor any installation. Several test processes may ask
// at once: a lock file lets one build while the others wait. An error text when a step fails.
std::expected<FlatpakRepository, std::string> flatpakRepository(const FlatpakRecipe& recipe);

// Why Flatpak sandboxes cannot run here (flatpak, ostree or bwrap missing, or bwrap unable to
// make namespaces), or nothing.
std::optional<std::string> flatpakUnavailable();

// Whether the tests run in CI (CI set and not empty), where a missing prerequisite fails a test
// instead of skipping it.
bool runningInCI();

// A user of Flatpak in a temporary home: HOME, XDG_DATA_HOME (so `flatpak --user` installs into
// it) and a private XDG_RUNTIME_DIR (0700), all under a short folder in /tmp, removed with
// everything inside when the object dies. Installing as a user other than root starts a private
// message bus (flatpak asks the system bus about parental controls) and ends it, by its process
// id, once the install is done. Not copyable; use from one thread.
class FlatpakUser {
 public:
  FlatpakUser();
  FlatpakUser(const FlatpakUser&) = delete;
  FlatpakUser& operator=(const FlatpakUser&) = delete;

  // Adds `repository` as a remote without signatures and installs `appID` with its runtime from
  // it; an error text (flatpak's output) when that fails.
  std::expected<void, std::string> install(const std::filesystem::path& repository,
                                           const std::string& appID);

  const std::filesystem::path& home() const { return home_.path(); }
  // The host's runtime folder of this user.
  std::filesystem::path runtimeDirectory() const { return home_ / "run"; }
  // ~/.var/app/<appID>: the application's own folder, seen at the same path in its sandbox.
  std::filesystem::path appFolder(const std::string& appID) const;

  // The desktop's variables of this user, with the bridge's own and D-Bus's removed, for
  // flatpak and for the programs that run beside it (velto-host).
  std::map<std::string, std::optional<std::string>> environment() const;
  // /usr/bin/flatpak with `arguments`, in this user's environment.
  ProcessOptions flatpak(std::vector<std::string> arguments) const;

 private:
  TempDir home_;
};

// Installs the app `appID` of `recipe` (built first when needed, see flatpakRepository; a build
// is reported on standard output with its time) for `user`, and runs a shell in it once to make
// the browser's profile folder $XDG_CONFIG_HOME/chromium, as the browser's first run would: the
// installer writes only where that folder exists. An error text when a step fails.
std::expected<void, std::string> installAndStartOnce(FlatpakUser& user, const FlatpakRecipe& recipe,
                                                     const std::string& appID);

}  // namespace browser_bridge::testing
