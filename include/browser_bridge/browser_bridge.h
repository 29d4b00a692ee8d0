/*
 * The browser bridge's C interface, for host applications that are not written in C++ (C, Swift,
 * and anything else that calls C). C11; the same header compiles as C++.
 *
 * Link with libbrowserbridge (pkg-config: browser-bridge-c). It exports only the functions
 * declared here.
 *
 * Conventions, the same for every function below:
 *
 * - Names. Functions are bb_<noun>_<verb>, types bb_<noun>, constants BB_<NAME>.
 *
 * - Handles. Every object is an opaque handle made by a function of this header and freed by
 *   the matching bb_<type>_free, which accepts NULL. Nothing is reference counted: after
 *   bb_<type>_free, the handle and everything borrowed from it (rows, texts) are gone. Rows are
 *   no handles of their own (they belong to their report), nor are catalog entries (constants).
 *
 * - Texts given to the library are UTF-8 and NUL-terminated unless a length is passed beside
 *   them; they are borrowed for the call only (the library copies what it keeps). A text that is
 *   not well-formed UTF-8 is refused with BB_ERROR_INVALID_ARGUMENT (a look-up finds nothing for
 *   it). Paths are absolute.
 *
 * - Texts given back are UTF-8 and NUL-terminated. A `const char*` result belongs to the object
 *   it came from and lives as long as that object (texts of catalog entries live as long as the
 *   process); never free it. A `char*` handed back through an out-parameter belongs to the
 *   caller, who frees it with bb_string_free.
 *
 * - Errors. A function that can fail returns a bb_status, BB_OK (0) on success, and takes a last
 *   parameter `bb_error** error`. On failure, when `error` is not NULL, *error receives a new
 *   error object with the code and a message for people (bb_error_code, bb_error_message), which
 *   the caller frees with bb_error_free; on success *error is set to NULL. Out-parameters are set
 *   to NULL (or 0) on failure. There is no global or per-thread "last error": errors are safe
 *   to use from any thread, and to keep. Passing NULL for `error` is allowed: the code alone
 *   tells what happened. A NULL handle where one is required is BB_ERROR_INVALID_ARGUMENT for
 *   such a function; an accessor given NULL gives NULL, 0, false or its enumeration's value for
 *   "not known" (BB_UNKNOWN, BB_MANIFEST_MISSING, ...).
 *
 * - Results are snapshots: immutable objects with a count and rows got by index (_count, _at;
 *   an index at or past the count gives NULL), made afresh by each call and freed by the caller.
 *   A snapshot may be read from several threads at once.
 *
 * - Threads. Unless a function says otherwise it may be called from any thread, and two calls on
 *   different handles never interfere; a handle that changes (bb_hint_memory) is used by one
 *   thread at a time. The calls that touch the disk (install, uninstall, presence, doctor) block
 *   the calling thread while they do; call them where the application can wait.
 *
 * - Callbacks are a C function and a `void* context` that the library passes back unchanged as
 *   the first argument. Where a callback runs is written on the function that sets it. The
 *   bridge service runs on the host's main loop, which the host describes by two such functions
 *   (bb_loop_functions): run a task later on the loop's thread, in order; and run one after a
 *   delay, cancellable. Every callback of the service runs on that thread.
 *
 * - Times are double-precision seconds since the Unix epoch (1970-01-01T00:00:00Z).
 */
#ifndef BROWSER_BRIDGE_H
#define BROWSER_BRIDGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(BB_BUILDING_C_LIBRARY) && defined(__GNUC__)
#define BB_API __attribute__((visibility("default")))
#else
#define BB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version --------------------------------------------------------------------------------- */

/* The version of this header; bb_version_number() gives that of the library loaded. */
#define BB_VERSION_MAJOR 1
#define BB_VERSION_MINOR 0
#define BB_VERSION_PATCH 0
#define BB_VERSION_STRING "1.0.0"
/* MAJOR * 10000 + MINOR * 100 + PATCH: 10000 for 1.0.0. */
#define BB_VERSION_NUMBER (BB_VERSION_MAJOR * 10000 + BB_VERSION_MINOR * 100 + BB_VERSION_PATCH)

/* The library's version as BB_VERSION_NUMBER writes it. A program built against this header
 * runs with any library of the same major version and at least its minor version. */
BB_API long bb_version_number(void);

/* The library's version as text, "1.0.0"; a constant that lives as long as the process. */
BB_API const char* bb_version(void);

/* ---- Errors and texts ------------------------------------------------------------------------ */

