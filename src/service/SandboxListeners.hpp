#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "browser_bridge/BrowserBridgeService.hpp"
#include "browser_bridge/Log.hpp"
#include "integration/SandboxSockets.hpp"
#include "service/BridgeSocketServer.hpp"

namespace browser_bridge {

// The listening sockets of the sandboxed installs (SandboxSockets) while the service listens,
// each added to the service's server as a listener of its sandbox, so that the server's one
// loop accepts on all of them and a connection there counts as that sandbox's. A socket that was
// removed or replaced is bound again at the next update; one that cannot be bound (or checked)
// now is tried again at a later one, until it holds. Every listener added, lost, bound again and
// removed is logged. Used on the service's main thread only; the server and the log must outlive
// it.
class BrowserBridgeService::SandboxListeners {
 public:
  // Places a socket for every sandboxed install found now.
  SandboxListeners(BridgeSocketServer& server, std::filesystem::path socketPath, const Logger& log);
  // Removes every socket file while it is still ours, then its listener: a helper can no longer
  // connect by the time the listener goes. Connections already accepted stay.
  ~SandboxListeners();

  SandboxListeners(const SandboxListeners&) = delete;
  SandboxListeners& operator=(const SandboxListeners&) = delete;

  // Brings the sockets up to date after installs came or went, or a socket file changed: a
  // socket for a new install, none for one that went, and a new one where the file is no longer
  // ours. A socket whose place cannot be checked now (the process is out of descriptors or
  // memory) stays as it is.
  void update();

  // Whether every install has its socket, each checked in place at the last update; when not,
  // update() is to be called again soon (SandboxWatch::follow does).
  bool settled() const;

  // The folders whose entries decide whether the sockets are in place: each install's
  // <runtimeFolder>/velto.
  std::vector<std::filesystem::path> folders() const;

 private:
  struct Entry {
    SandboxSockets::Place place;
    std::optional<SandboxSockets::Listener> listener;  // nothing while the bind does not hold
    BridgeSocketServer::ListenerID id{};
    bool bound = false;      // a socket was bound here before: the next one is bound again
    bool failing = false;    // the last bind failed, and that was logged
    bool unchecked = false;  // the last update could not check the socket
  };

  void bind(Entry& entry);
  void drop(Entry& entry);

  BridgeSocketServer& server_;
  const std::filesystem::path socketPath_;
  const Logger& log_;
  std::vector<Entry> entries_;
};

}  // namespace browser_bridge
