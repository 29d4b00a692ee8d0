// The C interface's boundary, version, errors, catalog and log sink. The installer, presence scan
// and doctor are in Integration.cpp, the connect hints in ConnectHints.cpp.

#include "browser_bridge/browser_bridge.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/Log.hpp"
#include "browser_bridge/NativeHostManifest.hpp"
#include "capi/Boundary.hpp"
#include "platform/ThreadSafety.hpp"
#include "platform/Utf8.hpp"

namespace browser_bridge::capi {
namespace {

bb_error outOfMemory{BB_ERROR_OUT_OF_MEMORY, "out of memory"};

bool isUtf8(std::string_view value) {
  return repairedUtf8(value) == value;
}

}  // namespace

bb_error* outOfMemoryError() noexcept {
  return &outOfMemory;
}

void setError(bb_error** error, bb_status code, std::string_view message) noexcept {
  if (error == nullptr) return;
  try {
    *error = new bb_error{code, std::string(message)};
  } catch (...) {
    *error = &outOfMemory;
  }
}

void refuseArgument(std::string_view parameter, std::string_view why) {
  throw Refusal{BB_ERROR_INVALID_ARGUMENT, std::string(parameter) + " " + std::string(why)};
}

std::string_view text(const char* value, std::string_view name) {
  if (value == nullptr) refuseArgument(name, "must not be NULL");
  const std::string_view view(value);
  if (!isUtf8(view)) refuseArgument(name, "is not UTF-8");
  return view;
}

std::optional<std::string_view> optionalText(const char* value, std::string_view name) {
  if (value == nullptr) return std::nullopt;
  return text(value, name);
}

std::filesystem::path absolutePath(const char* value, std::string_view name) {
  std::filesystem::path path(text(value, name));
  // A relative path would be resolved against whatever folder the process is in at the time,
  // and a manifest naming one would make the browser start a program relative to its own.
  if (!path.is_absolute()) refuseArgument(name, "must be an absolute path");
  return path;
}

std::filesystem::path applicationSupport(const char* value, std::string_view name) {
  if (value == nullptr) return BrowserCatalog::applicationSupport();
  return absolutePath(value, name);
}

std::vector<std::string> extensionIDs(const char* const* ids, std::size_t count,
                                      std::string_view name) {
  if (count > 0 && ids == nullptr) refuseArgument(name, "must not be NULL with a count");
  std::vector<std::string> result;
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string element = std::string(name) + "[" + std::to_string(i) + "]";
    const auto id = text(ids[i], element);
    if (!NativeHostManifest::isExtensionID(id)) {
      refuseArgument(element, "is not an extension identifier (32 letters a to p)");
    }
    result.emplace_back(id);
  }
  return result;
}

double instant(double seconds, std::string_view name) {
  if (!std::isfinite(seconds)) refuseArgument(name, "must be a finite number of seconds");
  return seconds;
}

const bb_browser* catalogEntry(const BrowserKind& kind) {
  for (const auto& entry : BrowserCatalog::all()) {
    if (entry == kind) return handleOf(&entry);
  }
  throw Refusal{BB_ERROR_INTERNAL, "a row names a browser outside the catalog: " + kind.name};
}

char* callerString(std::string_view value) {
  auto* copy = static_cast<char*>(std::malloc(value.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, value.data(), value.size());
  copy[value.size()] = '\0';
  return copy;
}

namespace {

// The C sink. Deliveries hold the lock shared while they call the function, and bb_set_log_sink
// takes it exclusively, so that once it returns the previous function runs nowhere any more.
struct CSink {
  bb_log_function function = nullptr;
  void* context = nullptr;
};
platform::SharedMutex sinkLock;
CSink sink BB_GUARDED_BY(sinkLock);
// Serialises bb_set_log_sink calls, so that the core's sink and `sink` change together.
platform::Mutex settingLock;
// Deliveries running on this thread: a record logged from inside the function (by a call it
// makes) is delivered under the lock this thread holds already.
thread_local int deliveries = 0;

void call(const CSink& to, const LogRecord& record) {
  const auto level = record.level == LogLevel::error ? BB_LOG_ERROR : BB_LOG_DEFAULT;
  struct Counted {
    Counted() { ++deliveries; }
    ~Counted() { --deliveries; }
  } counted;
  to.function(to.context, level, record.subsystem.c_str(), record.category.c_str(),
              record.message.c_str());
}

// A delivery from inside the function runs under the reader's lock its thread holds already,
// which the analysis cannot see across the call into the host's function.
void deliverAgain(const LogRecord& record) BB_NO_THREAD_SAFETY_ANALYSIS {
  call(sink, record);
}

void deliver(const LogRecord& record) {
  if (deliveries > 0) {
    deliverAgain(record);
    return;
  }
  {
    platform::ReaderLock lock(sinkLock);
    if (sink.function != nullptr) {
      call(sink, record);
      return;
    }
  }
  // The function was taken away between the core handing the record here and now: the record
  // goes where the core sends records now (the default sink, or a function set meanwhile).
  Logger(record.subsystem, record.category).log(record.level, record.message);
}

}  // namespace

}  // namespace browser_bridge::capi

