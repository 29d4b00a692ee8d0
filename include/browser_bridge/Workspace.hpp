#pragma once

#include "browser_bridge/Url.hpp"

namespace browser_bridge {

// The desktop's "open this URL" service: hands a URL to the application registered for its
// scheme. A seam, so that tests can record the calls instead.
class Workspace {
 public:
  virtual ~Workspace() = default;

  // The process-wide default: starts `xdg-open <url>` with posix_spawn (looked up in PATH, no
  // shell, standard streams on /dev/null so nothing reaches the caller's output) and does not
  // wait for it; a background thread reaps it. Lives for the whole process.
  static Workspace& shared();

  // Asks for `url` to be opened. True when the request was handed on (for the default: the
  // opener started), which says nothing about whether an application took it. Safe to call from
  // any thread.
  virtual bool open(const Url& url) = 0;
};

}  // namespace browser_bridge
