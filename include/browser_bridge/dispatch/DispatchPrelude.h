/*
 * Includes <dispatch/dispatch.h> for the Dispatch loops of this folder, from C and C++, with GCC
 * too: the headers of a libdispatch built with Clang (the Swift toolchain's on Linux) test Clang's
 * __has_feature and __has_extension, which GCC before 14 does not know. Defined here as "no
 * feature", they make those headers take their plain C paths.
 */
#ifndef BROWSER_BRIDGE_DISPATCH_PRELUDE_H
#define BROWSER_BRIDGE_DISPATCH_PRELUDE_H

#ifndef __has_feature
#define __has_feature(feature) 0
#endif
#ifndef __has_extension
#define __has_extension(extension) 0
#endif

#include <dispatch/dispatch.h>

#endif /* BROWSER_BRIDGE_DISPATCH_PRELUDE_H */
