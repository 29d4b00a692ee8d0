#pragma once

// What every function of the C interface does at the boundary: checks the caller's arguments,
// keeps C++ exceptions on this side, turns failures into a status and an error object, and hands
// texts over in the caller's allocator.

#include <cstddef>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/browser_bridge.h"

struct bb_error {
  bb_status code;
  std::string message;
};

// Catalog entries are handed out as pointers to the catalog's own BrowserKind values (which live
// for the whole process), seen from C as the opaque bb_browser.
inline const bb_browser* handleOf(const browser_bridge::BrowserKind* kind) {
  return reinterpret_cast<const bb_browser*>(kind);
}
inline const browser_bridge::BrowserKind* kindOf(const bb_browser* browser) {
  return reinterpret_cast<const browser_bridge::BrowserKind*>(browser);
}

namespace browser_bridge::capi {

// Thrown inside a guarded call to refuse it with `code` and `message`.
struct Refusal {
  bb_status code;
  std::string message;
};

// Stores a new error object in *error (when error is not null). Never throws: when the object
// cannot be made, *error is the shared out-of-memory error, which bb_error_free leaves alone.
void setError(bb_error** error, bb_status code, std::string_view message) noexcept;

// The shared out-of-memory error.
bb_error* outOfMemoryError() noexcept;

// Runs `body` (which returns nothing) and reports how it went: BB_OK with *error set to null, or
// the failure's status with *error describing it. Nothing is thrown out of it.
template <class Body>
bb_status guarded(bb_error** error, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    if (error != nullptr) *error = nullptr;
    return BB_OK;
  } catch (const Refusal& refusal) {
    setError(error, refusal.code, refusal.message);
    return refusal.code;
  } catch (const std::bad_alloc&) {
    if (error != nullptr) *error = outOfMemoryError();
    return BB_ERROR_OUT_OF_MEMORY;
  } catch (const std::exception& fault) {
    setError(error, BB_ERROR_INTERNAL, fault.what());
    return BB_ERROR_INTERNAL;
  } catch (...) {
    setError(error, BB_ERROR_INTERNAL, "an unexpected fault");
    return BB_ERROR_INTERNAL;
  }
}

// Refuses with BB_ERROR_INVALID_ARGUMENT, naming the parameter.
[[noreturn]] void refuseArgument(std::string_view parameter, std::string_view why);

// The text `value` of parameter `name`: refused when null or not well-formed UTF-8.
std::string_view text(const char* value, std::string_view name);
// The same for an optional text: nothing for null.
std::optional<std::string_view> optionalText(const char* value, std::string_view name);

// An absolute path given as parameter `name`; refused when null, relative or not UTF-8.
std::filesystem::path absolutePath(const char* value, std::string_view name);
// The Application Support folder that parameter `name` names, or the user's own for null.
std::filesystem::path applicationSupport(const char* value, std::string_view name);

// The extension identifiers of an (ids, count) pair; refused when one is not an identifier.
std::vector<std::string> extensionIDs(const char* const* ids, std::size_t count,
                                      std::string_view name);

// A finite instant, given as seconds since the Unix epoch.
double instant(double seconds, std::string_view name);

// The catalog's own entry equal to `kind` (the rows of the integration hold copies).
const bb_browser* catalogEntry(const BrowserKind& kind);

// A copy of `value` in memory the caller frees with bb_string_free.
char* callerString(std::string_view value);

// Refuses a null out-parameter `out` before any work is done, and clears *out, which keeps null
// unless the call succeeds.
template <class T>
void requireOut(T** out, std::string_view name) {
  if (out == nullptr) refuseArgument(name, "must not be NULL");
  *out = nullptr;
}

}  // namespace browser_bridge::capi
