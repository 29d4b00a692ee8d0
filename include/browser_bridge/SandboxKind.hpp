#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace browser_bridge {

// Where a process runs, or a browser install lives: outside any sandbox, in a Flatpak, in a Snap.
// `unknown` is a process's only, when it could not be looked at in full: such a process is not
// taken for the user's own. The one name for this fact from the platform layer up
// (ProcessSandbox::Kind and BridgeSocketServer::Peer::Sandbox name it; an install has InstallKind).
enum class SandboxKind { none, flatpak, snap, unknown };

// Where a browser install lives. An install is found in a known place, so it always knows which:
// the kinds of SandboxKind without `unknown`, with the same values, so that a name or a peer's
// sandbox is read off the one table below.
enum class InstallKind {
  none = static_cast<int>(SandboxKind::none),
  flatpak = static_cast<int>(SandboxKind::flatpak),
  snap = static_cast<int>(SandboxKind::snap),
};

constexpr SandboxKind sandboxKindOf(InstallKind kind) {
  return static_cast<SandboxKind>(kind);
}

// Every kind with its name, as the log, the doctor, the installer and the log budgets of the
// service spell it: the one table of these names.
inline constexpr std::array<std::pair<SandboxKind, std::string_view>, 4> sandboxKindNames{{
    {SandboxKind::none, "native"},
    {SandboxKind::flatpak, "flatpak"},
    {SandboxKind::snap, "snap"},
    {SandboxKind::unknown, "unknown"},
}};

static_assert(
    [] {
      for (std::size_t i = 0; i < sandboxKindNames.size(); ++i) {
        if (static_cast<std::size_t>(sandboxKindNames[i].first) != i) return false;
      }
      return static_cast<std::size_t>(SandboxKind::unknown) + 1 == sandboxKindNames.size();
    }(),
    "sandboxKindNames lists every SandboxKind once, in the enum's order");

constexpr std::string_view sandboxKindName(SandboxKind kind) {
  for (const auto& [named, name] : sandboxKindNames) {
    if (named == kind) return name;
  }
  return "unknown";
}

// Whether `kind` is a sandbox with a folder of its own that the bridge reaches into (a Flatpak or
// a Snap): what an install's `sandboxed()` reads.
constexpr bool hasSandboxFolder(SandboxKind kind) {
  return kind == SandboxKind::flatpak || kind == SandboxKind::snap;
}

static_assert(!hasSandboxFolder(sandboxKindOf(InstallKind::none)) &&
                  hasSandboxFolder(sandboxKindOf(InstallKind::flatpak)) &&
                  hasSandboxFolder(sandboxKindOf(InstallKind::snap)),
              "every InstallKind but none is a sandbox with a folder of its own");

}  // namespace browser_bridge
