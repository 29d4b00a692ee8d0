#!/usr/bin/env bash
# The places that name velto-host's commands agree with the dispatcher's own table, which the
# hidden `velto-host --list-commands` prints:
#
#   check.sh help VELTO_HOST            velto-host --help lists exactly the dispatched commands
#   check.sh man-page VELTO_HOST PAGE   velto-host(1) (PAGE, gzipped roff) has a section for every
#                                       dispatched command, and the sections a page needs
#   check.sh readme VELTO_HOST README   the README names every dispatched command as
#                                       `velto-host COMMAND`
#   check.sh serve VELTO_HOST PAGE      `velto-host serve --help` lists exactly the commands its
#                                       session dispatches (the hidden --list-serve-commands), and
#                                       velto-host(1) names each of them
set -euo pipefail

mode=$1
host=$2
problem() { echo "velto-host commands: $*" >&2; exit 1; }

dispatched=$("$host" --list-commands)
[[ -n $dispatched ]] || problem "--list-commands printed nothing"
listed=$("$host" --help |
  awk '/^commands:/ { listed = 1; next } /^$/ { listed = 0 } listed && /^  [^ ]/ { print $1 }')
[[ -n $listed ]] || problem "--help lists no commands"

case $mode in
  help)
    missing=$(comm -23 <(sort <<<"$dispatched") <(sort <<<"$listed"))
    unknown=$(comm -13 <(sort <<<"$dispatched") <(sort <<<"$listed"))
    [[ -z $missing ]] || problem "--help does not list $(paste -sd' ' <<<"$missing")"
    [[ -z $unknown ]] || problem "--help lists $(paste -sd' ' <<<"$unknown"), which no command runs"
    echo "velto-host --help lists each of $(paste -sd' ' <<<"$dispatched")"
    ;;
  man-page)
    page=$(gzip -dc "$3")
    # The dispatcher's commands, not --help's: the page is written from --help, so a command
    # missing there would otherwise lose its section silently.
    for command in $dispatched; do
      grep -qxF ".SS \"velto-host $command\"" <<<"$page" ||
        problem "velto-host(1) has no section for $command"
    done
    for section in NAME SYNOPSIS DESCRIPTION COMMANDS "EXIT STATUS" ENVIRONMENT FILES \
      "SEE ALSO"; do
      grep -qxF ".SH $section" <<<"$page" || problem "velto-host(1) has no $section section"
    done
    echo "velto-host(1): a section for each of $(paste -sd' ' <<<"$dispatched")"
    ;;
  readme)
    for command in $dispatched; do
      grep -qE "velto-host $command([^a-z-]|\$)" "$3" || problem "$3 never names velto-host $command"
    done
    echo "the README names each of $(paste -sd' ' <<<"$dispatched")"
    ;;
  serve)
    served=$("$host" --list-serve-commands)
    [[ -n $served ]] || problem "--list-serve-commands printed nothing"
    helped=$("$host" serve --help |
      awk '/answered with its line number:$/ { on = 1; next } on && /^$/ { on = 0 } on && /^  [^ ]/ { print $1 }')
    missing=$(comm -23 <(sort <<<"$served") <(sort <<<"$helped"))
    unknown=$(comm -13 <(sort <<<"$served") <(sort <<<"$helped"))
    [[ -z $missing ]] || problem "serve --help does not list $(paste -sd' ' <<<"$missing")"
    [[ -z $unknown ]] ||
      problem "serve --help lists $(paste -sd' ' <<<"$unknown"), which no serve command runs"
    if [[ $# -ge 3 ]]; then
      page=$(gzip -dc "$3")
      for command in $served; do
        grep -qF -e "\\fB$command " -e "\\fB$command\\fR" <<<"$page" ||
          problem "velto-host(1) does not name the serve command $command"
      done
    fi
    echo "velto-host serve --help lists each of $(paste -sd' ' <<<"$served")"
    ;;
  *)
    problem "unknown mode $mode"
    ;;
esac