namespace bb = browser_bridge;
namespace capi = browser_bridge::capi;

// Version -------------------------------------------------------------------------------------

long bb_version_number(void) {
  return BB_LIBRARY_VERSION_MAJOR * 10000L + BB_LIBRARY_VERSION_MINOR * 100L +
         BB_LIBRARY_VERSION_PATCH;
}

const char* bb_version(void) {
  return BB_LIBRARY_VERSION;
}

// Errors and texts ----------------------------------------------------------------------------

bb_status bb_error_code(const bb_error* error) {
  return error == nullptr ? BB_ERROR_INVALID_ARGUMENT : error->code;
}

const char* bb_error_message(const bb_error* error) {
  return error == nullptr ? "" : error->message.c_str();
}

void bb_error_free(bb_error* error) {
  if (error != capi::outOfMemoryError()) delete error;
}

void bb_string_free(char* text) {
  std::free(text);
}

// Catalog ---------------------------------------------------------------------------------------

// The store identifiers are handed out as C texts: the constants must end in a NUL.
static_assert(bb::BrowserCatalog::extensionIDs[0].data()[32] == '\0',
              "the Chrome Web Store's identifier does not end in a NUL");
static_assert(bb::BrowserCatalog::extensionIDs[1].data()[32] == '\0',
              "the Edge Add-ons identifier does not end in a NUL");

size_t bb_catalog_count(void) {
  return bb::BrowserCatalog::all().size();
}

const bb_browser* bb_catalog_at(size_t index) {
  const auto all = bb::BrowserCatalog::all();
  return index < all.size() ? handleOf(&all[index]) : nullptr;
}

const bb_browser* bb_catalog_find_bundle_id(const char* bundle_id) {
  if (bundle_id == nullptr) return nullptr;
  const std::string_view id(bundle_id);
  if (!capi::isUtf8(id)) return nullptr;
  return handleOf(bb::BrowserCatalog::browser(id));
}

const char* bb_browser_name(const bb_browser* browser) {
  return browser == nullptr ? nullptr : kindOf(browser)->name.c_str();
}

const char* bb_browser_id(const bb_browser* browser) {
  return browser == nullptr ? nullptr : kindOf(browser)->id().c_str();
}

size_t bb_browser_bundle_id_count(const bb_browser* browser) {
  return browser == nullptr ? 0 : kindOf(browser)->bundleIDs.size();
}

const char* bb_browser_bundle_id_at(const bb_browser* browser, size_t index) {
  if (browser == nullptr || index >= kindOf(browser)->bundleIDs.size()) return nullptr;
  return kindOf(browser)->bundleIDs[index].c_str();
}

const char* bb_browser_store_extension_id(const bb_browser* browser) {
  return browser == nullptr ? nullptr : kindOf(browser)->storeExtensionID().data();
}

// Log sink --------------------------------------------------------------------------------------

bb_status bb_set_log_sink(bb_log_function function, void* context, bb_error** error) {
  return capi::guarded(error, [&] {
    if (capi::deliveries > 0) {
      throw capi::Refusal{BB_ERROR_WRONG_THREAD,
                          "bb_set_log_sink may not be called from the log function"};
    }
    bb::platform::MutexLock setting(capi::settingLock);
    if (function != nullptr) {
      {
        bb::platform::WriterLock lock(capi::sinkLock);
        capi::sink = {function, context};
      }
      bb::setLogSink(capi::deliver);
    } else {
      bb::setLogSink({});
      bb::platform::WriterLock lock(capi::sinkLock);
      capi::sink = {};
    }
  });
}
