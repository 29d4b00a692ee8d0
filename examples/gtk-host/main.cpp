// A GTK 4 host application of the bridge: a window with the per-browser status list and a
// button that asks the verdict on a tap now, in the frontmost form (as if Chromium were
// frontmost). The service runs on GTK's own main loop: no thread and no timer of the host's.
// What the window shows is printed too, a line per change.
//
//   gtk-host FOLDER
//
// It listens at FOLDER/browser.sock. SIGUSR1 presses the button; SIGTERM or closing the window
// quits.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <browser_bridge/BrowserBridgeService.hpp>
#include <browser_bridge/Log.hpp>
#include <browser_bridge/glib/GLibLoop.hpp>

using namespace browser_bridge;

namespace {

struct Host {
  std::string socketPath;
  std::shared_ptr<BrowserBridgeService> bridge;
  Subscription statuses;
  GtkLabel* list = nullptr;
  GtkLabel* verdict = nullptr;
  GtkWidget* button = nullptr;
};

void showStatuses(Host& host) {
  std::string text;
  for (const BrowserStatus& row : host.bridge->statuses()) {
    text += row.browser.name + (row.connected ? ": connected" : ": installed") + "\n";
  }
  if (text.empty()) text = "no browser yet\n";
  gtk_label_set_text(host.list, text.c_str());
  std::printf("statuses: %s", text.c_str());
}

void askVerdict(GtkButton*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  gtk_label_set_text(host->verdict, "asking…");
  host->bridge->verdict(currentInstant(), "org.chromium.Chromium", [host](TapVerdict verdict) {
    const std::string text(rawValue(verdict));
    gtk_label_set_text(host->verdict, text.c_str());  // on GTK's thread, as every callback
    std::printf("verdict: %s\n", text.c_str());
  });
}

void activate(GtkApplication* application, gpointer data) {
  auto* host = static_cast<Host*>(data);
  GtkWidget* window = gtk_application_window_new(application);
  gtk_window_set_title(GTK_WINDOW(window), "Velto bridge");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  host->list = GTK_LABEL(gtk_label_new(""));
  host->button = gtk_button_new_with_label("Tap verdict");
  host->verdict = GTK_LABEL(gtk_label_new("no tap yet"));
  gtk_box_append(GTK_BOX(box), GTK_WIDGET(host->list));
  gtk_box_append(GTK_BOX(box), host->button);
  gtk_box_append(GTK_BOX(box), GTK_WIDGET(host->verdict));
  gtk_window_set_child(GTK_WINDOW(window), box);
  g_signal_connect(host->button, "clicked", G_CALLBACK(askVerdict), host);

  // The bridge on GTK's loop: these lines are all the glue there is.
  host->bridge =
      BrowserBridgeService::create(std::make_shared<GLibMainLoop>(), host->socketPath, "2.4.0");
  host->statuses = host->bridge->observeStatuses([host] { showStatuses(*host); });
  host->bridge->start();

  g_unix_signal_add(
      SIGUSR1,
      [](gpointer data) -> gboolean {
        g_signal_emit_by_name(static_cast<Host*>(data)->button, "clicked");
        return G_SOURCE_CONTINUE;
      },
      host);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        g_application_quit(G_APPLICATION(data));
        return G_SOURCE_REMOVE;
      },
      application);
  gtk_window_present(GTK_WINDOW(window));
  showStatuses(*host);
  std::printf("serving at %s\n", host->socketPath.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  setLogSink([](const LogRecord& record) { std::printf("log: %s\n", record.message.c_str()); });
  Host host;
  host.socketPath = std::string(argv[1]) + "/browser.sock";
  GtkApplication* application =
      gtk_application_new("ai.omrik.velto.GtkHost", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(activate), &host);
  const int status = g_application_run(G_APPLICATION(application), 1, argv);
  // The loop no longer runs: the service may go here, then the application.
  host.statuses = {};
  host.bridge.reset();
  g_object_unref(application);
  std::printf("stopped\n");
  return status;
}