typedef enum bb_status {
  BB_OK = 0,
  /* An argument is NULL where it may not be, not UTF-8, a relative path, or outside the range
   * the function says. */
  BB_ERROR_INVALID_ARGUMENT = 1,
  /* Memory ran out. */
  BB_ERROR_OUT_OF_MEMORY = 2,
  /* Bytes that should hold a persisted value do not (bb_hint_memory_decode); the message says
   * which member is missing or of the wrong type. */
  BB_ERROR_DECODE = 3,
  /* A function was called from a thread or a callback that it may not be called from. */
  BB_ERROR_WRONG_THREAD = 4,
  /* A fault inside the library; the message describes it. */
  BB_ERROR_INTERNAL = 5
} bb_status;

typedef struct bb_error bb_error;

/* The error's code; BB_ERROR_INVALID_ARGUMENT for a NULL error. */
BB_API bb_status bb_error_code(const bb_error* error);

/* The error's message for people, e.g. "helper_path must be an absolute path"; it lives as long
 * as the error. "" for a NULL error. */
BB_API const char* bb_error_message(const bb_error* error);

BB_API void bb_error_free(bb_error* error);

/* Frees a text the library handed to the caller (a `char*` out-parameter). NULL is allowed. */
BB_API void bb_string_free(char* text);

/* ---- Browser catalog ------------------------------------------------------------------------- */

/* One supported Chromium-family browser. Catalog entries are constants: a `const bb_browser*`
 * from any function of this header, and every text read from it, lives as long as the process
 * and is never freed. */
typedef struct bb_browser bb_browser;

/* The number of catalog entries (14). */
BB_API size_t bb_catalog_count(void);

/* The entry at `index`, in the catalog's fixed order (Chrome first); NULL at or past the count. */
BB_API const bb_browser* bb_catalog_at(size_t index);

/* The first entry whose bundle identifier is `bundle_id` ignoring case (or that identifier
 * followed by ".app." and more: a web app of the browser), e.g. "com.google.Chrome"; NULL when
 * no entry matches, and for NULL or text that is not UTF-8. */
BB_API const bb_browser* bb_catalog_find_bundle_id(const char* bundle_id);

/* The display name, e.g. "Chrome Beta". */
BB_API const char* bb_browser_name(const bb_browser* browser);

/* The entry's identity: its data folder relative to the Application Support directory on the
 * Mac, e.g. "Google/Chrome". The connect-hint memory is keyed by it. */
BB_API const char* bb_browser_id(const bb_browser* browser);

/* The bundle identifiers of a running copy (each catalog entry has one), by index; NULL at or
 * past the count. */
BB_API size_t bb_browser_bundle_id_count(const bb_browser* browser);
BB_API const char* bb_browser_bundle_id_at(const bb_browser* browser, size_t index);

/* The identifier of the product's extension in the store that serves this browser: the
 * Microsoft Edge add-ons one for the Edge channels, the Chrome Web Store one for the others. */
BB_API const char* bb_browser_store_extension_id(const bb_browser* browser);

/* ---- Host manifests: install and uninstall --------------------------------------------------- */

/* What happened to one browser's manifest. */
typedef enum bb_outcome {
  BB_OUTCOME_FAILED = 0,    /* the row's message says why; the previous file is left intact */
  BB_OUTCOME_WRITTEN = 1,   /* install: the file was missing or different and is written */
  BB_OUTCOME_UNCHANGED = 2, /* install: the file already held exactly these bytes */
  BB_OUTCOME_REMOVED = 3,   /* uninstall: what the installer had put there is removed */
  BB_OUTCOME_ABSENT = 4     /* uninstall: nothing of ours was there */
} bb_outcome;

typedef struct bb_install_report bb_install_report;
typedef struct bb_install_row bb_install_row;

/* Writes the native-messaging host manifest naming the helper program at `helper_path` into
 * every installed browser whose data folder exists under `application_support` (NULL: the
 * user's own, $XDG_CONFIG_HOME or ~/.config on Linux, ~/Library/Application Support on the Mac),
 * native and sandboxed installs alike (a sandboxed browser gets a copy of the helper inside its
 * sandbox). A browser that has never run has no data folder and is passed over: no row, nothing
 * created.
 *
 * `extra_extension_ids` (`extra_extension_id_count` texts; NULL when the count is 0) are allowed
 * beside the product's three published extensions, e.g. an extension developer's own build;
 * each must be an extension identifier (32 letters a to p). A file that already holds exactly the
 * manifest's bytes is left alone; otherwise it is replaced atomically.
 *
 * On success *report receives one row per browser install, in catalog order; a browser whose
 * manifest could not be written has a BB_OUTCOME_FAILED row and the others are unaffected. Logs
 * "bridge manifest written for <name>" per written file and "bridge manifest failed for <name>:
 * <message>" (error level) per failed one, through the log sink.
 *
 * Fails (BB_ERROR_INVALID_ARGUMENT, nothing written) when `helper_path` is NULL or relative, when
 * `application_support` is relative, or when an extra identifier is not one. Blocks while it
 * works; any thread. */
