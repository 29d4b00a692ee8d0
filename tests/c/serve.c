/* Serves the bridge at SOCKET (default: the bridge's own path) on the main dispatch queue until
 * interrupted, printing each browser that greets. */
#include <browser_bridge/dispatch/browser_bridge_dispatch.h>
#include <stdio.h>

static void greeted(void* context, const bb_browser* browser) {
  (void)context;
  printf("greeted: %s\n", bb_browser_name(browser));
  fflush(stdout);
}

int main(int argc, char** argv) {
  bb_loop_functions loop;
  bb_service* service = NULL;
  bb_subscription* greeting = NULL;
  bb_error* error = NULL;
  if (!bb_dispatch_loop(NULL, &loop)) return 2;
  if (bb_service_create(&loop, argc > 1 ? argv[1] : NULL, "1.0.0", &service, &error) ||
      bb_service_on_browser_greeted(service, greeted, NULL, &greeting, &error)) {
    fprintf(stderr, "%s\n", bb_error_message(error));
    return 2;
  }
  bb_service_start(service, NULL); /* on the main thread: the main queue's until dispatch_main */
  if (!bb_service_is_listening(service)) return 1;
  printf("listening at %s\n", bb_service_socket_path(service));
  fflush(stdout);
  dispatch_main();
}
