// The host application of loop-host.hpp on a GLib main loop, as a GTK application runs it: the
// service on the thread-default context of the main thread, which the loop iterates.
#include <glib.h>

#include <cstdio>
#include <memory>

#include <browser_bridge/glib/GLibLoop.hpp>

#include "loop-host.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HELPER\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GMainLoop* mainLoop = g_main_loop_new(context, FALSE);
  {
    loop_host::Scenario scenario(argv[1], std::make_shared<browser_bridge::GLibMainLoop>(),
                                 [mainLoop] { g_main_loop_quit(mainLoop); });
    // The service is made from a source of the loop, as a GTK application's activate handler
    // makes it.
    GSource* begin = g_idle_source_new();
    g_source_set_callback(
        begin,
        [](gpointer data) {
          static_cast<loop_host::Scenario*>(data)->begin();
          return G_SOURCE_REMOVE;
        },
        &scenario, nullptr);
    g_source_attach(begin, context);
    g_source_unref(begin);
    g_main_loop_run(mainLoop);
    // Quit, never to run again: the service goes, then the loop and its context.
    scenario.end();
    g_main_loop_unref(mainLoop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return scenario.report();
  }
}
