// The host application of loop-host.hpp on an Asio io_context that the main thread runs.
#include <cstdio>
#include <memory>
#include <optional>

// First: it brings what Asio's headers need before them (browser_bridge/AsioPrelude.hpp).
#include <browser_bridge/asio/AsioLoop.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "loop-host.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HELPER\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::optional<loop_host::Scenario> scenario;
  {
    asio::io_context io;
    scenario.emplace(argv[1], std::make_shared<browser_bridge::AsioMainLoop>(io.get_executor()),
                     [&io] { io.stop(); });
    // Runs until stopped, as an application's loop does, whether or not work is queued.
    auto work = asio::make_work_guard(io);
    asio::post(io, [&scenario] { scenario->begin(); });
    io.run();
    // Stopped, never to run again: the service goes, then the io_context with its handlers.
    scenario->end();
  }
  return scenario->report();
}
