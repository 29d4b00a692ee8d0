#pragma once

// Whether this test program was built with AddressSanitizer or ThreadSanitizer, whose runtimes
// make system calls of their own and hold memory that an optimised build does not.
namespace browser_bridge::testing {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BB_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BB_SANITIZED 1
#endif
#ifdef BB_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace browser_bridge::testing