BB_API bb_status bb_install_host_manifests(const char* helper_path, const char* application_support,
                                           const char* const* extra_extension_ids,
                                           size_t extra_extension_id_count,
                                           bb_install_report** report, bb_error** error);

/* Undoes bb_install_host_manifests under `application_support` (NULL: the user's own): removes
 * the host manifest, and in sandboxed installs the helper's copy and its folder when left empty.
 * Only what the installer makes is removed; a link or folder in the way fails that row and stays.
 * On success *report receives one row per install where there is or was something of ours
 * (BB_OUTCOME_REMOVED, BB_OUTCOME_ABSENT or BB_OUTCOME_FAILED). Nothing is logged.
 * Fails (BB_ERROR_INVALID_ARGUMENT) only for a relative `application_support`. Blocks while it
 * works; any thread. */
BB_API bb_status bb_uninstall_host_manifests(const char* application_support,
                                             bb_install_report** report, bb_error** error);

BB_API size_t bb_install_report_count(const bb_install_report* report);

/* The row at `index`, owned by the report; NULL at or past the count. */
BB_API const bb_install_row* bb_install_report_at(const bb_install_report* report, size_t index);

BB_API void bb_install_report_free(bb_install_report* report);

/* The browser the row is about (a catalog entry). */
BB_API const bb_browser* bb_install_row_browser(const bb_install_row* row);

BB_API bb_outcome bb_install_row_outcome(const bb_install_row* row);

/* For BB_OUTCOME_FAILED, why, naming the path and the system's reason; "" for other outcomes. */
BB_API const char* bb_install_row_message(const bb_install_row* row);

/* The manifest file's full path (also for a failed row). */
BB_API const char* bb_install_row_manifest_path(const bb_install_row* row);

/* ---- Presence: where the extension is installed ---------------------------------------------- */

typedef struct bb_presence_report bb_presence_report;
typedef struct bb_presence_row bb_presence_row;

/* Looks through the profiles of every browser install under `application_support` (NULL: the
 * user's own) for installed copies of the product's extension, by its three published
 * identifiers and then each of `extra_extension_ids` (as for bb_install_host_manifests), without
 * any browser running. On success *report receives one row per browser in which at least one
 * was found, in catalog order. Unreadable folders and files count as "not found". Fails
 * (BB_ERROR_INVALID_ARGUMENT) for a relative `application_support` or an extra identifier that is
 * not one. Changes nothing; blocks while it reads; any thread. */
BB_API bb_status bb_presence_scan(const char* application_support,
                                  const char* const* extra_extension_ids,
                                  size_t extra_extension_id_count, bb_presence_report** report,
                                  bb_error** error);

BB_API size_t bb_presence_report_count(const bb_presence_report* report);

/* The row at `index`, owned by the report; NULL at or past the count. */
BB_API const bb_presence_row* bb_presence_report_at(const bb_presence_report* report, size_t index);

BB_API void bb_presence_report_free(bb_presence_report* report);

BB_API const bb_browser* bb_presence_row_browser(const bb_presence_row* row);

/* The extension identifiers found in the browser (at least one; each once), the published three
 * in their fixed order first; NULL at or past the count. */
BB_API size_t bb_presence_row_extension_id_count(const bb_presence_row* row);
BB_API const char* bb_presence_row_extension_id_at(const bb_presence_row* row, size_t index);

/* ---- Doctor: what stands between each browser and a working bridge --------------------------- */

/* Where a browser install lives. */
typedef enum bb_install_kind {
  BB_INSTALL_NATIVE = 0,
  BB_INSTALL_FLATPAK = 1,
  BB_INSTALL_SNAP = 2
} bb_install_kind;

