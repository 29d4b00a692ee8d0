// The C interface of what the bridge puts on disk and reads back: the host manifests' installer,
// the presence scan and doctor. Each call takes the catalog and the default file manager, as
// the host application's service does, and hands back a snapshot of the rows.

#include <string>
#include <vector>

#include "browser_bridge/BridgePaths.hpp"
#include "browser_bridge/Doctor.hpp"
#include "browser_bridge/ExtensionPresence.hpp"
#include "browser_bridge/FileManager.hpp"
#include "browser_bridge/Log.hpp"
#include "browser_bridge/NativeHostManifest.hpp"
#include "browser_bridge/browser_bridge.h"
#include "capi/Boundary.hpp"

namespace bb = browser_bridge;
namespace capi = browser_bridge::capi;

// Each of the three operations checks its arguments, runs the C++ routine, and copies the results
// into a heap-allocated report that the caller must free. The caller then walks the report with a
// count and an index, and reads single values from the row pointers it gets. Rows and their texts
// belong to the report and stay valid until it is freed, while browser handles point into the
// catalog and outlive it. Accessors take null and answer with a fixed fallback, so they need no
// error object.
struct bb_install_row {
  const bb_browser* browser;
  bb_outcome outcome;
  std::string message;
  std::string manifestPath;
};

// Callers hold pointers into this vector, so it must not change once the report has been handed
// out; growth could move the rows.
struct bb_install_report {
  std::vector<bb_install_row> rows;
};

struct bb_presence_row {
  const bb_browser* browser;
  std::vector<std::string> extensionIDs;
};

struct bb_presence_report {
  std::vector<bb_presence_row> rows;
};

// The paths are kept as strings next to the C++ row because the accessors return c_str(), which
// needs storage that lives as long as the report. A string made from a path on the fly would be
// gone when the accessor returned.
struct bb_doctor_row {
  const bb_browser* browser;
  bb::DoctorRow row;
  std::string sandbox;
  std::string dataFolder;
  std::string manifestPath;
  std::string helperPath;
  std::vector<std::string> leftovers;
};

struct bb_doctor_report {
  std::vector<bb_doctor_row> rows;
  bool listening = false;
  std::string socketPath;
};

namespace {

// Translates case by case, so the C values do not depend on the order or numbering of the C++
// enumeration. A new kind needs its own case here, or it is reported as failed.
bb_outcome outcomeOf(bb::NativeHostManifest::Outcome::Kind kind) {
  using Kind = bb::NativeHostManifest::Outcome::Kind;
  switch (kind) {
    case Kind::failed:
      return BB_OUTCOME_FAILED;
    case Kind::written:
      return BB_OUTCOME_WRITTEN;
    case Kind::unchanged:
      return BB_OUTCOME_UNCHANGED;
    case Kind::removed:
      return BB_OUTCOME_REMOVED;
    case Kind::absent:
      return BB_OUTCOME_ABSENT;
  }
  return BB_OUTCOME_FAILED;
}

// Builds the rows under a unique_ptr, so a failed allocation part-way frees them all, then
// releases ownership to the caller. Install and uninstall share it.
bb_install_report* reportOf(const std::vector<bb::NativeHostManifest::InstallResult>& results) {
  auto report = std::make_unique<bb_install_report>();
  report->rows.reserve(results.size());
  for (const auto& result : results) {
    report->rows.push_back({capi::catalogEntry(result.browser), outcomeOf(result.outcome.kind),
                            result.outcome.message, result.url.string()});
  }
  return report.release();
}

// Gives null past the end, so for three rows the valid indexes are 0 to 2. The pointer leads into
// the vector itself and is not a copy.
template <class Row>
const Row* rowAt(const std::vector<Row>& rows, size_t index) {
  return index < rows.size() ? &rows[index] : nullptr;
}

// The first test asks whether there is a value at all, not what it is: an empty optional gives
// BB_UNKNOWN, one holding false gives BB_NO.
bb_tristate tristate(const std::optional<bool>& value) {
  if (!value) return BB_UNKNOWN;
  return *value ? BB_YES : BB_NO;
}

}  // namespace

// Host manifests ----------------------------------------------------------------------------------

