#pragma once

#include <filesystem>
#include <vector>

#include "browser_bridge/BrowserBridgeService.hpp"
#include "integration/SandboxSockets.hpp"
#include "service/BridgeSocketServer.hpp"

namespace browser_bridge {

// The listening sockets of the sandboxed installs (SandboxSockets) while the service listens,
// each added to the service's server as a listener of its sandbox, so that the server's one
// loop accepts on all of them and a connection there counts as that sandbox's. Used on the
// service's main thread only; the server must outlive it.
class BrowserBridgeService::SandboxListeners {
 public:
  // Places a socket for every sandboxed install found now.
  SandboxListeners(BridgeSocketServer& server, std::filesystem::path socketPath);
  // Removes every socket file while it is still ours, then its listener: a helper can no longer
  // connect by the time the listener goes. Connections already accepted stay.
  ~SandboxListeners();

  SandboxListeners(const SandboxListeners&) = delete;
  SandboxListeners& operator=(const SandboxListeners&) = delete;

  // Brings the sockets up to date after installs came or went: a socket for a new install, none
  // for one that went, and a new one where the file is no longer ours.
  void update();

 private:
  struct Entry {
    SandboxSockets::Listener listener;
    BridgeSocketServer::ListenerID id;
  };

  void add(const SandboxSockets::Place& place);
  void drop(const Entry& entry);

  BridgeSocketServer& server_;
  const std::filesystem::path socketPath_;
  std::vector<Entry> entries_;
};

}  // namespace browser_bridge
