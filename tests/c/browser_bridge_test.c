/*
 * The C interface used from a C11 program, as a C host application would, against real files:
 * a fresh home in a temporary folder (HOME, a private XDG_RUNTIME_DIR, the Linux desktop's
 * layout, a PATH holding only a "chromium" launcher so that Chromium counts as installed), a
 * helper program in it, browsers' data folders made as a browser makes them, a real listening
 * socket.
 *
 *   browser_bridge_test HELPER
 *
 * HELPER is the VeltoBridge program, which the service's cases start as a browser does, speaking
 * the native-messaging frames on its standard streams; the service runs on a loop written here
 * (a queue and timerfds under poll), on the main thread, and every callback is checked to run
 * there.
 *
 * Prints "ok" or "FAIL" per case, each failed check with its line, and the closing line
 * "N passed, M failed" (cases); exits 1 when a case failed. Every function of the header is
 * called here (the exported-symbols test checks that).
 */
#define _XOPEN_SOURCE 700

#include <browser_bridge/browser_bridge.h>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* ---- Checks ---------------------------------------------------------------------------------- */

static const char* current_case = "";
static int case_failures = 0;

static bool check_that(bool ok, const char* what, int line) {
  if (!ok) {
    ++case_failures;
    fprintf(stderr, "%s:%d: in %s: %s\n", __FILE__, line, current_case, what);
  }
  return ok;
}

#define CHECK(condition) check_that((condition), #condition, __LINE__)

static bool check_text(const char* actual, const char* expected, const char* what, int line) {
  const bool same =
      (actual == NULL || expected == NULL) ? actual == expected : strcmp(actual, expected) == 0;
  if (!same) {
    ++case_failures;
    fprintf(stderr, "%s:%d: in %s: %s is \"%s\", not \"%s\"\n", __FILE__, line, current_case, what,
            actual == NULL ? "(NULL)" : actual, expected == NULL ? "(NULL)" : expected);
  }
  return same;
}

#define CHECK_TEXT(actual, expected) check_text((actual), (expected), #actual, __LINE__)

static bool contains(const char* text, const char* part) {
  return text != NULL && part != NULL && strstr(text, part) != NULL;
}

/* ---- Files ----------------------------------------------------------------------------------- */

/* vsnprintf into `buffer`, ending the program on a path too long for it (never in a sane
 * temporary folder). */
static void format_into(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int length = vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  if (length < 0 || (size_t)length >= size) {
    fprintf(stderr, "a path too long for its buffer: %s\n", buffer);
    exit(2);
  }
}

static char home[PATH_MAX];
static char helper[PATH_MAX];
static char socket_path[PATH_MAX];

/* A path under the home, from a format. The result lives until the next call with the same
 * buffer. */
static const char* in_home(char* buffer, const char* format, ...) {
  char relative[PATH_MAX];
  va_list arguments;
  va_start(arguments, format);
  const int length = vsnprintf(relative, sizeof relative, format, arguments);
  va_end(arguments);
  if (length < 0 || (size_t)length >= sizeof relative) {
    fprintf(stderr, "a path too long for its buffer: %s\n", relative);
    exit(2);
  }
  format_into(buffer, PATH_MAX, "%s/%s", home, relative);
  return buffer;
}

static bool make_folders(const char* path) {
  char partial[PATH_MAX];
  format_into(partial, sizeof partial, "%s", path);
  for (char* slash = strchr(partial + 1, '/'); slash != NULL; slash = strchr(slash + 1, '/')) {
    *slash = '\0';
    if (mkdir(partial, 0755) != 0 && errno != EEXIST) return false;
    *slash = '/';
  }
  return mkdir(partial, 0755) == 0 || errno == EEXIST;
}

static bool write_file(const char* path, const char* content) {
  FILE* file = fopen(path, "w");
  if (file == NULL) return false;
  const bool written = fputs(content, file) >= 0;
  return fclose(file) == 0 && written;
}

/* The file's whole content (free it), or NULL. */
static char* read_file(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  size_t size = 0;
  char* content = malloc(1);
  char chunk[4096];
  size_t got;
  while (content != NULL && (got = fread(chunk, 1, sizeof chunk, file)) > 0) {
    char* grown = realloc(content, size + got + 1);
    if (grown == NULL) {
      free(content);
      content = NULL;
      break;
    }
    content = grown;
    memcpy(content + size, chunk, got);
    size += got;
  }
  fclose(file);
  if (content != NULL) content[size] = '\0';
  return content;
}

static bool exists(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0;
}

static int remove_entry(const char* path, const struct stat* status, int kind, struct FTW* walk) {
  (void)status;
  (void)kind;
  (void)walk;
  return remove(path);
}