bb_status bb_install_host_manifests(const char* helper_path, const char* application_support,
                                    const char* const* extra_extension_ids,
                                    size_t extra_extension_id_count, bb_install_report** report,
                                    bb_error** error) {
  return capi::guarded(error, [&] {
    // Comes first so that *report is already null if a later argument is refused.
    capi::requireOut(report, "report");
    const auto helper = capi::absolutePath(helper_path, "helper_path");
    const auto base = capi::applicationSupport(application_support, "application_support");
    const auto extras =
        capi::extensionIDs(extra_extension_ids, extra_extension_id_count, "extra_extension_ids");
    const auto results =
        bb::NativeHostManifest::install(helper.string(), base, bb::BrowserCatalog::all(),
                                        bb::FileManager::defaultManager(), extras);
    // The same lines the service logs when it installs the manifests.
    const bb::Logger log("ai.omrik.velto", "bridge");
    // Only written and failed rows are logged; the other outcomes pass silently. A failed row does
    // not fail the call either: the status can be BB_OK while a row carries BB_OUTCOME_FAILED, so
    // callers have to look at the rows.
    for (const auto& row : results) {
      if (row.outcome.kind == bb::NativeHostManifest::Outcome::Kind::written) {
        log.info("bridge manifest written for " + row.browser.name);
      } else if (row.outcome.kind == bb::NativeHostManifest::Outcome::Kind::failed) {
        log.error("bridge manifest failed for " + row.browser.name + ": " + row.outcome.message);
      }
    }
    *report = reportOf(results);
  });
}

bb_status bb_uninstall_host_manifests(const char* application_support, bb_install_report** report,
                                      bb_error** error) {
  // As with installing, a browser whose outcome is failed shows up in its row and not in the
  // status. Nothing is logged here.
  return capi::guarded(error, [&] {
    capi::requireOut(report, "report");
    const auto base = capi::applicationSupport(application_support, "application_support");
    *report = reportOf(bb::NativeHostManifest::uninstall(base, bb::BrowserCatalog::all(),
                                                         bb::FileManager::defaultManager()));
  });
}

size_t bb_install_report_count(const bb_install_report* report) {
  return report == nullptr ? 0 : report->rows.size();
}

const bb_install_row* bb_install_report_at(const bb_install_report* report, size_t index) {
  return report == nullptr ? nullptr : rowAt(report->rows, index);
}

// Ends the life of every row pointer and text taken from the report. Null is accepted, since
// deleting null does nothing.
void bb_install_report_free(bb_install_report* report) {
  delete report;
}

const bb_browser* bb_install_row_browser(const bb_install_row* row) {
  return row == nullptr ? nullptr : row->browser;
}

// A null row reads as failed, so a missing row can't pass for a success.
bb_outcome bb_install_row_outcome(const bb_install_row* row) {
  return row == nullptr ? BB_OUTCOME_FAILED : row->outcome;
}

// Null only for a null row; a row without a message gives an empty string.
const char* bb_install_row_message(const bb_install_row* row) {
  return row == nullptr ? nullptr : row->message.c_str();
}

const char* bb_install_row_manifest_path(const bb_install_row* row) {
  return row == nullptr ? nullptr : row->manifestPath.c_str();
}

// Presence --------------------------------------------------------------------------------------

bb_status bb_presence_scan(const char* application_support, const char* const* extra_extension_ids,
                           size_t extra_extension_id_count, bb_presence_report** report,
                           bb_error** error) {
  return capi::guarded(error, [&] {
    capi::requireOut(report, "report");
    const auto base = capi::applicationSupport(application_support, "application_support");
    const auto extras =
        capi::extensionIDs(extra_extension_ids, extra_extension_id_count, "extra_extension_ids");
    const auto found = bb::ExtensionPresence::scan(base, bb::BrowserCatalog::all(),
                                                   bb::FileManager::defaultManager(), extras);
    // Filled completely before it is released, so the caller sees either the whole scan or a null
    // report.
    auto snapshot = std::make_unique<bb_presence_report>();
    snapshot->rows.reserve(found.size());
    for (const auto& presence : found) {
      snapshot->rows.push_back({capi::catalogEntry(presence.browser), presence.extensionIDs});
    }
    *report = snapshot.release();
  });
}

