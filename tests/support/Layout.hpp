#pragma once

#include "browser_bridge/Platform.hpp"

namespace browser_bridge::testing {

// Puts `layout` in force for the lifetime of the object, then the one before it again. Tests of
// behaviour that follows the Mac's folders hold one for PlatformLayout::macos.
class ScopedLayout {
 public:
  explicit ScopedLayout(PlatformLayout layout) : previous_(Platform::current().layout()) {
    Platform::select(layout);
  }
  ~ScopedLayout() { Platform::select(previous_); }
  ScopedLayout(const ScopedLayout&) = delete;
  ScopedLayout& operator=(const ScopedLayout&) = delete;

 private:
  PlatformLayout previous_;
};

}  // namespace browser_bridge::testing