typedef enum bb_manifest_state {
  BB_MANIFEST_OK = 0,
  BB_MANIFEST_MISSING = 1,
  BB_MANIFEST_DIFFERENT = 2, /* a manifest is there, but not the one the installer would write */
  BB_MANIFEST_BROKEN = 3     /* ours, naming a program that no longer exists */
} bb_manifest_state;

typedef enum bb_helper_state {
  BB_HELPER_OK = 0,
  BB_HELPER_MISSING = 1,
  BB_HELPER_NOT_EXECUTABLE = 2
} bb_helper_state;

/* A yes or no that is not known in every case. */
typedef enum bb_tristate { BB_UNKNOWN = -1, BB_NO = 0, BB_YES = 1 } bb_tristate;

typedef struct bb_doctor_report bb_doctor_report;
typedef struct bb_doctor_row bb_doctor_row;

/* Checks, without changing anything, every browser install under `application_support` (NULL:
 * the user's own): is its host manifest there and does it name `helper_path` (the helper the
 * installer was given) and allow the published extensions and each of `extra_extension_ids`,
 * can the browser start that helper, and (sandboxed) can it reach the application's socket.
 * `socket_path` is where the application listens (NULL: the bridge's default). One row per
 * install of a browser whose data folder exists or whose program is installed, in catalog order,
 * native first. Fails (BB_ERROR_INVALID_ARGUMENT) when `helper_path` is NULL or relative, for a
 * relative `application_support` or `socket_path`, or an extra identifier that is not one.
 * Blocks while it reads; any thread. */
BB_API bb_status bb_doctor_check(const char* helper_path, const char* application_support,
                                 const char* socket_path, const char* const* extra_extension_ids,
                                 size_t extra_extension_id_count, bb_doctor_report** report,
                                 bb_error** error);

BB_API size_t bb_doctor_report_count(const bb_doctor_report* report);

/* The row at `index`, owned by the report; NULL at or past the count. */
BB_API const bb_doctor_row* bb_doctor_report_at(const bb_doctor_report* report, size_t index);

/* Whether the bridge is ready: at least one row, and every row ready. */
BB_API bool bb_doctor_report_ready(const bb_doctor_report* report);

/* Whether an application listened at the socket path when the check ran. */
BB_API bool bb_doctor_report_listening(const bb_doctor_report* report);

/* The socket path that was checked. */
BB_API const char* bb_doctor_report_socket_path(const bb_doctor_report* report);

BB_API void bb_doctor_report_free(bb_doctor_report* report);

BB_API const bb_browser* bb_doctor_row_browser(const bb_doctor_row* row);
BB_API bb_install_kind bb_doctor_row_install_kind(const bb_doctor_row* row);

/* The Flatpak app id or Snap name of a sandboxed install; "" for a native one. */
BB_API const char* bb_doctor_row_sandbox(const bb_doctor_row* row);

/* The browser's data folder, ending in "/". */
BB_API const char* bb_doctor_row_data_folder(const bb_doctor_row* row);

/* Where the browser looks for the manifest, and what is there. */
BB_API const char* bb_doctor_row_manifest_path(const bb_doctor_row* row);
BB_API bb_manifest_state bb_doctor_row_manifest(const bb_doctor_row* row);

/* The helper the manifest must name (inside the sandbox, a copy), and its state. */
BB_API const char* bb_doctor_row_helper_path(const bb_doctor_row* row);
BB_API bb_helper_state bb_doctor_row_helper(const bb_doctor_row* row);

/* Sandboxed with a copy of the helper: whether it holds the installed helper's bytes; else
 * BB_UNKNOWN. */
BB_API bb_tristate bb_doctor_row_helper_current(const bb_doctor_row* row);

/* Sandboxed: whether the application's socket is reachable inside the sandbox; else BB_UNKNOWN. */
BB_API bb_tristate bb_doctor_row_socket_reachable(const bb_doctor_row* row);

/* Temporary files an interrupted write left in the install's folders (the installer and the
 * uninstaller remove them), by index; NULL at or past the count. */
BB_API size_t bb_doctor_row_leftover_count(const bb_doctor_row* row);
BB_API const char* bb_doctor_row_leftover_at(const bb_doctor_row* row, size_t index);

/* What would make the row ready (a command or a step for people), or NULL when nothing is to do. */
BB_API const char* bb_doctor_row_fix(const bb_doctor_row* row);

/* Manifest and helper both ok: the browser can start the helper. */
BB_API bool bb_doctor_row_ready(const bb_doctor_row* row);

/* ---- Connect hints --------------------------------------------------------------------------- */

