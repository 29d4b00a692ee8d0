// The host application of loop-host.hpp on a Qt 6 event loop: the service on the
// QCoreApplication's thread.
#include <cstdio>
#include <memory>
#include <optional>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <browser_bridge/qt/QtLoop.hpp>

#include "loop-host.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HELPER\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string helper = argv[1];
  std::optional<loop_host::Scenario> scenario;
  {
    QCoreApplication application(argc, argv);
    scenario.emplace(helper, std::make_shared<browser_bridge::QtMainLoop>(),
                     [] { QCoreApplication::quit(); });
    QTimer::singleShot(0, &application, [&scenario] { scenario->begin(); });
    QCoreApplication::exec();
    // Quit, never to run again: the service goes, then the application with its event queue.
    scenario->end();
  }
  return scenario->report();
}
