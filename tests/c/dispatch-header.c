/* The C interface's Dispatch loop compiles as C11 (and as C++) with every warning. */
#include <browser_bridge/dispatch/browser_bridge_dispatch.h>

int main(void) {
  bb_loop_functions loop;
  return bb_dispatch_loop(NULL, &loop) ? 0 : 1;
}