/* The memory behind the suggestion to connect the extension in a browser: per browser id
 * (bb_browser_id, though any text is accepted) when the extension was last seen there, the
 * misses since, the extension identifier seen and until when hints are snoozed. The application
 * keeps it between runs in its encoded form. One thread at a time. */
typedef struct bb_hint_memory bb_hint_memory;

/* An empty memory. Fails only for lack of memory. */
BB_API bb_status bb_hint_memory_create(bb_hint_memory** memory, bb_error** error);

/* The memory that `length` bytes at `bytes` encode (as bb_hint_memory_encode writes them: JSON,
 * {"browsers": {<id>: {"misses": n, ...}}}, the form the Mac application stores). Fails with
 * BB_ERROR_DECODE, naming the member, when the bytes are not JSON, "browsers" or a record's
 * "misses" is missing, or a member has the wrong type; `bytes` may be NULL when `length` is 0. */
BB_API bb_status bb_hint_memory_decode(const char* bytes, size_t length, bb_hint_memory** memory,
                                       bb_error** error);

/* The persisted form as compact JSON with sorted keys (dates as seconds since
 * 2001-01-01T00:00:00Z, as the Mac's encoder writes them): *bytes receives a NUL-terminated text
 * that the caller frees with bb_string_free, and *length (when `length` is not NULL) its length
 * without the NUL. */
BB_API bb_status bb_hint_memory_encode(const bb_hint_memory* memory, char** bytes, size_t* length,
                                       bb_error** error);

BB_API void bb_hint_memory_free(bb_hint_memory* memory);

/* Records that the extension was seen in the browser `browser_id` at `now`: its misses start
 * again from 0, and `extension_id` (NULL: the one recorded before stays) is remembered. */
BB_API bb_status bb_hint_memory_record_seen(bb_hint_memory* memory, const char* browser_id,
                                            const char* extension_id, double now, bb_error** error);

/* Counts one miss for a browser that has been seen; nothing for one never seen. */
BB_API bb_status bb_hint_memory_record_miss(bb_hint_memory* memory, const char* browser_id,
                                            bb_error** error);

/* Snoozes hints for the browser for seven days from `now`. */
BB_API bb_status bb_hint_memory_snooze(bb_hint_memory* memory, const char* browser_id, double now,
                                       bb_error** error);

typedef struct bb_sightings bb_sightings;

/* The browsers whose sighting still counts at `now` (seen less than 30 days before, or later,
 * and fewer than three misses since), in ascending order of their ids: *sightings receives the
 * snapshot. */
BB_API bb_status bb_hint_memory_sightings(const bb_hint_memory* memory, double now,
                                          bb_sightings** sightings, bb_error** error);

BB_API size_t bb_sightings_count(const bb_sightings* sightings);

/* The browser id at `index`; NULL at or past the count. */
BB_API const char* bb_sightings_browser_id_at(const bb_sightings* sightings, size_t index);

/* The extension identifier last seen in the browser at `index`, or NULL when none was given. */
BB_API const char* bb_sightings_extension_id_at(const bb_sightings* sightings, size_t index);

BB_API void bb_sightings_free(bb_sightings* sightings);

/* Whether to show the connect hint for `browser_id` right away: not connected, not snoozed at
 * `now`, and its sighting still counts. False for a NULL memory or browser id. */
BB_API bool bb_hint_shows_at_once(const char* browser_id, bool connected,
                                  const bb_hint_memory* memory, double now);

/* Whether to show the hint when the browser is next seen: not connected, and no snooze holds at
 * `now` (one that ends at `now` no longer holds). False for a NULL memory or browser id. */
BB_API bool bb_hint_shows_on_sight(const char* browser_id, bool connected,
                                   const bb_hint_memory* memory, double now);

/* The extension's options page, which connects it:
 * "chrome-extension://<extension_id>/src/options/options.html#velto-for-mac". *url receives it
 * (free with bb_string_free). Fails with BB_ERROR_INVALID_ARGUMENT when the identifier cannot
 * stand in a URL as it is (spaces, quotes, ...). */
BB_API bb_status bb_extension_connect_url(const char* extension_id, char** url, bb_error** error);

/* ---- Log sink -------------------------------------------------------------------------------- */

typedef enum bb_log_level { BB_LOG_DEFAULT = 0, BB_LOG_ERROR = 1 } bb_log_level;

/* Receives one log record: its level, subsystem ("ai.omrik.velto"), category ("bridge") and
 * rendered message, each borrowed for the call only. */
