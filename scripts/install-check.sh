#!/usr/bin/env bash
# Installs the built Debian packages into a throwaway minimal Debian 12 root, as a user of a lean
# system would, uses them as an ordinary user and removes them again:
#
#   bash scripts/install-check.sh [DEB_DIR]    (as root; default build/packages)
#
# DEB_DIR holds browser-bridge_*.deb and browser-bridge-dev_*.deb for this machine's
# architecture, e.g. as `BB_PACKAGE_KEEP=build/packages bash scripts/package.sh` leaves them.
# Long (a root made with debootstrap from Debian's mirror), so it is not part of scripts/test.sh.
# It needs debootstrap on this machine (installed when missing) and the network; it changes
# nothing of this machine beyond that package: the root lives in a temporary folder and is
# removed at the end, whatever happens.
#
# 1. debootstrap makes a minbase bookworm root (the Essential packages and apt), with the
#    security and update suites a Debian 12 install has, and a user without privileges.
# 2. Twice, first with --no-install-recommends, then plainly: apt-get installs
#    ./browser-bridge_*.deb, then ./browser-bridge-dev_*.deb. Each install's new packages are
#    listed with their installed size; the check fails when one of them is of X11 (libx11-*,
#    x11-*, xserver-*), Mesa (mesa-*, libgl1*, libegl*, libgbm*, libglx*) or Perl (perl,
#    perl-modules-*, libperl*; perl-base is Essential and there from the start). Only the -dev
#    package with Recommends is let through with them named: what a C++ development system
#    brings with Debian's Recommends (libasio-dev's) is not this package's to choose.
# 3. After each runtime install the user runs `velto-host --help` (exit 0) and
#    `velto-host presence --json` (exactly "[]": no browser, no extension); neither may leave a
#    file in the home folder.
# 4. apt-get purge of both packages and autoremove --purge of what they pulled (and a purge of
#    what apt keeps as recommended by the root's own packages): the root has again exactly the
#    packages it started with, and no path of ours is left in /usr, /etc or
#    /var/lib (dpkg's database included).
# Prints each step's time, the packages pulled and their sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

debs=${1:-build/packages}
[[ $(id -u) == 0 ]] || { echo "install-check: run as root (debootstrap, chroot)" >&2; exit 2; }
native=$(dpkg --print-architecture)
runtime_deb=$(find "$debs" -maxdepth 1 -name "browser-bridge_*_$native.deb" | sort | tail -1)
dev_deb=$(find "$debs" -maxdepth 1 -name "browser-bridge-dev_*_$native.deb" | sort | tail -1)
[[ -n $runtime_deb && -n $dev_deb ]] || {
  echo "install-check: no browser-bridge_*_$native.deb and browser-bridge-dev_*_$native.deb" \
    "in $debs (BB_PACKAGE_KEEP=$debs bash scripts/package.sh makes them)" >&2
  exit 2
}
mirror=${BB_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security_mirror=${BB_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap \
    >/dev/null
fi

# shellcheck source=scripts/throwaway-root.sh
source scripts/throwaway-root.sh
throwaway_root install
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
  HOME=/root DEBIAN_FRONTEND=noninteractive "$@"; }
# As the user, with the environment of a login without a desktop.
as_user() { in_root runuser -u user -- env HOME=/home/user USER=user LOGNAME=user "$@"; }
fail() { echo "install-check: $*" >&2; exit 1; }
step() { printf '\n=== %s ===\n' "$*"; step_started=$SECONDS; }
took() { echo "took $((SECONDS - step_started)) s"; }
# shellcheck disable=SC2016 # dpkg-query's fields
installed_packages() { in_root dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' |
  awk '$1 == "ii" { print $2 }' | sort; }
# Everything in the folders a package writes to, but for the package manager's caches and logs.
system_files() { (cd "$root" && find usr etc var/lib -path var/lib/apt/lists -prune -o \
  -path var/lib/dpkg -prune -o -print | sort); }
started=$SECONDS

step "debootstrap minbase bookworm ($native) into $root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -30 "$root.debootstrap.log" >&2; exit 1; }
mount -t proc proc "$root/proc"
mount -t devpts devpts "$root/dev/pts"
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security_mirror bookworm-security main
EOF
in_root apt-get update -qq
in_root apt-get upgrade -y -qq >/dev/null
in_root apt-get clean
in_root useradd --create-home --shell /bin/bash user
mkdir "$root/debs"
cp "$runtime_deb" "$dev_deb" "$root/debs/"
runtime_name=$(basename "$runtime_deb")
dev_name=$(basename "$dev_deb")
installed_packages >"$root/packages.before"
system_files >"$root/files.before"
echo "the root: $(wc -l <"$root/packages.before") packages, $(du -smx "$root" | cut -f1) MB"
took

forbidden='^(libx11-.*|x11-.*|xserver-.*|mesa-.*|libgl1.*|libegl.*|libgbm.*|libglx.*|perl|perl-modules-.*|libperl.*)$'
# Installs the package file $2 with the apt-get options $1 (a word or nothing), then lists the
# packages that came with it, each with its installed size, and fails on a forbidden one (with $3
# "note", names them only).
# shellcheck disable=SC2016 # dpkg-query's fields
install_deb() {
  local options=$1 deb=$2 forbidden_means=${3:-fail} before after pulled size bad
  before=$(installed_packages)
  # shellcheck disable=SC2086 # the options are words
  in_root apt-get install -y $options "/debs/$deb" >"$root/apt.log" 2>&1 ||
    { tail -30 "$root/apt.log" >&2; fail "apt-get install $options ./$deb failed"; }
  in_root apt-get clean
  after=$(installed_packages)
  mapfile -t pulled < <(comm -13 <(echo "$before") <(echo "$after"))
  size=$(in_root dpkg-query -W -f='${Installed-Size}\n' "${pulled[@]}" |
    awk '{ s += $1 } END { print s }')
  echo "apt-get install ${options:+$options }./$deb: ${#pulled[@]} packages (it too)," \
    "$((size / 1024)) MB installed:"
  in_root dpkg-query -W -f='  ${Installed-Size;8} kB  ${binary:Package} ${Version}\n' \
    "${pulled[@]}"
  grep -E '^(Need to get|After this operation)' "$root/apt.log" | sed 's/^/  apt: /' || true
  bad=$(printf '%s\n' "${pulled[@]%%:*}" | grep -E "$forbidden" || true)
  [[ -z $bad ]] || case $forbidden_means in
    note) echo "  (X11, Mesa or Perl among them: $(paste -sd' ' <<<"$bad"))" ;;
    *) fail "./$deb pulled X11, Mesa or Perl: $(paste -sd' ' <<<"$bad")" ;;
  esac
}

