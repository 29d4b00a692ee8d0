#pragma once

namespace browser_bridge {

// Where a process runs, or a browser install lives: outside any sandbox, in a Flatpak, in a Snap.
// `unknown` is a process's only, when it could not be looked at in full: such a process is not
// taken for the user's own. The one name for this fact from the platform layer up
// (ProcessSandbox::Kind, BrowserInstall::Kind and BridgeSocketServer::Peer::Sandbox name it).
enum class SandboxKind { none, flatpak, snap, unknown };

}  // namespace browser_bridge
