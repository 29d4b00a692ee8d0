#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace browser_bridge::testing {

// How many bytes this process has read so far through read() and its kin (the kernel's "rchar"
// in /proc/self/io), whatever it read from: a test takes it before and after a call to see what
// the call read, without trusting the code under test to count. Page-cache hits count too. -1
// when the kernel does not tell.
inline std::int64_t bytesReadByThisProcess() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::int64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return -1;
}

}  // namespace browser_bridge::testing