typedef void (*bb_log_function)(void* context, bb_log_level level, const char* subsystem,
                                const char* category, const char* message);

/* Sends every log record of the library, of this process's every thread, to `function` with
 * `context`; NULL restores the default, which writes to syslog. A record reaches the function on
 * the thread whose call logged it, while that call runs: bb_install_host_manifests logs on its
 * caller's thread, the bridge service on its loop's thread. Records logged on several threads at
 * once reach the function at once, so it must be safe to call from several threads.
 *
 * When it returns, the previous function is called no more (calls of it already running on
 * other threads have finished), so its context may be freed. The function must not call
 * bb_set_log_sink itself: that fails with BB_ERROR_WRONG_THREAD. Any thread. */
BB_API bb_status bb_set_log_sink(bb_log_function function, void* context, bb_error** error);

/* ---- The host's loop ------------------------------------------------------------------------- */

/* A piece of the library's work that the host's loop runs later. The host calls exactly one of
 * bb_task_run and bb_task_free on each task it is given, on the loop's thread. */
typedef struct bb_task bb_task;

/* Runs the task and frees it: the host's loop calls it, from the loop's own turn (never inside
 * the bb_loop_functions call that handed the task over). */
BB_API void bb_task_run(bb_task* task);

/* Frees a task unrun: for a timer's task after `cancel`, and for every task still queued when
 * the loop quits for good. NULL is allowed. */
BB_API void bb_task_free(bb_task* task);

/* The host's main loop, as the bridge service uses it. The library copies the structure; the
 * functions are called with `context` as given. */
typedef struct bb_loop_functions {
  void* context;
  /* Required. Queues `task` to run on the loop's thread after every task queued before it, and
   * not inside this call (not even when called on the loop's thread). Called from any thread. */
  void (*post)(void* context, bb_task* task);
  /* Required. Runs `task` on the loop's thread once `seconds` have passed on a monotonic clock
   * that counts on while the machine sleeps (CLOCK_BOOTTIME on Linux, mach_continuous_time or
   * DispatchTime's wall-independent clock on the Mac); zero or less runs it soon, never inside
   * this call. Returns the host's name for the timer (any value, NULL too), passed to `cancel`.
   * Called on the loop's thread. */
  void* (*run_after)(void* context, double seconds, bb_task* task);
  /* Cancels the timer that `run_after` returned, before its task ran (the library never cancels
   * one whose task ran): the host then frees the task with bb_task_free, now or on a later turn,
   * and never runs it. NULL when the host cannot cancel: the task then runs when due and does
   * nothing. Called on the loop's thread. */
  void (*cancel)(void* context, void* timer);
  /* Whether the calling thread is the loop's; called on any thread, often, so cheap. NULL: the
   * loop's thread is the one that calls bb_service_create. */
  bool (*is_loop_thread)(void* context);
  /* Called once, on whichever thread lets go of the loop last, when nothing of the library uses
   * the loop any more: after bb_service_free, once every task handed over has been run or
   * freed. The host may free `context` there. NULL when there is nothing to release. */
  void (*release)(void* context);
} bb_loop_functions;

/* ---- The bridge service ---------------------------------------------------------------------- */

/* The application's end of the bridge: listens on the Unix socket that the helpers connect to,
 * keeps the registry of connected extensions and serves tap verdicts, page translations and the
 * per-browser status list.
 *
 * Threads: the service belongs to its loop's thread. Every bb_service_ function is called there
 * (elsewhere it fails with BB_ERROR_WRONG_THREAD, or gives false, 0 or NULL), except
 * bb_service_verdict and bb_service_translate_page, which any thread may call. Every callback of
 * the service (completions, observers, greetings) runs on the loop's thread, from a task of the
 * loop, never inside the call that started it. The service logs through the log sink, on the
 * loop's thread. */
typedef struct bb_service bb_service;

/* A stopped service on the loop `loop` describes, for the socket at `socket_path` (NULL: the
 * bridge's default, under $XDG_RUNTIME_DIR on Linux), that introduces itself to each new
 * connection with `app_version` (e.g. "2.4.1"). Nothing is opened yet. Fails
 * (BB_ERROR_INVALID_ARGUMENT) when `loop`, its `post` or `run_after`, or `app_version` is NULL,
 * or for a relative `socket_path`. On any failure `loop->release` is not called: the loop's
 * context stays the caller's. Any thread. */
BB_API bb_status bb_service_create(const bb_loop_functions* loop, const char* socket_path,
                                   const char* app_version, bb_service** service, bb_error** error);

