/* Writes the host manifest naming HELPER into every browser under APP_SUPPORT (default: the
 * user's own folders) and prints a line for each. Exits 1 when a browser failed. */
#include <browser_bridge/browser_bridge.h>
#include <stdio.h>

int main(int argc, char** argv) {
  static const char* const outcomes[] = {"failed", "written", "unchanged", "removed", "absent"};
  if (argc < 2) return fprintf(stderr, "usage: %s HELPER [APP_SUPPORT]\n", argv[0]), 2;
  bb_install_report* report = NULL;
  bb_error* error = NULL;
  if (bb_install_host_manifests(argv[1], argc > 2 ? argv[2] : NULL, NULL, 0, &report, &error)) {
    fprintf(stderr, "%s\n", bb_error_message(error));
    bb_error_free(error);
    return 2;
  }
  int failed = 0;
  for (size_t i = 0; i < bb_install_report_count(report); ++i) {
    const bb_install_row* row = bb_install_report_at(report, i);
    const bb_outcome outcome = bb_install_row_outcome(row);
    printf("%s: %s %s\n", bb_browser_name(bb_install_row_browser(row)), outcomes[outcome],
           outcome == BB_OUTCOME_FAILED ? bb_install_row_message(row)
                                        : bb_install_row_manifest_path(row));
    failed |= outcome == BB_OUTCOME_FAILED;
  }
  bb_install_report_free(report);
  return failed;
}
