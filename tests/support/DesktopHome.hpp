#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "support/Environment.hpp"
#include "support/Layout.hpp"
#include "support/TempDir.hpp"

namespace browser_bridge::testing {

// A fresh home for tests of the Linux desktop: HOME points at a new temporary folder with a
// private runtime folder "run" (mode 0700, XDG_RUNTIME_DIR), XDG_CONFIG_HOME, XDG_DATA_HOME,
// FLATPAK_ID and SNAP_NAME are unset, the linux layout is in force, and an executable helper
// program waits at opt/VeltoBridge. Everything is put back when it goes.
class DesktopHome {
 protected:
  DesktopHome()
      : runtime_(home_.makeDirectories("run")),
        homeVariable_("HOME", home_.path().string()),
        configVariable_("XDG_CONFIG_HOME", nullptr),
        dataVariable_("XDG_DATA_HOME", nullptr),
        runtimeVariable_("XDG_RUNTIME_DIR", runtime_.string()),
        flatpakVariable_("FLATPAK_ID", nullptr),
        snapVariable_("SNAP_NAME", nullptr) {
    ::chmod(runtime_.c_str(), 0700);
    helper_ = home_.writeFile("opt/VeltoBridge", "#!/bin/sh\n# helper, version 1\n");
    ::chmod(helper_.c_str(), 0755);
  }

  TempDir home_;
  std::filesystem::path runtime_;
  std::filesystem::path helper_;
  ScopedLayout layout_{PlatformLayout::linuxDesktop};
  ScopedVariable homeVariable_, configVariable_, dataVariable_, runtimeVariable_, flatpakVariable_,
      snapVariable_;
};

}  // namespace browser_bridge::testing