static void remove_tree(const char* path) {
  nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

/* ---- Log capture ----------------------------------------------------------------------------- */

enum { max_records = 32 };

struct log_capture {
  int count;
  bb_log_level levels[max_records];
  char messages[max_records][512];
  bool other_fields_wrong; /* a record whose subsystem or category was not the bridge's */
  pthread_t expected_thread;
  bool on_other_thread; /* a record delivered on another thread than expected_thread */
  bb_status nested_set; /* what bb_set_log_sink said when called from the function */
  bool try_nested_set;
};

static void capture(void* context, bb_log_level level, const char* subsystem, const char* category,
                    const char* message) {
  struct log_capture* log = context;
  if (strcmp(subsystem, "ai.omrik.velto") != 0 || strcmp(category, "bridge") != 0) {
    log->other_fields_wrong = true;
  }
  if (!pthread_equal(pthread_self(), log->expected_thread)) log->on_other_thread = true;
  if (log->try_nested_set) log->nested_set = bb_set_log_sink(NULL, NULL, NULL);
  if (log->count < max_records) {
    log->levels[log->count] = level;
    snprintf(log->messages[log->count], sizeof log->messages[0], "%s", message);
  }
  ++log->count;
}

static void start_capture(struct log_capture* log) {
  memset(log, 0, sizeof *log);
  log->expected_thread = pthread_self();
  bb_status status = bb_set_log_sink(capture, log, NULL);
  CHECK(status == BB_OK);
}

static void stop_capture(void) {
  CHECK(bb_set_log_sink(NULL, NULL, NULL) == BB_OK);
}

/* ---- Shorthands ------------------------------------------------------------------------------ */

static const char* const chrome_store_id = "jnfkhagpcedblmoijpkgfhanclebodmh";
static const char* const edge_store_id = "bmgchdpkelfajoinhcpbmkdgelaifojn";
static const char* const third_id = "pcjeidnbkalhmgofcejpbndikhlgamfo";
static const char* const developer_id = "abcdefghijklmnopabcdefghijklmnop";

static bb_install_report* install(const char* helper_path, const char* const* extra_ids,
                                  size_t extra_count) {
  bb_install_report* report = NULL;
  bb_error* error = NULL;
  const bb_status status =
      bb_install_host_manifests(helper_path, NULL, extra_ids, extra_count, &report, &error);
  if (!CHECK(status == BB_OK)) fprintf(stderr, "  %s\n", bb_error_message(error));
  CHECK(error == NULL);
  bb_error_free(error);
  return report;
}

static const char* browser_id_of_row(const bb_install_row* row) {
  return bb_browser_id(bb_install_row_browser(row));
}

static bb_doctor_report* doctor(const char* helper_path) {
  bb_doctor_report* report = NULL;
  CHECK(bb_doctor_check(helper_path, NULL, socket_path, NULL, 0, &report, NULL) == BB_OK);
  return report;
}

/* The report's row for the install of the browser `id` of `kind`, or NULL. */
static const bb_doctor_row* doctor_row(const bb_doctor_report* report, const char* id,
                                       bb_install_kind kind) {
  for (size_t i = 0; i < bb_doctor_report_count(report); ++i) {
    const bb_doctor_row* row = bb_doctor_report_at(report, i);
    if (strcmp(bb_browser_id(bb_doctor_row_browser(row)), id) == 0 &&
        bb_doctor_row_install_kind(row) == kind) {
      return row;
    }
  }
  return NULL;
}

/* A listening socket at `path` (close it), or -1. */
static int listen_at(const char* path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  format_into(address.sun_path, sizeof address.sun_path, "%s", path);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (bind(fd, (const struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* ---- Cases ----------------------------------------------------------------------------------- */

static void version_of_header_and_library(void) {
  CHECK_TEXT(bb_version(), BB_VERSION_STRING);
  CHECK(bb_version_number() == BB_VERSION_NUMBER);
  CHECK(BB_VERSION_NUMBER == BB_VERSION_MAJOR * 10000 + BB_VERSION_MINOR * 100 + BB_VERSION_PATCH);
}

static void catalog_in_order_with_lookups(void) {
  CHECK(bb_catalog_count() == 14);
  CHECK(bb_catalog_at(bb_catalog_count()) == NULL);
  const bb_browser* first = bb_catalog_at(0);
  CHECK_TEXT(bb_browser_name(first), "Chrome");
  CHECK_TEXT(bb_browser_id(first), "Google/Chrome");
  CHECK_TEXT(bb_browser_bundle_id_at(first, 0), "com.google.Chrome");
  CHECK(bb_browser_bundle_id_at(first, 1) == NULL);
  CHECK_TEXT(bb_browser_name(bb_catalog_at(13)), "Arc");
  for (size_t i = 0; i < bb_catalog_count(); ++i) {
    const bb_browser* browser = bb_catalog_at(i);
    CHECK(bb_browser_bundle_id_count(browser) == 1);
    CHECK(bb_catalog_find_bundle_id(bb_browser_bundle_id_at(browser, 0)) == browser);
    /* The Edge channels, entries 7 to 10, are served by the Edge add-ons store. */
    CHECK_TEXT(bb_browser_store_extension_id(browser),
               (i >= 6 && i <= 9) ? edge_store_id : chrome_store_id);
    for (size_t j = 0; j < i; ++j)
      CHECK(strcmp(bb_browser_id(bb_catalog_at(j)), bb_browser_id(browser)) != 0);
  }

  static const struct {
    const char* bundle_id;
    const char* browser_id; /* NULL: no browser */
  } lookups[] = {
      {"com.google.Chrome", "Google/Chrome"},
      {"COM.GOOGLE.CHROME", "Google/Chrome"},
      {"com.google.chrome.beta", "Google/Chrome Beta"},
      {"com.google.Chrome.app.abcdef", "Google/Chrome"},
      {"com.google.Chrome.app.", NULL},
      {"com.google.Chrome.application", NULL},
      {"com.microsoft.edgemac.Dev", "Microsoft Edge Dev"},
      {"com.microsoft.edgemac.app.x", "Microsoft Edge"},
      {"company.thebrowser.Browser", "Arc/User Data"},
      {"com.example.unknown", NULL},
      {"", NULL},
      {"com.google.Chrome\xff", NULL},
  };
  for (size_t i = 0; i < sizeof lookups / sizeof lookups[0]; ++i) {
    const bb_browser* found = bb_catalog_find_bundle_id(lookups[i].bundle_id);
    check_text(found == NULL ? NULL : bb_browser_id(found), lookups[i].browser_id,
               lookups[i].bundle_id, __LINE__);
  }
  CHECK(bb_catalog_find_bundle_id(NULL) == NULL);
  CHECK(bb_browser_name(NULL) == NULL && bb_browser_bundle_id_count(NULL) == 0);
}

/* Calls that the interface refuses: each gives its code, a message naming what is wrong, and
 * leaves its out-parameter NULL (*cleared); none writes anything. An out-parameter starts out
 * holding `unset`, so that the call must clear it. */
static max_align_t unset;
#define UNSET(type) ((type*)(void*)&unset)

static bb_status try_install(const char* helper_path, const char* base, const char* const* ids,
                             size_t count, bool* cleared, bb_error** error) {
  bb_install_report* report = UNSET(bb_install_report);
  const bb_status status = bb_install_host_manifests(helper_path, base, ids, count, &report, error);
  *cleared = report == NULL;
  return status;
}
static bb_status try_decode(const char* bytes, size_t length, bool* cleared, bb_error** error) {
  bb_hint_memory* memory = UNSET(bb_hint_memory);
  const bb_status status = bb_hint_memory_decode(bytes, length, &memory, error);
  *cleared = memory == NULL;
  return status;
}

static bb_status refused_relative_helper(bool* cleared, bb_error** error) {
  return try_install("opt/VeltoBridge", NULL, NULL, 0, cleared, error);
}
static bb_status refused_null_helper(bool* cleared, bb_error** error) {
  return try_install(NULL, NULL, NULL, 0, cleared, error);
}
static bb_status refused_helper_not_utf8(bool* cleared, bb_error** error) {
  return try_install("/opt/Velto\xff", NULL, NULL, 0, cleared, error);
}
static bb_status refused_relative_base(bool* cleared, bb_error** error) {
  return try_install(helper, "config", NULL, 0, cleared, error);
}
static bb_status refused_extra_id(bool* cleared, bb_error** error) {
  static const char* const ids[] = {"abcdefghijklmnopabcdefghijklmnop", "not-an-id"};
  return try_install(helper, NULL, ids, 2, cleared, error);
}
static bb_status refused_extra_ids_null(bool* cleared, bb_error** error) {
  return try_install(helper, NULL, NULL, 1, cleared, error);
}
static bb_status refused_no_report(bool* cleared, bb_error** error) {
  *cleared = true;
  return bb_install_host_manifests(helper, NULL, NULL, 0, NULL, error);
}
static bb_status refused_uninstall_relative(bool* cleared, bb_error** error) {
  bb_install_report* report = UNSET(bb_install_report);
  const bb_status status = bb_uninstall_host_manifests("./config", &report, error);
  *cleared = report == NULL;
  return status;
}
static bb_status refused_presence_extra_id(bool* cleared, bb_error** error) {
  static const char* const ids[] = {"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"};
  bb_presence_report* report = UNSET(bb_presence_report);
  const bb_status status = bb_presence_scan(NULL, ids, 1, &report, error);
  *cleared = report == NULL;
  return status;
}
static bb_status refused_doctor_relative_socket(bool* cleared, bb_error** error) {
  bb_doctor_report* report = UNSET(bb_doctor_report);
  const bb_status status =
      bb_doctor_check(helper, NULL, "run/browser.sock", NULL, 0, &report, error);
  *cleared = report == NULL;
  return status;
}
static bb_status refused_seen_without_memory(bool* cleared, bb_error** error) {
  *cleared = true;
  return bb_hint_memory_record_seen(NULL, "Google/Chrome", NULL, 1.0, error);
}
static bb_status refused_seen_at_nan(bool* cleared, bb_error** error) {
  bb_hint_memory* memory = NULL;
  *cleared = bb_hint_memory_create(&memory, NULL) == BB_OK;
  const bb_status status = bb_hint_memory_record_seen(memory, "Google/Chrome", NULL, NAN, error);
  bb_hint_memory_free(memory);
  return status;
}
static bb_status refused_url(bool* cleared, bb_error** error) {
  char* url = UNSET(char);
  const bb_status status = bb_extension_connect_url("a b", &url, error);
  *cleared = url == NULL;
  return status;
}
static bb_status refused_decode_not_json(bool* cleared, bb_error** error) {
  return try_decode("nope", 4, cleared, error);
}
static bb_status refused_decode_no_browsers(bool* cleared, bb_error** error) {
  return try_decode("{}", 2, cleared, error);
}
static bb_status refused_decode_no_misses(bool* cleared, bb_error** error) {
  static const char bytes[] = "{\"browsers\":{\"Google/Chrome\":{\"lastSeen\":1}}}";
  return try_decode(bytes, sizeof bytes - 1, cleared, error);
}
static bb_status refused_decode_cut(bool* cleared, bb_error** error) {
  /* The length counts, not the NUL: the text cut after "{" is no JSON. */
  return try_decode("{\"browsers\":{}}", 1, cleared, error);
}

static void refusals_name_what_is_wrong(void) {
  static const struct {
    const char* name;
    bb_status (*call)(bool* cleared, bb_error** error);
    bb_status code;
    const char* message;
  } refusals[] = {
      {"relative helper", refused_relative_helper, BB_ERROR_INVALID_ARGUMENT,
       "helper_path must be an absolute path"},
      {"no helper", refused_null_helper, BB_ERROR_INVALID_ARGUMENT, "helper_path must not be NULL"},
      {"helper not UTF-8", refused_helper_not_utf8, BB_ERROR_INVALID_ARGUMENT,
       "helper_path is not UTF-8"},
      {"relative base", refused_relative_base, BB_ERROR_INVALID_ARGUMENT,
       "application_support must be an absolute path"},
      {"bad extra id", refused_extra_id, BB_ERROR_INVALID_ARGUMENT,
       "extra_extension_ids[1] is not an extension identifier"},
      {"extra ids NULL", refused_extra_ids_null, BB_ERROR_INVALID_ARGUMENT,
       "extra_extension_ids must not be NULL"},
      {"no report", refused_no_report, BB_ERROR_INVALID_ARGUMENT, "report must not be NULL"},
      {"uninstall relative", refused_uninstall_relative, BB_ERROR_INVALID_ARGUMENT,
       "application_support must be an absolute path"},
      {"presence bad id", refused_presence_extra_id, BB_ERROR_INVALID_ARGUMENT,
       "extra_extension_ids[0] is not an extension identifier"},
      {"doctor relative socket", refused_doctor_relative_socket, BB_ERROR_INVALID_ARGUMENT,
       "socket_path must be an absolute path"},
      {"seen without memory", refused_seen_without_memory, BB_ERROR_INVALID_ARGUMENT,
       "memory must not be NULL"},
      {"seen at NaN", refused_seen_at_nan, BB_ERROR_INVALID_ARGUMENT,
       "now must be a finite number"},
      {"URL from a bad id", refused_url, BB_ERROR_INVALID_ARGUMENT,
       "extension_id cannot stand in a URL"},
      {"decode not JSON", refused_decode_not_json, BB_ERROR_DECODE, "not JSON"},
      {"decode without browsers", refused_decode_no_browsers, BB_ERROR_DECODE,
       "browsers is missing"},
      {"decode without misses", refused_decode_no_misses, BB_ERROR_DECODE,
       "browsers.\"Google/Chrome\".misses is missing"},
      {"decode cut short", refused_decode_cut, BB_ERROR_DECODE, "not JSON"},
  };
  char config[PATH_MAX];
  for (size_t i = 0; i < sizeof refusals / sizeof refusals[0]; ++i) {
    bool cleared = false;
    bb_error* error = NULL;
    const bb_status status = refusals[i].call(&cleared, &error);
    const bool ok = status == refusals[i].code && bb_error_code(error) == refusals[i].code &&
                    contains(bb_error_message(error), refusals[i].message) && cleared;
    if (!check_that(ok, refusals[i].name, __LINE__)) {
      fprintf(stderr, "  status %d, message \"%s\"\n", (int)status, bb_error_message(error));
    }
    bb_error_free(error);
    /* Without an error object the code alone tells. */
    CHECK(refusals[i].call(&cleared, NULL) == refusals[i].code && cleared);
  }
  CHECK(!exists(in_home(config, ".config")));
  CHECK(bb_error_code(NULL) == BB_ERROR_INVALID_ARGUMENT);
  CHECK_TEXT(bb_error_message(NULL), "");
  bb_error_free(NULL);
  bb_string_free(NULL);
}

static void installer_writes_keeps_and_reports(void) {
  char path[PATH_MAX], file[PATH_MAX];
  struct log_capture log;
  start_capture(&log);

  /* Chromium is installed but has never run: no data folder, no row, nothing made. */
  bb_install_report* report = install(helper, NULL, 0);
  CHECK(bb_install_report_count(report) == 0);
  CHECK(bb_install_report_at(report, 0) == NULL);
  CHECK(!exists(in_home(path, ".config")));
  bb_install_report_free(report);

  /* Started once: its manifest is written, and the log says so. */
  CHECK(make_folders(in_home(path, ".config/chromium/Default")));
  report = install(helper, NULL, 0);
  CHECK(bb_install_report_count(report) == 1);
  const bb_install_row* row = bb_install_report_at(report, 0);
  CHECK_TEXT(browser_id_of_row(row), "Chromium");
  CHECK(bb_install_row_outcome(row) == BB_OUTCOME_WRITTEN);
  CHECK_TEXT(bb_install_row_message(row), "");
  CHECK_TEXT(bb_install_row_manifest_path(row),
             in_home(file, ".config/chromium/NativeMessagingHosts/ai.omrik.velto.json"));
  char* manifest = read_file(file);
  char expected_path[PATH_MAX + 16];
  snprintf(expected_path, sizeof expected_path, "\"path\" : \"%s\",\n", helper);
  CHECK(contains(manifest, expected_path));
  CHECK(contains(manifest, "\"chrome-extension://pcjeidnbkalhmgofcejpbndikhlgamfo/\"\n  ],"));
  free(manifest);
  bb_install_report_free(report);
  CHECK(log.count == 1 && log.levels[0] == BB_LOG_DEFAULT);
  CHECK_TEXT(log.messages[0], "bridge manifest written for Chromium");

  /* Again: unchanged, and nothing logged. A browser whose hosts folder cannot be made fails
   * on its own row, before the others, in catalog order, with an error-level line. */
  CHECK(make_folders(in_home(path, ".config/google-chrome")));
  CHECK(write_file(in_home(path, ".config/google-chrome/NativeMessagingHosts"), "in the way"));
  report = install(helper, NULL, 0);
  CHECK(bb_install_report_count(report) == 2);
  const bb_install_row* chrome = bb_install_report_at(report, 0);
  CHECK_TEXT(browser_id_of_row(chrome), "Google/Chrome");
  CHECK(bb_install_row_outcome(chrome) == BB_OUTCOME_FAILED);
  CHECK(contains(bb_install_row_message(chrome), in_home(path, ".config/google-chrome")));
  CHECK(contains(bb_install_row_manifest_path(chrome),
                 "/google-chrome/NativeMessagingHosts/ai.omrik.velto.json"));
  CHECK(bb_install_row_outcome(bb_install_report_at(report, 1)) == BB_OUTCOME_UNCHANGED);
  CHECK(log.count == 2 && log.levels[1] == BB_LOG_ERROR);
  CHECK(contains(log.messages[1], "bridge manifest failed for Chrome: "));
  bb_install_report_free(report);
  CHECK(remove(in_home(path, ".config/google-chrome/NativeMessagingHosts")) == 0);

  /* A developer's extension is allowed beside the published three, and goes again without. */
  const char* const extra[] = {developer_id};
  report = install(helper, extra, 1);
  CHECK(bb_install_row_outcome(bb_install_report_at(report, 1)) == BB_OUTCOME_WRITTEN);
  manifest = read_file(file);
  CHECK(contains(manifest, "\"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\""));
  free(manifest);
  bb_install_report_free(report);
  report = install(helper, NULL, 0);
  CHECK(bb_install_row_outcome(bb_install_report_at(report, 1)) == BB_OUTCOME_WRITTEN);
  manifest = read_file(file);
  CHECK(!contains(manifest, developer_id));
  free(manifest);
  bb_install_report_free(report);

  CHECK(!log.other_fields_wrong && !log.on_other_thread);
  stop_capture();
}

/* A sandboxed browser gets a copy of the helper inside its sandbox; doctor follows its state. */
static void sandboxed_install_and_its_copy(void) {
  char path[PATH_MAX], copy[PATH_MAX];
  CHECK(make_folders(in_home(path, ".var/app/org.chromium.Chromium/config/chromium/Default")));
  bb_install_report* report = install(helper, NULL, 0);
  bool flatpak_written = false;
  for (size_t i = 0; i < bb_install_report_count(report); ++i) {
    const bb_install_row* row = bb_install_report_at(report, i);
    if (contains(bb_install_row_manifest_path(row), "/.var/app/org.chromium.Chromium/")) {
      flatpak_written = bb_install_row_outcome(row) == BB_OUTCOME_WRITTEN;
    }
  }
  CHECK(flatpak_written);
  bb_install_report_free(report);
  in_home(copy, ".var/app/org.chromium.Chromium/velto/VeltoBridge");
  CHECK(exists(copy));

  bb_doctor_report* checked = doctor(helper);
  const bb_doctor_row* row = doctor_row(checked, "Chromium", BB_INSTALL_FLATPAK);
  if (CHECK(row != NULL)) {
    CHECK_TEXT(bb_doctor_row_sandbox(row), "org.chromium.Chromium");
    CHECK_TEXT(bb_doctor_row_helper_path(row), copy);
    CHECK(bb_doctor_row_helper_current(row) == BB_YES);
    CHECK(bb_doctor_row_manifest(row) == BB_MANIFEST_OK && bb_doctor_row_ready(row));
    /* Its runtime folder does not exist: the application cannot reach it there. */
    CHECK(bb_doctor_row_socket_reachable(row) == BB_NO);
  }
  bb_doctor_report_free(checked);

  /* A newer helper: the copy is stale, and the row says how to mend it. */
  FILE* file = fopen(helper, "a");
  CHECK(file != NULL && fputs("# version 2\n", file) >= 0);
  if (file != NULL) fclose(file);
  checked = doctor(helper);
  row = doctor_row(checked, "Chromium", BB_INSTALL_FLATPAK);
  CHECK(row != NULL && bb_doctor_row_helper_current(row) == BB_NO && bb_doctor_row_fix(row));
  bb_doctor_report_free(checked);
  bb_install_report_free(install(helper, NULL, 0));
  checked = doctor(helper);
  row = doctor_row(checked, "Chromium", BB_INSTALL_FLATPAK);
  CHECK(row != NULL && bb_doctor_row_helper_current(row) == BB_YES && !bb_doctor_row_fix(row));
  bb_doctor_report_free(checked);
}

static void doctor_finds_what_is_missing(void) {
  char path[PATH_MAX], other[PATH_MAX], leftover[PATH_MAX];
  bb_doctor_report* report = doctor(helper);
  CHECK_TEXT(bb_doctor_report_socket_path(report), socket_path);
  CHECK(!bb_doctor_report_listening(report));
  CHECK(bb_doctor_report_at(report, bb_doctor_report_count(report)) == NULL);
  const bb_doctor_row* row = doctor_row(report, "Chromium", BB_INSTALL_NATIVE);
  if (CHECK(row != NULL)) {
    CHECK_TEXT(bb_doctor_row_sandbox(row), "");
    CHECK_TEXT(bb_doctor_row_data_folder(row), in_home(path, ".config/chromium/"));
    CHECK_TEXT(bb_doctor_row_manifest_path(row),
               in_home(path, ".config/chromium/NativeMessagingHosts/ai.omrik.velto.json"));
    CHECK(bb_doctor_row_manifest(row) == BB_MANIFEST_OK);
    CHECK_TEXT(bb_doctor_row_helper_path(row), helper);
    CHECK(bb_doctor_row_helper(row) == BB_HELPER_OK);
    CHECK(bb_doctor_row_helper_current(row) == BB_UNKNOWN);
    CHECK(bb_doctor_row_socket_reachable(row) == BB_UNKNOWN);
    CHECK(bb_doctor_row_leftover_count(row) == 0 && bb_doctor_row_leftover_at(row, 0) == NULL);
    CHECK(bb_doctor_row_fix(row) == NULL);
    CHECK(bb_doctor_row_ready(row));
  }
  CHECK(bb_doctor_report_ready(report));
  bb_doctor_report_free(report);

  /* The application listening at the socket. */
  const int listener = listen_at(socket_path);
  CHECK(listener >= 0);
  report = doctor(helper);
  CHECK(bb_doctor_report_listening(report));
  bb_doctor_report_free(report);
  if (listener >= 0) close(listener);
  unlink(socket_path);

  /* Manifests that name another helper than the one asked about; a helper that cannot run. */
  format_into(other, sizeof other, "%s/opt/Other", home);
  report = doctor(other);
  row = doctor_row(report, "Chromium", BB_INSTALL_NATIVE);
  CHECK(row != NULL && bb_doctor_row_manifest(row) == BB_MANIFEST_DIFFERENT);
  CHECK(row != NULL && bb_doctor_row_helper(row) == BB_HELPER_MISSING && !bb_doctor_row_ready(row));
  CHECK(!bb_doctor_report_ready(report));
  bb_doctor_report_free(report);
  CHECK(chmod(helper, 0644) == 0);
  report = doctor(helper);
  row = doctor_row(report, "Chromium", BB_INSTALL_NATIVE);
  CHECK(row != NULL && bb_doctor_row_helper(row) == BB_HELPER_NOT_EXECUTABLE);
  CHECK(row != NULL && bb_doctor_row_fix(row) != NULL);
  bb_doctor_report_free(report);
  CHECK(chmod(helper, 0755) == 0);

  /* A temporary file an interrupted write left (older than a minute) is shown, and the next
   * install clears it. */
  in_home(leftover, ".config/chromium/NativeMessagingHosts/.ai.omrik.velto.json.abcde12345.tmp");
  CHECK(write_file(leftover, "{"));
  const struct timespec old[2] = {{time(NULL) - 3600, 0}, {time(NULL) - 3600, 0}};
  CHECK(utimensat(AT_FDCWD, leftover, old, AT_SYMLINK_NOFOLLOW) == 0);
  report = doctor(helper);
  row = doctor_row(report, "Chromium", BB_INSTALL_NATIVE);
  CHECK(row != NULL && bb_doctor_row_leftover_count(row) == 1);
  CHECK_TEXT(bb_doctor_row_leftover_at(row, 0), leftover);
  bb_doctor_report_free(report);
  bb_install_report_free(install(helper, NULL, 0));
  CHECK(!exists(leftover));
}

static void presence_lists_found_extensions_in_order(void) {
  char path[PATH_MAX];
  bb_presence_report* report = NULL;
  CHECK(bb_presence_scan(NULL, NULL, 0, &report, NULL) == BB_OK);
  CHECK(bb_presence_report_count(report) == 0 && bb_presence_report_at(report, 0) == NULL);
  bb_presence_report_free(report);

  /* Found in two profiles, listed in the fixed order whatever the profiles' order; a folder that
   * is no profile, and an extension not permitted, count for nothing. */
  CHECK(make_folders(in_home(path, ".config/chromium/Profile 3/Extensions/%s", third_id)));
  CHECK(make_folders(in_home(path, ".config/chromium/Default/Extensions/%s", chrome_store_id)));
  CHECK(make_folders(in_home(path, ".config/chromium/Guest Profile/Extensions/%s", edge_store_id)));
  CHECK(make_folders(in_home(path, ".config/chromium/Profile 1/Extensions/%s", developer_id)));
  CHECK(bb_presence_scan(NULL, NULL, 0, &report, NULL) == BB_OK);
  CHECK(bb_presence_report_count(report) == 1);
  const bb_presence_row* row = bb_presence_report_at(report, 0);
  CHECK_TEXT(bb_browser_name(bb_presence_row_browser(row)), "Chromium");
  CHECK(bb_presence_row_extension_id_count(row) == 2);
  CHECK_TEXT(bb_presence_row_extension_id_at(row, 0), chrome_store_id);
  CHECK_TEXT(bb_presence_row_extension_id_at(row, 1), third_id);
  CHECK(bb_presence_row_extension_id_at(row, 2) == NULL);
  bb_presence_report_free(report);

  /* Asked for, the developer's build is found too, after the published ones. */
  const char* const extra[] = {developer_id};
  CHECK(bb_presence_scan(NULL, extra, 1, &report, NULL) == BB_OK);
  row = bb_presence_report_at(report, 0);
  CHECK(bb_presence_row_extension_id_count(row) == 3);
  CHECK_TEXT(bb_presence_row_extension_id_at(row, 2), developer_id);
  bb_presence_report_free(report);
}

static void uninstall_removes_only_ours(void) {
  char path[PATH_MAX], mine[PATH_MAX];
  in_home(mine, ".config/chromium/NativeMessagingHosts/other.json");
  CHECK(write_file(mine, "{}\n"));
  /* Chrome's install and Chromium's two each had a manifest. */
  bb_install_report* report = NULL;
  CHECK(bb_uninstall_host_manifests(NULL, &report, NULL) == BB_OK);
  CHECK(bb_install_report_count(report) == 3);
  for (size_t i = 0; i < bb_install_report_count(report); ++i) {
    const bb_install_row* row = bb_install_report_at(report, i);
    CHECK(bb_install_row_outcome(row) == BB_OUTCOME_REMOVED);
    CHECK_TEXT(bb_install_row_message(row), "");
  }
  CHECK_TEXT(browser_id_of_row(bb_install_report_at(report, 0)), "Google/Chrome");
  bb_install_report_free(report);
  CHECK(!exists(in_home(path, ".config/chromium/NativeMessagingHosts/ai.omrik.velto.json")));
  CHECK(!exists(in_home(path, ".var/app/org.chromium.Chromium/velto")));
  CHECK(exists(mine));
  CHECK(exists(helper));

  CHECK(bb_uninstall_host_manifests(NULL, &report, NULL) == BB_OK);
  for (size_t i = 0; i < bb_install_report_count(report); ++i) {
    CHECK(bb_install_row_outcome(bb_install_report_at(report, i)) == BB_OUTCOME_ABSENT);
  }
  bb_install_report_free(report);
}

/* The persisted form's dates count from 2001-01-01, the Mac's reference date. */
static const double reference_date = 978307200.0;
static const double day = 86400.0;

static char* encoded(const bb_hint_memory* memory) {
  char* bytes = NULL;
  size_t length = 0;
  CHECK(bb_hint_memory_encode(memory, &bytes, &length, NULL) == BB_OK);
  CHECK(bytes != NULL && strlen(bytes) == length);
  return bytes;
}

/* Whether the sightings at `now` list `id`, with `extension_id` (NULL: none recorded). */
static bool sighted(const bb_hint_memory* memory, double now, const char* id,
                    const char* extension_id) {
  bb_sightings* sightings = NULL;
  CHECK(bb_hint_memory_sightings(memory, now, &sightings, NULL) == BB_OK);
  bool found = false;
  for (size_t i = 0; i < bb_sightings_count(sightings); ++i) {
    if (strcmp(bb_sightings_browser_id_at(sightings, i), id) != 0) continue;
    const char* recorded = bb_sightings_extension_id_at(sightings, i);
    found = extension_id == NULL ? recorded == NULL
                                 : recorded != NULL && strcmp(recorded, extension_id) == 0;
  }
  CHECK(bb_sightings_browser_id_at(sightings, bb_sightings_count(sightings)) == NULL);
  bb_sightings_free(sightings);
  return found;
}

static void connect_hints_remember_and_decide(void) {
  const double now = 1767225600.0; /* 2026-01-01 */
  bb_hint_memory* memory = NULL;
  CHECK(bb_hint_memory_create(&memory, NULL) == BB_OK);
  char* bytes = encoded(memory);
  CHECK_TEXT(bytes, "{\"browsers\":{}}");
  bb_string_free(bytes);

  /* A sighting, then one without an identifier: the identifier stays, misses start again. */
  CHECK(bb_hint_memory_record_seen(memory, "Google/Chrome", chrome_store_id, now - day, NULL) ==
        BB_OK);
  CHECK(bb_hint_memory_record_miss(memory, "Google/Chrome", NULL) == BB_OK);
  CHECK(bb_hint_memory_record_seen(memory, "Google/Chrome", NULL, now, NULL) == BB_OK);
  bytes = encoded(memory);
  char expected[256];
  snprintf(expected, sizeof expected,
           "{\"browsers\":{\"Google/Chrome\":{\"extensionID\":\"%s\",\"lastSeen\":%.0f,"
           "\"misses\":0}}}",
           chrome_store_id, now - reference_date);
  CHECK_TEXT(bytes, expected);

  /* Decoded again, the same bytes. */
  bb_hint_memory* again = NULL;
  CHECK(bb_hint_memory_decode(bytes, strlen(bytes), &again, NULL) == BB_OK);
  char* bytes_again = encoded(again);
  CHECK_TEXT(bytes_again, bytes);
  bb_string_free(bytes_again);
  bb_string_free(bytes);
  bb_hint_memory_free(again);

  /* Misses: the sighting counts for two, not for three. */
  static const struct {
    int misses;
    bool sighted;
  } misses[] = {{1, true}, {2, true}, {3, false}, {4, false}};
  int counted = 0;
  for (size_t i = 0; i < sizeof misses / sizeof misses[0]; ++i) {
    while (counted < misses[i].misses) {
      CHECK(bb_hint_memory_record_miss(memory, "Google/Chrome", NULL) == BB_OK);
      ++counted;
    }
    CHECK(sighted(memory, now, "Google/Chrome", chrome_store_id) == misses[i].sighted);
    CHECK(bb_hint_shows_at_once("Google/Chrome", false, memory, now) == misses[i].sighted);
  }

  /* Thirty days: a sighting just inside counts, one exactly that old does not. */
  static const struct {
    double age;
    bool counts;
  } ages[] = {{2591999.0, true}, {2592000.0, false}, {-day, true}};
  for (size_t i = 0; i < sizeof ages / sizeof ages[0]; ++i) {
    CHECK(bb_hint_memory_record_seen(memory, "Chromium", NULL, now - ages[i].age, NULL) == BB_OK);
    CHECK(sighted(memory, now, "Chromium", NULL) == ages[i].counts);
    CHECK(bb_hint_shows_at_once("Chromium", false, memory, now) == ages[i].counts);
    CHECK(!bb_hint_shows_at_once("Chromium", true, memory, now));
  }

  /* A snooze of a browser never seen: only its end is recorded, misses change nothing, it is
   * not sighted; the hint waits for the end of the snooze, which holds no more at its end. */
  CHECK(bb_hint_shows_on_sight("Vivaldi", false, memory, now));
  CHECK(bb_hint_memory_snooze(memory, "Vivaldi", now, NULL) == BB_OK);
  CHECK(bb_hint_memory_record_miss(memory, "Vivaldi", NULL) == BB_OK);
  bytes = encoded(memory);
  snprintf(expected, sizeof expected, "\"Vivaldi\":{\"misses\":0,\"snoozedUntil\":%.0f}",
           now + 7 * day - reference_date);
  CHECK(contains(bytes, expected));
  bb_string_free(bytes);
  CHECK(!sighted(memory, now, "Vivaldi", NULL));
  CHECK(!bb_hint_shows_on_sight("Vivaldi", false, memory, now + 7 * day - 1));
  CHECK(bb_hint_shows_on_sight("Vivaldi", false, memory, now + 7 * day));
  CHECK(!bb_hint_shows_on_sight("Vivaldi", true, memory, now + 8 * day));

  /* A snooze that ends now does not hold a sighted browser back; one a second longer does. */
  CHECK(bb_hint_memory_record_seen(memory, "Arc/User Data", NULL, now, NULL) == BB_OK);
  CHECK(bb_hint_memory_snooze(memory, "Arc/User Data", now - 7 * day, NULL) == BB_OK);
  CHECK(bb_hint_shows_at_once("Arc/User Data", false, memory, now));
  CHECK(bb_hint_memory_snooze(memory, "Arc/User Data", now - 7 * day + 1, NULL) == BB_OK);
  CHECK(!bb_hint_shows_at_once("Arc/User Data", false, memory, now));
  CHECK(!bb_hint_shows_at_once(NULL, false, memory, now));
  CHECK(!bb_hint_shows_on_sight("Vivaldi", false, NULL, now));
  bb_hint_memory_free(memory);

  /* A file the Mac application wrote. */
  static const char mac[] =
      "{\"browsers\":{\"Google/Chrome\":{\"lastSeen\":788918400.5,\"misses\":1,"
      "\"extensionID\":\"pcjeidnbkalhmgofcejpbndikhlgamfo\",\"snoozedUntil\":null,\"x\":[]}}}";
  CHECK(bb_hint_memory_decode(mac, sizeof mac - 1, &memory, NULL) == BB_OK);
  CHECK(sighted(memory, reference_date + 788918400.5 + day, "Google/Chrome", third_id));
  bb_hint_memory_free(memory);

  char* url = NULL;
  CHECK(bb_extension_connect_url(chrome_store_id, &url, NULL) == BB_OK);
  CHECK_TEXT(url,
             "chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/src/options/"
             "options.html#velto-for-mac");
  bb_string_free(url);
}

static void* install_on_this_thread(void* argument) {
  struct log_capture* log = argument;
  log->expected_thread = pthread_self();
  bb_install_report_free(install(helper, NULL, 0));
  return NULL;
}

static void log_sink_on_the_callers_thread(void) {
  char path[PATH_MAX];
  struct log_capture log;
  start_capture(&log);
  /* A record reaches the function on the thread whose call logged it. */
  CHECK(make_folders(in_home(path, ".config/chromium/Default")));
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, install_on_this_thread, &log) == 0);
  CHECK(pthread_join(thread, NULL) == 0);
  /* Chrome's, and Chromium's native and sandboxed installs. */
  CHECK(log.count == 3 && !log.on_other_thread && !log.other_fields_wrong);
  CHECK_TEXT(log.messages[1], "bridge manifest written for Chromium");

  /* From inside the function the sink cannot be replaced. */
  log.expected_thread = pthread_self();
  log.try_nested_set = true;
  CHECK(remove(in_home(path, ".config/chromium/NativeMessagingHosts/ai.omrik.velto.json")) == 0);
  bb_install_report_free(install(helper, NULL, 0));
  CHECK(log.count == 4 && log.nested_set == BB_ERROR_WRONG_THREAD);

  /* Taken away, the function is called no more. */
  stop_capture();
  CHECK(remove(in_home(path, ".config/chromium/NativeMessagingHosts/ai.omrik.velto.json")) == 0);
  bb_install_report_free(install(helper, NULL, 0));
  CHECK(log.count == 4);
  bb_install_report* report = NULL;
  CHECK(bb_uninstall_host_manifests(NULL, &report, NULL) == BB_OK);
  bb_install_report_free(report);
}

/* ---- A loop of the test's own ---------------------------------------------------------------- */

/* The host's main loop as a C host might write it: a queue of tasks that any thread may add to,
 * woken through an eventfd, and timers on timerfds of CLOCK_BOOTTIME, all turned by poll on the
 * test's main thread. */

struct loop_timer {
  int fd;
  bb_task* task;
  struct loop_timer* next;
};

struct loop_item {
  bb_task* task;
  struct loop_item* next;
};

static struct {
  pthread_t thread;
  pthread_mutex_t lock;
  struct loop_item* first; /* guarded by lock */
  struct loop_item* last;  /* guarded by lock */
  int wake;
  struct loop_timer* timers;
  int timers_cancelled;
  int released;
  /* Callbacks that ran on another thread than the loop's. */
  int off_thread_callbacks;
} loop = {.lock = PTHREAD_MUTEX_INITIALIZER, .wake = -1};

static void note_thread(void) {
  if (!pthread_equal(pthread_self(), loop.thread)) ++loop.off_thread_callbacks;
}

static void loop_post(void* context, bb_task* task) {
  (void)context;
  struct loop_item* item = malloc(sizeof *item);
  if (item == NULL) abort();
  item->task = task;
  item->next = NULL;
  pthread_mutex_lock(&loop.lock);
  if (loop.last != NULL) {
    loop.last->next = item;
  } else {
    loop.first = item;
  }
  loop.last = item;
  pthread_mutex_unlock(&loop.lock);
  const uint64_t one = 1;
  if (write(loop.wake, &one, sizeof one) != sizeof one) abort();
}

static void* loop_run_after(void* context, double seconds, bb_task* task) {
  (void)context;
  note_thread();
  struct loop_timer* timer = malloc(sizeof *timer);
  if (timer == NULL) abort();
  timer->fd = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer->fd < 0) abort();
  /* At least a nanosecond: zero disarms a timerfd. */
  const double capped = seconds < 1e6 ? seconds : 1e6;
  const long long nanoseconds = capped > 1e-9 ? (long long)(capped * 1e9) : 1;
  struct itimerspec setting = {{0, 0}, {0, 0}};
  setting.it_value.tv_sec = (time_t)(nanoseconds / 1000000000);
  setting.it_value.tv_nsec = (long)(nanoseconds % 1000000000);
  timerfd_settime(timer->fd, 0, &setting, NULL);
  timer->task = task;
  timer->next = loop.timers;
  loop.timers = timer;
  return timer;
}

/* Takes the timer out of the list and closes it; the task is the caller's. */
static bb_task* loop_take_timer(struct loop_timer* timer) {
  for (struct loop_timer** link = &loop.timers; *link != NULL; link = &(*link)->next) {
    if (*link == timer) {
      *link = timer->next;
      break;
    }
  }
  bb_task* task = timer->task;
  close(timer->fd);
  free(timer);
  return task;
}

static void loop_cancel(void* context, void* timer) {
  (void)context;
  note_thread();
  ++loop.timers_cancelled;
  bb_task_free(loop_take_timer(timer));
}

static bool loop_is_loop_thread(void* context) {
  (void)context;
  return pthread_equal(pthread_self(), loop.thread);
}

static void loop_release(void* context) {
  (void)context;
  ++loop.released;
}

static const bb_loop_functions loop_functions = {NULL,        loop_post,           loop_run_after,
                                                 loop_cancel, loop_is_loop_thread, loop_release};

/* One turn: waits up to `milliseconds` (and for `fd` too when it is not -1), then runs what is
 * due: the tasks queued, then the timers that fired. Returns whether `fd` is readable. */
static bool loop_turn(int milliseconds, int fd) {
  struct pollfd fds[64];
  struct loop_timer* polled[64];
  nfds_t count = 0;
  fds[count++] = (struct pollfd){loop.wake, POLLIN, 0};
  if (fd >= 0) fds[count++] = (struct pollfd){fd, POLLIN, 0};
  const nfds_t first_timer = count;
  for (struct loop_timer* timer = loop.timers; timer != NULL && count < 64; timer = timer->next) {
    polled[count] = timer;
    fds[count++] = (struct pollfd){timer->fd, POLLIN, 0};
  }
  if (poll(fds, count, milliseconds) < 0 && errno != EINTR) abort();
  uint64_t ignored;
  if (fds[0].revents & POLLIN) (void)!read(loop.wake, &ignored, sizeof ignored);
  /* Only the tasks queued by now: those they queue run on the next turn. */
  pthread_mutex_lock(&loop.lock);
  struct loop_item* item = loop.first;
  loop.first = loop.last = NULL;
  pthread_mutex_unlock(&loop.lock);
  while (item != NULL) {
    struct loop_item* next = item->next;
    bb_task_run(item->task);
    free(item);
    item = next;
  }
  /* A task run above may have cancelled a timer polled here: only those still listed fire. */
  for (nfds_t i = first_timer; i < count; ++i) {
    if (!(fds[i].revents & POLLIN)) continue;
    for (struct loop_timer* timer = loop.timers; timer != NULL; timer = timer->next) {
      if (timer == polled[i]) {
        bb_task_run(loop_take_timer(timer));
        break;
      }
    }
  }
  return fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0;
}

/* Turns the loop until *flag is set, for at most ten seconds (a fault, never a slow machine, keeps
 * a flag from being set that long); whether it was set. */
static bool loop_until(const bool* flag) {
  for (int turn = 0; turn < 1000 && !*flag; ++turn) loop_turn(10, -1);
  return *flag;
}

/* Frees what is still queued: the loop quits for good. */
static void loop_drain(void) {
  while (loop.timers != NULL) bb_task_free(loop_take_timer(loop.timers));
  for (;;) {
    pthread_mutex_lock(&loop.lock);
    struct loop_item* item = loop.first;
    loop.first = loop.last = NULL;
    pthread_mutex_unlock(&loop.lock);
    if (item == NULL) break;
    while (item != NULL) {
      struct loop_item* next = item->next;
      bb_task_free(item->task);
      free(item);
      item = next;
    }
  }
}

/* ---- A browser with the real helper ---------------------------------------------------------- */

extern char** environ;

/* The helper program the service's tests start, as a browser does: given on the command line. */
static const char* helper_program = NULL;

struct browser {
  pid_t pid;
  int to_helper;   /* the helper's standard input: frames for it */
  int from_helper; /* its standard output: frames from it */
};

/* Starts the helper for the browser `bundle_id` with the extension's origin, its socket the
 * service's. */
static bool browser_start(struct browser* browser, const char* bundle_id) {
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char origin[80];
  format_into(origin, sizeof origin, "chrome-extension://%s/", chrome_store_id);
  char* const arguments[] = {(char*)helper_program, origin, NULL};
  setenv("VELTO_BRIDGE_SOCKET", socket_path, 1);
  setenv("VELTO_BRIDGE_BROWSER", bundle_id, 1);
  setenv("VELTO_BRIDGE_RETRY_SECONDS", "0.05", 1);
  const int spawned =
      posix_spawn(&browser->pid, helper_program, &actions, NULL, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  browser->to_helper = in[1];
  browser->from_helper = out[0];
  return spawned == 0;
}

/* Writes one native-messaging frame: the length in four little-endian bytes, then the JSON. */
static bool browser_send(const struct browser* browser, const char* json) {
  const size_t length = strlen(json);
  unsigned char frame[4096];
  if (length + 4 > sizeof frame) return false;
  for (int i = 0; i < 4; ++i) frame[i] = (unsigned char)(length >> (8 * i));
  memcpy(frame + 4, json, length);
  return write(browser->to_helper, frame, length + 4) == (ssize_t)(length + 4);
}

static bool read_fully(int fd, unsigned char* into, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, into, size);
    if (n <= 0) return false;
    into += n;
    size -= (size_t)n;
  }
  return true;
}

/* The next frame from the helper into `json` (NUL-terminated), turning the loop while it waits
 * (the service answers from there); false at the end of the stream or after ten seconds. */
static bool browser_receive(const struct browser* browser, char* json, size_t size) {
  int turns = 0;
  while (!loop_turn(10, browser->from_helper)) {
    if (++turns == 1000) return false;
  }
  unsigned char header[4];
  if (!read_fully(browser->from_helper, header, 4)) return false;
  const size_t length =
      header[0] | (size_t)header[1] << 8 | (size_t)header[2] << 16 | (size_t)header[3] << 24;
  if (length + 1 > size) return false;
  if (!read_fully(browser->from_helper, (unsigned char*)json, length)) return false;
  json[length] = '\0';
  return true;
}

/* Closes the helper's standard input, as a browser does when the page goes; its exit status. */
static int browser_quit(struct browser* browser) {
  close(browser->to_helper);
  int status = -1;
  while (waitpid(browser->pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(browser->from_helper);
  return status;
}

/* ---- The service on the loop ----------------------------------------------------------------- */

/* What the service's callbacks saw. */
static struct {
  int listening_told;
  int connections_told;
  int statuses_told;
  int presence_told;
  const bb_browser* greeted;
  int greetings;
  bool greeted_set;
  bool connected;
  bb_service* service; /* read by the observers */
} seen;

/* Frees the service from inside its own observer. */
static void free_service(void* context);

static void count_change(void* context) {
  note_thread();
  ++*(int*)context;
}

static void on_connections(void* context) {
  note_thread();
  ++*(int*)context;
  bb_connections* now = NULL;
  if (bb_service_connections(seen.service, &now, NULL) == BB_OK) {
    const bb_connection* first = bb_connections_at(now, 0);
    seen.connected = first != NULL && bb_connection_greeted(first);
  }
  bb_connections_free(now);
}

static void on_greeted(void* context, const bb_browser* browser) {
  note_thread();
  (void)context;
  seen.greeted = browser;
  ++seen.greetings;
  seen.greeted_set = true;
}

static bb_service* service = NULL;

static void free_service(void* context) {
  (void)context;
  note_thread();
  bb_service_free(service);
  service = seen.service = NULL;
}

struct verdict_result {
  bool done;
  bb_verdict verdict;
};

static void verdict_done(void* context, bb_verdict verdict) {
  note_thread();
  struct verdict_result* result = context;
  CHECK(!result->done);
  result->done = true;
  result->verdict = verdict;
}

struct translate_result {
  bool done;
  bool translated;
};

static void translate_done(void* context, bool translated) {
  note_thread();
  struct translate_result* result = context;
  CHECK(!result->done);
  result->done = true;
  result->translated = translated;
}

static double now_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* The "id" of a translatePage request the helper framed; -1 when it is none. */
static long translate_request_id(const char* json) {
  if (!contains(json, "\"t\":\"translatePage\"")) return -1;
  const char* id = strstr(json, "\"id\":");
  return id == NULL ? -1 : strtol(id + 5, NULL, 10);
}

static bb_subscription* subscriptions[5];
static struct browser chrome;

struct off_thread_call {
  bb_status start;
  bb_status statuses;
  bool listening;
  struct verdict_result* verdict;
  bb_status verdict_status;
};

static void* call_off_the_loop(void* context) {
  struct off_thread_call* call = context;
  call->start = bb_service_start(service, NULL);
  bb_statuses* statuses = NULL;
  call->statuses = bb_service_statuses(service, &statuses, NULL);
  bb_statuses_free(statuses);
  call->listening = bb_service_is_listening(service);
  /* Any thread may ask for a verdict: it completes on the loop's thread. */
  call->verdict_status = bb_service_verdict(service, now_seconds(), "com.example.Other",
                                            verdict_done, call->verdict, NULL, NULL);
  return NULL;
}

static const bb_browser_status* status_named(const bb_statuses* statuses, const char* name) {
  for (size_t i = 0; i < bb_statuses_count(statuses); ++i) {
    const bb_browser_status* status = bb_statuses_at(statuses, i);
    if (strcmp(bb_browser_name(bb_browser_status_browser(status)), name) == 0) return status;
  }
  return NULL;
}

static void service_listens_and_greets_on_the_loop(void) {
  loop.thread = pthread_self();
  loop.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  CHECK(loop.wake >= 0);

  /* Refused: no loop, a loop without its functions, a relative socket path. */
  bb_loop_functions no_post = loop_functions;
  no_post.post = NULL;
  bb_error* error = NULL;
  CHECK(bb_service_create(NULL, socket_path, "2.4.1", &service, &error) ==
        BB_ERROR_INVALID_ARGUMENT);
  CHECK(service == NULL);
  CHECK(contains(bb_error_message(error), "loop"));
  bb_error_free(error);
  CHECK(bb_service_create(&no_post, socket_path, "2.4.1", &service, NULL) ==
        BB_ERROR_INVALID_ARGUMENT);
  CHECK(bb_service_create(&loop_functions, "run/browser.sock", "2.4.1", &service, NULL) ==
        BB_ERROR_INVALID_ARGUMENT);
  CHECK(loop.released == 0);

  CHECK(bb_service_create(&loop_functions, socket_path, "2.4.1", &service, &error) == BB_OK);
  CHECK(error == NULL && service != NULL);
  seen.service = service;
  CHECK_TEXT(bb_service_socket_path(service), socket_path);
  CHECK(!bb_service_is_listening(service));
  CHECK(bb_service_observe(service, BB_PROPERTY_IS_LISTENING, count_change, &seen.listening_told,
                           &subscriptions[0], NULL) == BB_OK);
  CHECK(bb_service_observe(service, BB_PROPERTY_CONNECTIONS, on_connections, &seen.connections_told,
                           &subscriptions[1], NULL) == BB_OK);
  CHECK(bb_service_observe(service, BB_PROPERTY_STATUSES, count_change, &seen.statuses_told,
                           &subscriptions[2], NULL) == BB_OK);
  CHECK(bb_service_observe(service, BB_PROPERTY_PRESENCE, count_change, &seen.presence_told,
                           &subscriptions[3], NULL) == BB_OK);
  CHECK(bb_service_on_browser_greeted(service, on_greeted, NULL, &subscriptions[4], NULL) == BB_OK);
  bb_subscription* unused_subscription = NULL;
  CHECK(bb_service_observe(service, (bb_property)42, count_change, NULL, &unused_subscription,
                           NULL) == BB_ERROR_INVALID_ARGUMENT);
  CHECK(unused_subscription == NULL);

  /* Off the loop's thread the service refuses; a verdict may start there. */
  struct verdict_result other = {false, BB_VERDICT_MINE};
  struct off_thread_call call = {BB_OK, BB_OK, true, &other, BB_ERROR_INTERNAL};
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, call_off_the_loop, &call) == 0);
  CHECK(pthread_join(thread, NULL) == 0);
  CHECK(call.start == BB_ERROR_WRONG_THREAD && call.statuses == BB_ERROR_WRONG_THREAD);
  CHECK(!call.listening && call.verdict_status == BB_OK);
  /* Nothing counts for an application without connections: timeout at the deadline. */
  CHECK(loop_until(&other.done) && other.verdict == BB_VERDICT_TIMEOUT);

  CHECK(bb_service_start(service, NULL) == BB_OK);
  CHECK(bb_service_is_listening(service) && seen.listening_told == 1);
  CHECK(exists(socket_path));

  /* A browser starts the helper; the extension greets through it. */
  CHECK(browser_start(&chrome, "com.google.Chrome"));
  CHECK(browser_send(&chrome, "{\"t\":\"hello\",\"v\":1,\"ext\":\"1.4.2\",\"key\":\"Alt\"}"));
  CHECK(loop_until(&seen.greeted_set));
  CHECK_TEXT(bb_browser_name(seen.greeted), "Chrome");
  CHECK(loop_until(&seen.connected));
  CHECK(seen.connections_told >= 2 && seen.statuses_told >= 2);

  bb_connections* connections = NULL;
  CHECK(bb_service_connections(service, &connections, NULL) == BB_OK);
  CHECK(bb_connections_count(connections) == 1 && bb_connections_at(connections, 1) == NULL);
  const bb_connection* connection = bb_connections_at(connections, 0);
  CHECK(bb_connection_id(connection) > 0 && bb_connection_greeted(connection));
  CHECK_TEXT(bb_connection_browser_bundle_id(connection), "com.google.Chrome");
  char origin[80];
  format_into(origin, sizeof origin, "chrome-extension://%s/", chrome_store_id);
  CHECK_TEXT(bb_connection_origin(connection), origin);
  CHECK_TEXT(bb_connection_extension_id(connection), chrome_store_id);
  CHECK_TEXT(bb_connection_extension_version(connection), "1.4.2");
  CHECK_TEXT(bb_connection_key(connection), "Alt");
  bb_connections_free(connections);
  CHECK(bb_connection_id(NULL) == 0 && bb_connection_origin(NULL) == NULL);

  /* Chrome connected; Chromium, whose profile holds the extension, found once rescanned. */
  const int presence_before = seen.presence_told;
  CHECK(bb_service_refresh_presence(service, NULL, NULL, 0, NULL) == BB_OK);
  CHECK(seen.presence_told == presence_before + 1);
  CHECK(bb_service_refresh_presence(service, "relative", NULL, 0, NULL) ==
        BB_ERROR_INVALID_ARGUMENT);
  bb_statuses* statuses = NULL;
  CHECK(bb_service_statuses(service, &statuses, NULL) == BB_OK);
  CHECK(bb_statuses_at(statuses, bb_statuses_count(statuses)) == NULL);
  const bb_browser_status* first = status_named(statuses, "Chrome");
  const bb_browser_status* second = status_named(statuses, "Chromium");
  /* In catalog order. */
  CHECK(first == bb_statuses_at(statuses, 0) && second > first);
  CHECK_TEXT(bb_browser_name(bb_browser_status_browser(first)), "Chrome");
  CHECK(bb_browser_status_connected(first) && !bb_browser_status_installed(first));
  CHECK_TEXT(bb_browser_status_extension_id(first), chrome_store_id);
  CHECK_TEXT(bb_browser_name(bb_browser_status_browser(second)), "Chromium");
  CHECK(!bb_browser_status_connected(second) && bb_browser_status_installed(second));
  bb_statuses_free(statuses);
  CHECK(bb_browser_status_browser(NULL) == NULL && !bb_browser_status_connected(NULL));
  CHECK(!bb_browser_status_installed(NULL) && bb_browser_status_extension_id(NULL) == NULL);
  CHECK(bb_statuses_count(NULL) == 0 && bb_connections_count(NULL) == 0);
  CHECK(seen.greetings == 1);
}

static void service_gives_verdicts_and_translations(void) {
  /* The extension reports the tap; the verdict on it, for the frontmost Chrome, is "mine". */
  const double tap = now_seconds();
  char report[128];
  format_into(report, sizeof report, "{\"t\":\"tap\",\"at\":%.0f,\"r\":\"mine\"}", tap * 1000);
  CHECK(browser_send(&chrome, report));
  struct verdict_result verdict = {false, BB_VERDICT_TIMEOUT};
  CHECK(bb_service_verdict(service, tap, "com.google.Chrome", verdict_done, &verdict, NULL, NULL) ==
        BB_OK);
  CHECK(!verdict.done);
  CHECK(loop_until(&verdict.done) && verdict.verdict == BB_VERDICT_MINE);

  format_into(report, sizeof report, "{\"t\":\"tap\",\"at\":%.0f,\"r\":\"paused\"}",
              now_seconds() * 1000);
  CHECK(browser_send(&chrome, report));
  verdict.done = false;
  CHECK(bb_service_verdict(service, now_seconds(), "com.google.Chrome", verdict_done, &verdict,
                           NULL, NULL) == BB_OK);
  CHECK(loop_until(&verdict.done) && verdict.verdict == BB_VERDICT_PAUSED);

  /* Chrome is asked to translate through its helper, and says it did. */
  struct translate_result translation = {false, false};
  CHECK(bb_service_translate_page(service, 120.5, 80, "com.google.Chrome", 5, translate_done,
                                  &translation, NULL, NULL) == BB_OK);
  char frame[4096];
  CHECK(browser_receive(&chrome, frame, sizeof frame));
  /* The helper passes on what the service says first: that it runs. */
  while (contains(frame, "\"t\":\"app\"")) CHECK(browser_receive(&chrome, frame, sizeof frame));
  const long id = translate_request_id(frame);
  CHECK(id >= 0 && contains(frame, "120.5"));
  char answer[128];
  format_into(answer, sizeof answer, "{\"t\":\"translated\",\"id\":%ld,\"ok\":true}", id);
  CHECK(browser_send(&chrome, answer));
  CHECK(loop_until(&translation.done) && translation.translated);

  /* Nobody to ask: false, from a task of the loop. */
  translation.done = false;
  translation.translated = true;
  CHECK(bb_service_translate_page(service, 0, 0, "com.example.Nobody", 5, translate_done,
                                  &translation, NULL, NULL) == BB_OK);
  CHECK(!translation.done);
  CHECK(loop_until(&translation.done) && !translation.translated);

  /* Refusals: the callback is then never called. */
  CHECK(bb_service_verdict(service, NAN, NULL, verdict_done, &verdict, NULL, NULL) ==
        BB_ERROR_INVALID_ARGUMENT);
  CHECK(bb_service_verdict(service, tap, NULL, NULL, NULL, NULL, NULL) ==
        BB_ERROR_INVALID_ARGUMENT);
  CHECK(bb_service_translate_page(service, 0, INFINITY, "com.google.Chrome", 1, translate_done,
                                  &translation, NULL, NULL) == BB_ERROR_INVALID_ARGUMENT);
  CHECK(bb_service_translate_page(service, 0, 0, NULL, 1, translate_done, &translation, NULL,
                                  NULL) == BB_ERROR_INVALID_ARGUMENT);
  CHECK(bb_service_translate_page(NULL, 0, 0, "com.google.Chrome", 1, translate_done, &translation,
                                  NULL, NULL) == BB_ERROR_INVALID_ARGUMENT);
}

static void cancelled_calls_complete_with_nothing_known(void) {
  /* A verdict that no report answers, cancelled: timeout, its timer cancelled on the loop. */
  bb_cancellation* cancellation = NULL;
  CHECK(bb_cancellation_create(&cancellation, NULL) == BB_OK);
  struct verdict_result verdict = {false, BB_VERDICT_MINE};
  CHECK(bb_service_verdict(service, now_seconds(), "com.google.Chrome", verdict_done, &verdict,
                           cancellation, NULL) == BB_OK);
  loop_turn(0, -1);
  const int cancelled_before = loop.timers_cancelled;
  bb_cancellation_cancel(cancellation);
  bb_cancellation_cancel(cancellation);
  CHECK(loop_until(&verdict.done) && verdict.verdict == BB_VERDICT_TIMEOUT);
  CHECK(loop.timers_cancelled > cancelled_before);
  bb_cancellation_free(cancellation);

  /* Cancelled before it starts: it ends as it starts. */
  CHECK(bb_cancellation_create(&cancellation, NULL) == BB_OK);
  bb_cancellation_cancel(cancellation);
  verdict.done = false;
  verdict.verdict = BB_VERDICT_MINE;
  CHECK(bb_service_verdict(service, now_seconds(), "com.google.Chrome", verdict_done, &verdict,
                           cancellation, NULL) == BB_OK);
  bb_cancellation_free(cancellation);
  CHECK(loop_until(&verdict.done) && verdict.verdict == BB_VERDICT_TIMEOUT);

  /* A translation asked for and cancelled: false at once; the answer that follows is ignored. */
  CHECK(bb_cancellation_create(&cancellation, NULL) == BB_OK);
  struct translate_result translation = {false, true};
  CHECK(bb_service_translate_page(service, 1, 2, "com.google.Chrome", 30, translate_done,
                                  &translation, cancellation, NULL) == BB_OK);
  char frame[4096];
  long id = -1;
  while (id < 0 && browser_receive(&chrome, frame, sizeof frame)) id = translate_request_id(frame);
  CHECK(id >= 0);
  bb_cancellation_cancel(cancellation);
  CHECK(loop_until(&translation.done) && !translation.translated);
  char answer[128];
  format_into(answer, sizeof answer, "{\"t\":\"translated\",\"id\":%ld,\"ok\":true}", id);
  CHECK(browser_send(&chrome, answer));
  for (int i = 0; i < 10; ++i) loop_turn(5, -1);
  bb_cancellation_free(cancellation);
  bb_cancellation_cancel(NULL);
  bb_cancellation_free(NULL);
  CHECK(bb_cancellation_create(NULL, NULL) == BB_ERROR_INVALID_ARGUMENT);
}

static void stop_ends_pending_calls_and_free_ends_callbacks(void) {
  /* A translation waits for an answer that never comes; stopping closes its connection. */
  struct translate_result translation = {false, true};
  CHECK(bb_service_translate_page(service, 3, 4, "com.google.Chrome", 30, translate_done,
                                  &translation, NULL, NULL) == BB_OK);
  char frame[4096];
  long id = -1;
  while (id < 0 && browser_receive(&chrome, frame, sizeof frame)) id = translate_request_id(frame);
  CHECK(id >= 0);
  const int told = seen.listening_told;
  CHECK(bb_service_stop(service, NULL) == BB_OK);
  CHECK(!bb_service_is_listening(service) && seen.listening_told == told + 1);
  CHECK(!exists(socket_path));
  CHECK(loop_until(&translation.done) && !translation.translated);
  bb_connections* left = NULL;
  for (int turn = 0; turn < 1000; ++turn) {
    bb_connections_free(left);
    CHECK(bb_service_connections(service, &left, NULL) == BB_OK);
    if (bb_connections_count(left) == 0) break;
    loop_turn(10, -1);
  }
  CHECK(bb_connections_count(left) == 0 && !seen.connected);
  bb_connections_free(left);
  /* The helper ends with its browser. */
  const int status = browser_quit(&chrome);
  CHECK(WIFEXITED(status));

  /* Started again, a verdict waits; an observer frees the service as it stops: the verdict's
   * completion never runs, nor does any observer after the free. */
  CHECK(bb_service_start(service, NULL) == BB_OK && bb_service_is_listening(service));
  struct verdict_result verdict = {false, BB_VERDICT_MINE};
  CHECK(bb_service_verdict(service, now_seconds(), "com.google.Chrome", verdict_done, &verdict,
                           NULL, NULL) == BB_OK);
  bb_subscription* freeing = NULL;
  CHECK(bb_service_observe(service, BB_PROPERTY_IS_LISTENING, free_service, NULL, &freeing, NULL) ==
        BB_OK);
  const int told_before = seen.listening_told;
  const int statuses_before = seen.statuses_told;
  CHECK(bb_service_stop(service, NULL) == BB_OK);
  /* The observer subscribed before it was told; none after it, nor anything later. */
  CHECK(service == NULL && seen.listening_told == told_before + 1);
  for (int i = 0; i < 50; ++i) loop_turn(10, -1);
  CHECK(!verdict.done && seen.statuses_told == statuses_before);
  CHECK(!exists(socket_path));
  bb_subscription_free(freeing);
  /* Subscriptions outlive their service harmlessly. */
  for (size_t i = 0; i < sizeof subscriptions / sizeof subscriptions[0]; ++i) {
    bb_subscription_free(subscriptions[i]);
  }
  bb_subscription_free(NULL);
  bb_service_free(NULL);
  loop_drain();
  CHECK(loop.released == 1);
  bb_task_free(NULL);
  bb_task_run(NULL);
  CHECK(loop.off_thread_callbacks == 0);
  close(loop.wake);
}

/* ---- The home, and the run ------------------------------------------------------------------- */

static bool make_home(void) {
  const char* temporary = getenv("TMPDIR");
  format_into(home, sizeof home, "%s/bb-c-test.XXXXXX",
              temporary != NULL && temporary[0] == '/' ? temporary : P_tmpdir);
  if (mkdtemp(home) == NULL) return false;
  char path[PATH_MAX];
  char bin[PATH_MAX];
  format_into(helper, sizeof helper, "%s/opt/VeltoBridge", home);
  format_into(socket_path, sizeof socket_path, "%s/run/velto/browser.sock", home);
  in_home(bin, "bin");
  /* A launcher in PATH makes Chromium installed here whatever this machine has. */
  const bool made =
      make_folders(in_home(path, "opt")) && make_folders(bin) &&
      write_file(helper, "#!/bin/sh\n# helper, version 1\n") && chmod(helper, 0755) == 0 &&
      write_file(in_home(path, "bin/chromium"), "#!/bin/sh\n") && chmod(path, 0755) == 0 &&
      make_folders(in_home(path, "run/velto")) && chmod(in_home(path, "run"), 0700) == 0;
  if (!made) return false;
  /* Before the library's first call: the layout and the folders are read from here. */
  return setenv("HOME", home, 1) == 0 && unsetenv("XDG_CONFIG_HOME") == 0 &&
         unsetenv("XDG_DATA_HOME") == 0 &&
         setenv("XDG_RUNTIME_DIR", in_home(path, "run"), 1) == 0 && setenv("PATH", bin, 1) == 0 &&
         unsetenv("VELTO_PLATFORM_LAYOUT") == 0 && unsetenv("FLATPAK_ID") == 0 &&
         unsetenv("SNAP_NAME") == 0;
}

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    fprintf(stderr, "usage: browser_bridge_test /absolute/path/to/VeltoBridge\n");
    return 2;
  }
  helper_program = argv[1];
  if (!make_home()) {
    fprintf(stderr, "cannot make the temporary home: %s\n", strerror(errno));
    return 2;
  }
  static const struct {
    const char* name;
    void (*run)(void);
  } cases[] = {
      /* In this order: each finds the files the one before left. */
      {"version of header and library", version_of_header_and_library},
      {"catalog in order, with look-ups", catalog_in_order_with_lookups},
      {"refusals name what is wrong", refusals_name_what_is_wrong},
      {"installer writes, keeps and reports", installer_writes_keeps_and_reports},
      {"sandboxed install and its copy", sandboxed_install_and_its_copy},
      {"doctor finds what is missing", doctor_finds_what_is_missing},
      {"presence lists found extensions in order", presence_lists_found_extensions_in_order},
      {"uninstall removes only ours", uninstall_removes_only_ours},
      {"connect hints remember and decide", connect_hints_remember_and_decide},
      {"log sink on the caller's thread", log_sink_on_the_callers_thread},
      {"service listens and greets on the loop", service_listens_and_greets_on_the_loop},
      {"service gives verdicts and translations", service_gives_verdicts_and_translations},
      {"cancelled calls complete with nothing known", cancelled_calls_complete_with_nothing_known},
      {"stop ends pending calls, free ends callbacks",
       stop_ends_pending_calls_and_free_ends_callbacks},
  };
  int passed = 0;
  int failed = 0;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    current_case = cases[i].name;
    case_failures = 0;
    cases[i].run();
    if (case_failures == 0) {
      ++passed;
      printf("ok   %s\n", cases[i].name);
    } else {
      ++failed;
      printf("FAIL %s (%d checks)\n", cases[i].name, case_failures);
    }
  }
  remove_tree(home);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
