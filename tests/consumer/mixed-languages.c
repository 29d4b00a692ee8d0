/* The C part of a host application that also links the bridge library. */
#include <stdio.h>

int consumerGreeting(void) {
  return printf("a C source builds beside the library\n") > 0;
}
