# Sourced by scripts/cross-build.sh and scripts/install-check.sh: a throwaway Debian root in a
# temporary folder, unmounted and removed however the script ends.
#
#   throwaway_root NAME     sets $root to a new folder named after NAME, removed on exit
#
# shellcheck shell=bash

throwaway_root() {
  root=$(mktemp -d "${TMPDIR:-/tmp}/browser-bridge-$1.XXXXXX")
  # The root's /: its users (a user of ours, apt's _apt) must be able to enter it.
  chmod 0755 "$root"
  trap throwaway_root_cleanup EXIT
}

# shellcheck disable=SC2317 # run by the trap
throwaway_root_cleanup() {
  for mount in "$root/dev/pts" "$root/proc"; do
    if mountpoint -q "$mount" 2>/dev/null; then umount -l "$mount"; fi
  done
  rm -rf --one-file-system "$root" "$root.debootstrap.log"
}
