// The C++ part of a host application with a C source in the same target.
#include <browser_bridge/BrowserCatalog.hpp>

extern "C" int consumerGreeting(void);

int main() {
  return consumerGreeting() && !browser_bridge::BrowserCatalog::all().empty() ? 0 : 1;
}
