#pragma once

// What Asio's headers use without including it, for standard libraries that do not bring it in
// through other headers. Include this before any Asio header. Every file compiled against the
// library gets it first: the CMake target BrowserBridge::BrowserBridge and the pkg-config file
// force it (-include browser_bridge/AsioPrelude.hpp); BrowserBridgeService.hpp also includes it
// before its Asio headers, for builds that take the include folder alone.
//
// Asio 1.22: asio/execution/receiver_invocation_error.hpp derives from std::nested_exception,
// and asio/execution/detail/as_invocable.hpp calls std::make_exception_ptr, without including
// <exception>. libstdc++ includes it from other headers; libc++ 19 (as on the Mac) in C++23 mode
// does not.
#include <exception>
