#pragma once

// What Asio's headers use without including it, for standard libraries that do not bring it in
// through other headers. Include this before any Asio header. Every public header that includes
// Asio's includes it first; the library's own sources get it forced (-include), privately: a
// user's compiles, C sources among them, are left alone.
//
// Asio 1.22: asio/execution/receiver_invocation_error.hpp derives from std::nested_exception,
// and asio/execution/detail/as_invocable.hpp calls std::make_exception_ptr, without including
// <exception>. libstdc++ includes it from other headers; libc++ 19 (as on the Mac) in C++23 mode
// does not.
#include <exception>
