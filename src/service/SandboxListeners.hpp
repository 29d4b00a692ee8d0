#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "browser_bridge/Log.hpp"
#include "integration/SandboxSockets.hpp"
#include "service/BridgeSocketServer.hpp"

namespace browser_bridge {

// The listening sockets of the sandboxed installs (SandboxSockets) while the service listens,
// each added to the service's server as a listener of its sandbox, so that the server's one
// loop accepts on all of them and a connection there counts as that sandbox's. A socket that was
// removed or replaced is bound again at the next update; one that cannot be bound (or checked)
// now is tried again at a later one, until it holds. Every listener added, lost, bound again and
// removed is logged, within the sandbox's share of the log: a sandbox that removes its socket
// whenever it appears is told like one that churns connections. Used on the service's main thread
// only; the server and the log must outlive it.
class SandboxListeners {
 public:
  // Whether the log takes one more line about the sandbox of `kind` and `name` now (the service's
  // budget of that sandbox, which counts and summarises what it refuses).
  using MayLog = std::function<bool(SandboxKind kind, const std::string& name)>;

  // Places a socket for every sandboxed install found now.
  SandboxListeners(BridgeSocketServer& server, std::filesystem::path socketPath, const Logger& log,
                   MayLog mayLog);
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
  // Logs `message` about `entry`'s sandbox within its budget, as an error or not.
  void tell(const Entry& entry, const std::string& message, bool error = false);

  BridgeSocketServer& server_;
  const std::filesystem::path socketPath_;
  const Logger& log_;
  const MayLog mayLog_;
  std::vector<Entry> entries_;
};

}  // namespace browser_bridge