/* Frees the service: stops it, closes its connections, and waits for its socket thread. From
 * then on none of its callbacks runs: the completions of its waiting calls never run, its
 * observers and greeting functions are called no more. On the loop's thread, also from one of
 * the service's own callbacks (the rest is then done from a task of the loop); on another
 * thread it is handed to the loop, and callbacks already running may still finish. NULL is
 * allowed. */
BB_API void bb_service_free(bb_service* service);

/* Starts listening, and gives every sandboxed browser a socket of its own. On failure logs
 * "bridge could not listen at <path>: <reason>" and stays stopped (bb_service_is_listening
 * false; a later start tries again): the status is BB_OK all the same, as the service reports
 * its state rather than errors. Does nothing while started. */
BB_API bb_status bb_service_start(bb_service* service, bb_error** error);

/* Stops listening, removes the socket files and closes every connection. The registry empties
 * as the closes are handled, after this returns. Waiting verdicts and translations end by their
 * own timers or by those closes, their completions on the loop as ever. */
BB_API bb_status bb_service_stop(bb_service* service, bb_error** error);

/* Whether the service listens; false for NULL or off the loop's thread. */
BB_API bool bb_service_is_listening(const bb_service* service);

/* The socket path; lives as long as the service. Any thread. NULL for NULL. */
BB_API const char* bb_service_socket_path(const bb_service* service);

/* Rescans the browser profiles under `application_support` (NULL: the user's own) for the
 * extension, as bb_presence_scan does; statuses observers hear of it when the result differs.
 * Blocks on the disk. Fails as bb_presence_scan does. */
BB_API bb_status bb_service_refresh_presence(bb_service* service, const char* application_support,
                                             const char* const* extra_extension_ids,
                                             size_t extra_extension_id_count, bb_error** error);

/* Ends one waiting call early. Made by the caller, given to one call, freed by the caller (any
 * time: freeing does not cancel). bb_cancellation_cancel may be called on any thread, any number
 * of times: the call then completes at once, from a task of the loop, with its value for
 * "nothing is known" (BB_VERDICT_TIMEOUT, false); before the call reached the loop's thread, it
 * ends as it starts; after it completed, nothing happens. */
typedef struct bb_cancellation bb_cancellation;

BB_API bb_status bb_cancellation_create(bb_cancellation** cancellation, bb_error** error);
BB_API void bb_cancellation_cancel(bb_cancellation* cancellation);
BB_API void bb_cancellation_free(bb_cancellation* cancellation);

/* The answer to "did an extension claim this tap?". */
typedef enum bb_verdict {
  BB_VERDICT_MINE = 0,    /* the extension handles it: stay silent */
  BB_VERDICT_NO_TEXT = 1, /* the extension saw it and found nothing to read */
  BB_VERDICT_PAUSED = 2,  /* the extension is paused by its user: stay silent */
  BB_VERDICT_TIMEOUT = 3  /* nothing is known: no report in time, or cancelled */
} bb_verdict;

typedef void (*bb_verdict_function)(void* context, bb_verdict verdict);

/* The verdict on the application's tap at `tap_at` (seconds since the Unix epoch) in the
 * frontmost application `frontmost_bundle_id` (NULL: none known, and nothing counts): the result
 * of a report from a connection of that application within 0.3 s of the tap, whether it came
 * before or comes up to 0.15 s after it, else BB_VERDICT_TIMEOUT. `done` is called exactly once
 * with `context`, on the loop's thread, unless the service is freed first. `cancellation` (NULL:
 * none) ends it early. Logs "bridge tap verdict=<v> waited_ms=<n>". Fails
 * (BB_ERROR_INVALID_ARGUMENT, `done` never called) for a NULL service or `done`, a tap_at that
 * is not finite, or a bundle identifier that is not UTF-8. Any thread. */
BB_API bb_status bb_service_verdict(bb_service* service, double tap_at,
                                    const char* frontmost_bundle_id, bb_verdict_function done,
                                    void* context, bb_cancellation* cancellation, bb_error** error);

typedef void (*bb_translate_function)(void* context, bool translated);

/* Asks every greeted connection of the browser `bundle_id` to translate the page at (x, y), in
 * the caller's screen coordinates. `done` gets true when one reports success; false when nobody
 * is there to ask or the service is stopped, when all refuse or go away, when `timeout` seconds
 * pass first, or when cancelled. Completion and cancellation as for bb_service_verdict. Logs
 * "bridge translatePage ok=<b> result=<reason>" when it asked somebody. Fails
 * (BB_ERROR_INVALID_ARGUMENT) for a NULL service or `done`, a NULL or non-UTF-8 `bundle_id`, or
 * coordinates or a timeout that are not finite. Any thread. */