size_t bb_presence_report_count(const bb_presence_report* report) {
  return report == nullptr ? 0 : report->rows.size();
}

const bb_presence_row* bb_presence_report_at(const bb_presence_report* report, size_t index) {
  return report == nullptr ? nullptr : rowAt(report->rows, index);
}

void bb_presence_report_free(bb_presence_report* report) {
  delete report;
}

const bb_browser* bb_presence_row_browser(const bb_presence_row* row) {
  return row == nullptr ? nullptr : row->browser;
}

size_t bb_presence_row_extension_id_count(const bb_presence_row* row) {
  return row == nullptr ? 0 : row->extensionIDs.size();
}

// Bounds are checked here because rowAt returns the address of an element, while this needs the
// element's C string.
const char* bb_presence_row_extension_id_at(const bb_presence_row* row, size_t index) {
  if (row == nullptr || index >= row->extensionIDs.size()) return nullptr;
  return row->extensionIDs[index].c_str();
}

// Doctor ----------------------------------------------------------------------------------------

bb_status bb_doctor_check(const char* helper_path, const char* application_support,
                          const char* socket_path, const char* const* extra_extension_ids,
                          size_t extra_extension_id_count, bb_doctor_report** report,
                          bb_error** error) {
  return capi::guarded(error, [&] {
    capi::requireOut(report, "report");
    const auto helper = capi::absolutePath(helper_path, "helper_path");
    const auto base = capi::applicationSupport(application_support, "application_support");
    // Null selects the default socket path, whereas a given path must be absolute. The resolved
    // path is stored in the report, so the caller can learn which socket was checked.
    const auto socket = socket_path == nullptr ? bb::BridgePaths::defaultSocketPath()
                                               : capi::absolutePath(socket_path, "socket_path");
    const auto extras =
        capi::extensionIDs(extra_extension_ids, extra_extension_id_count, "extra_extension_ids");
    auto snapshot = std::make_unique<bb_doctor_report>();
    for (auto& row : bb::Doctor::check(helper, base, socket, extras)) {
      // The texts are copied out while row is still intact; its own place in the entry stays empty
      // until the move below.
      bb_doctor_row entry{capi::catalogEntry(row.browser),
                          {},
                          row.install.sandbox,
                          row.install.dataFolder.string(),
                          row.manifestPath.string(),
                          row.helperPath.string(),
                          {}};
      for (const auto& leftover : row.leftovers) entry.leftovers.push_back(leftover.string());
      // Must follow the leftovers loop and the copies above, because the move may leave row's
      // strings and paths emptied.
      entry.row = std::move(row);
      snapshot->rows.push_back(std::move(entry));
    }
    // Asked once for the whole report and kept apart from the socketReachable value that each row
    // carries.
    snapshot->listening = bb::Doctor::isListening(socket);
    snapshot->socketPath = socket.string();
    *report = snapshot.release();
  });
}

size_t bb_doctor_report_count(const bb_doctor_report* report) {
  return report == nullptr ? 0 : report->rows.size();
}

const bb_doctor_row* bb_doctor_report_at(const bb_doctor_report* report, size_t index) {
  return report == nullptr ? nullptr : rowAt(report->rows, index);
}

// True only if there is at least one row and every row is ready. The empty check matters because
// the loop alone would call a report without rows ready. The listening flag plays no part, so
// callers who need it must ask separately.
bool bb_doctor_report_ready(const bb_doctor_report* report) {
  if (report == nullptr || report->rows.empty()) return false;
  for (const auto& entry : report->rows) {
    if (!entry.row.ready()) return false;
  }
  return true;
}

// False also stands for a null report.
bool bb_doctor_report_listening(const bb_doctor_report* report) {
  return report != nullptr && report->listening;
}

const char* bb_doctor_report_socket_path(const bb_doctor_report* report) {
  return report == nullptr ? nullptr : report->socketPath.c_str();
}

void bb_doctor_report_free(bb_doctor_report* report) {
  delete report;
}

