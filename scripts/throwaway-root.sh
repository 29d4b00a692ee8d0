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

# apt-get update in the root. A mirror that is a frozen copy (a snapshot of unstable, say) serves
# a Release file past its Valid-Until date, which apt refuses unless told that this is known: then
# it is told so, in the root only, and says so. The signatures are checked all the same.
throwaway_root_apt_update() {
  if chroot "$root" apt-get update -qq 2>"$root/apt-update.log"; then
    rm -f "$root/apt-update.log"
    return
  fi
  if ! grep -q 'is expired' "$root/apt-update.log"; then
    cat "$root/apt-update.log" >&2
    return 1
  fi
  echo "the mirror's Release file is past its Valid-Until date: taken as a frozen copy"
  echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/50frozen-mirror"
  rm -f "$root/apt-update.log"
  chroot "$root" apt-get update -qq
}