BB_API bb_status bb_service_translate_page(bb_service* service, double x, double y,
                                           const char* bundle_id, double timeout,
                                           bb_translate_function done, void* context,
                                           bb_cancellation* cancellation, bb_error** error);

/* The per-browser status list: one row per catalog browser that is connected, found installed
 * or sighted, in catalog order. */
typedef struct bb_statuses bb_statuses;
typedef struct bb_browser_status bb_browser_status;

BB_API bb_status bb_service_statuses(const bb_service* service, bb_statuses** statuses,
                                     bb_error** error);
BB_API size_t bb_statuses_count(const bb_statuses* statuses);
/* The row at `index`, owned by the snapshot; NULL at or past the count. */
BB_API const bb_browser_status* bb_statuses_at(const bb_statuses* statuses, size_t index);
BB_API void bb_statuses_free(bb_statuses* statuses);

BB_API const bb_browser* bb_browser_status_browser(const bb_browser_status* status);
/* At least one greeted connection is from this browser. */
BB_API bool bb_browser_status_connected(const bb_browser_status* status);
/* Found by the presence scan. */
BB_API bool bb_browser_status_installed(const bb_browser_status* status);
/* The extension identifier to offer when connecting; NULL when none is known. */
BB_API const char* bb_browser_status_extension_id(const bb_browser_status* status);

/* The helper connections, in ascending id order, greeted or not yet. */
typedef struct bb_connections bb_connections;
typedef struct bb_connection bb_connection;

BB_API bb_status bb_service_connections(const bb_service* service, bb_connections** connections,
                                        bb_error** error);
BB_API size_t bb_connections_count(const bb_connections* connections);
/* The row at `index`, owned by the snapshot; NULL at or past the count. */
BB_API const bb_connection* bb_connections_at(const bb_connections* connections, size_t index);
BB_API void bb_connections_free(bb_connections* connections);

/* The server's id of the connection (positive); 0 for NULL. */
BB_API int64_t bb_connection_id(const bb_connection* connection);
BB_API bool bb_connection_greeted(const bb_connection* connection);
/* What the greeting said, each NULL when it was not said (or before the greeting): the browser's
 * bundle identifier, the extension's origin ("chrome-extension://<id>/"), its version, and the
 * key it awaits taps with ("Alt"). */
BB_API const char* bb_connection_browser_bundle_id(const bb_connection* connection);
BB_API const char* bb_connection_origin(const bb_connection* connection);
BB_API const char* bb_connection_extension_version(const bb_connection* connection);
BB_API const char* bb_connection_key(const bb_connection* connection);
/* The extension identifier in the origin; NULL when there is none. */
BB_API const char* bb_connection_extension_id(const bb_connection* connection);

/* What an observer is told about: the property changed, read it afresh. */
typedef enum bb_property {
  BB_PROPERTY_CONNECTIONS = 0,
  BB_PROPERTY_PRESENCE = 1,
  BB_PROPERTY_IS_LISTENING = 2,
  BB_PROPERTY_STATUSES = 3 /* told whenever connections or presence change */
} bb_property;

/* Keeps one observer or greeting function registered until bb_subscription_free, which removes
 * it (it is not called again, not even by a notification in progress). Freed on the loop's
 * thread, before or after its service. */
typedef struct bb_subscription bb_subscription;

typedef void (*bb_observer_function)(void* context);

/* Calls `function` with `context` on the loop's thread after each change of `property`.
 * *subscription receives the registration. The function may call the service's functions,
 * bb_service_free among them. */
BB_API bb_status bb_service_observe(bb_service* service, bb_property property,
                                    bb_observer_function function, void* context,
                                    bb_subscription** subscription, bb_error** error);

typedef void (*bb_greeting_function)(void* context, const bb_browser* browser);

/* Calls `function` with `context` and the catalog entry, on the loop's thread, when a catalog
 * browser gets its first greeted connection. */
BB_API bb_status bb_service_on_browser_greeted(bb_service* service, bb_greeting_function function,
                                               void* context, bb_subscription** subscription,
                                               bb_error** error);

/* NULL is allowed. On the loop's thread. */
BB_API void bb_subscription_free(bb_subscription* subscription);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* BROWSER_BRIDGE_H */