const bb_browser* bb_doctor_row_browser(const bb_doctor_row* row) {
  return row == nullptr ? nullptr : row->browser;
}

// InstallKind::none, meaning no sandbox kind, is what C callers see as a native install. A null
// row gives that same value, so it can't be told apart by the result.
bb_install_kind bb_doctor_row_install_kind(const bb_doctor_row* row) {
  if (row == nullptr) return BB_INSTALL_NATIVE;
  switch (row->row.install.kind) {
    case bb::InstallKind::none:
      return BB_INSTALL_NATIVE;
    case bb::InstallKind::flatpak:
      return BB_INSTALL_FLATPAK;
    case bb::InstallKind::snap:
      return BB_INSTALL_SNAP;
  }
  return BB_INSTALL_NATIVE;
}

const char* bb_doctor_row_sandbox(const bb_doctor_row* row) {
  return row == nullptr ? nullptr : row->sandbox.c_str();
}

const char* bb_doctor_row_data_folder(const bb_doctor_row* row) {
  return row == nullptr ? nullptr : row->dataFolder.c_str();
}

const char* bb_doctor_row_manifest_path(const bb_doctor_row* row) {
  return row == nullptr ? nullptr : row->manifestPath.c_str();
}

// A null row counts as missing, as does a state without a case here, so neither is ever reported
// as ok.
bb_manifest_state bb_doctor_row_manifest(const bb_doctor_row* row) {
  if (row == nullptr) return BB_MANIFEST_MISSING;
  switch (row->row.manifest) {
    case bb::DoctorRow::Manifest::ok:
      return BB_MANIFEST_OK;
    case bb::DoctorRow::Manifest::missing:
      return BB_MANIFEST_MISSING;
    case bb::DoctorRow::Manifest::different:
      return BB_MANIFEST_DIFFERENT;
    case bb::DoctorRow::Manifest::broken:
      return BB_MANIFEST_BROKEN;
  }
  return BB_MANIFEST_MISSING;
}

const char* bb_doctor_row_helper_path(const bb_doctor_row* row) {
  return row == nullptr ? nullptr : row->helperPath.c_str();
}

// Falls back to missing in the same way as the manifest state. A helper that is present but can't
// be run has its own value.
bb_helper_state bb_doctor_row_helper(const bb_doctor_row* row) {
  if (row == nullptr) return BB_HELPER_MISSING;
  switch (row->row.helper) {
    case bb::DoctorRow::Helper::ok:
      return BB_HELPER_OK;
    case bb::DoctorRow::Helper::missing:
      return BB_HELPER_MISSING;
    case bb::DoctorRow::Helper::notExecutable:
      return BB_HELPER_NOT_EXECUTABLE;
  }
  return BB_HELPER_MISSING;
}

// BB_UNKNOWN covers both a null row and a check that gave no answer, so it should not be read as
// BB_NO.
bb_tristate bb_doctor_row_helper_current(const bb_doctor_row* row) {
  return row == nullptr ? BB_UNKNOWN : tristate(row->row.helperCurrent);
}

bb_tristate bb_doctor_row_socket_reachable(const bb_doctor_row* row) {
  return row == nullptr ? BB_UNKNOWN : tristate(row->row.socketReachable);
}

size_t bb_doctor_row_leftover_count(const bb_doctor_row* row) {
  return row == nullptr ? 0 : row->leftovers.size();
}

// The strings were made when the report was built, so repeated calls with one index return the
// same pointer until the report is freed.
const char* bb_doctor_row_leftover_at(const bb_doctor_row* row, size_t index) {
  if (row == nullptr || index >= row->leftovers.size()) return nullptr;
  return row->leftovers[index].c_str();
}

// Null means either a null row or a row with no fix to offer; the second test guards the
// dereference of an empty optional.
const char* bb_doctor_row_fix(const bb_doctor_row* row) {
  return row == nullptr || !row->row.fix ? nullptr : row->row.fix->c_str();
}

// Defers to the C++ row's own ready(), the same test bb_doctor_report_ready applies to each row,
// so the two can't disagree. A null row is not ready.
bool bb_doctor_row_ready(const bb_doctor_row* row) {
  return row != nullptr && row->row.ready();
}