# velto-host run as the user: --help, and presence with neither browser nor extension.
use_as_user() {
  local home_before help presence
  home_before=$(cd "$root/home/user" && find . | sort)
  help=$(as_user velto-host --help) || fail "velto-host --help failed"
  echo "velto-host --help (as a user): $(wc -l <<<"$help") lines, exit 0"
  presence=$(as_user velto-host presence --json) || fail "velto-host presence --json failed"
  [[ $presence == "[]" ]] || fail "velto-host presence --json printed '$presence', not []"
  echo "velto-host presence --json (as a user): $presence"
  [[ $(cd "$root/home/user" && find . | sort) == "$home_before" ]] ||
    fail "velto-host left files in the home folder: $(cd "$root/home/user" && find . | sort |
      comm -13 <(echo "$home_before") -)"
}

# Purges both packages and what they pulled; the root must be as it was before.
remove_all() {
  in_root apt-get purge -y -qq browser-bridge browser-bridge-dev >/dev/null
  in_root apt-get autoremove --purge -y -qq >/dev/null
  # apt keeps what a package of the root still recommends (libc-bin, which is Essential,
  # recommends manpages, which the -dev package's Recommends bring): such a package must have
  # come automatically, and is purged by name.
  local left kept
  kept=$(comm -13 "$root/packages.before" <(installed_packages) | sed 's/:.*//')
  if [[ -n $kept ]]; then
    left=$(grep -vxFf <(in_root apt-mark showauto | sed 's/:.*//') <<<"$kept" || true)
    [[ -z $left ]] || fail "after purge and autoremove, installed by hand: $left"
    echo "autoremove kept what the root's packages recommend: $(paste -sd' ' <<<"$kept"); purged"
    # shellcheck disable=SC2086 # the names are words
    in_root apt-get purge -y -qq $kept >/dev/null
  fi
  in_root apt-get clean
  left=$(comm -3 "$root/packages.before" <(installed_packages))
  [[ -z $left ]] || fail "after purge and autoremove the packages differ: $left"
  left=$(system_files | comm -3 "$root/files.before" -)
  [[ -z $left ]] || fail "after purge and autoremove the files differ: $left"
  left=$(cd "$root" && find usr etc var/lib -iname '*velto*' -o -iname '*browser-bridge*' \
    -o -iname '*browser_bridge*' -o -iname '*BrowserBridge*')
  [[ -z $left ]] || fail "left after purge: $left"
  echo "purged: the same $(wc -l <"$root/packages.before") packages as before, the same files" \
    "in /usr, /etc, /var/lib, nothing of ours left"
}

for options in --no-install-recommends ""; do
  step "apt-get install ${options:-(with Recommends)}: the packages, then the user runs velto-host"
  install_deb "$options" "$runtime_name"
  use_as_user
  # With Recommends the -dev package's dependencies bring a C development system: libasio-dev
  # recommends Boost's headers, whose dependencies recommend libc-devtools, and so libgd3 and
  # libx11-6. Ours recommend nothing; the README says to install it without Recommends.
  install_deb "$options" "$dev_name" "$([[ -z $options ]] && echo note)"
  took
  step "apt-get purge, autoremove --purge"
  remove_all
  took
done
echo "install-check: $((SECONDS - started)) s in all"
