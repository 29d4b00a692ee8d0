#!/usr/bin/env bash
# Builds the Debian packages with their tests in a throwaway root of a Debian release, as that
# release's buildd would, and checks them there with that release's own tools:
#
#   bash scripts/release-build.sh [RELEASE]    (as root; bookworm, trixie or unstable; default
#                                               unstable, which debian/changelog targets)
#
# Long (a root made with debootstrap from Debian's mirror, a build with every unit and
# integration test), so it is not part of scripts/test.sh. It needs debootstrap on this machine
# (installed when missing) and the network; it changes nothing of this machine beyond that
# package: the root lives in a temporary folder and is removed at the end, whatever happens.
#
# 1. debootstrap makes a root of RELEASE (the buildd variant: build-essential) for this machine's
#    architecture.
# 2. apt-get build-dep installs the Build-Depends, test ones included; the upstream tarball is
#    made from the tracked files as scripts/package.sh makes it, and dpkg-buildpackage builds the
#    source and binary packages as an ordinary user, dh_auto_test running the unit and
#    integration suites.
# 3. That release's lintian checks the .changes (source and binaries) at error and warning level,
#    and shows what it says at info level; the field Static-Built-Using is checked on the
#    runtime package and on its debugging symbols' (which must not carry it).
# 4. autopkgtest runs debian/tests with the null runner inside the root, which installs the
#    packages there.
# Prints each step's time, the compiler, the test summary, lintian's findings and the
# autopkgtest results; the packages and logs are copied to build/release-RELEASE/ of the checkout.
# BB_DEBIAN_MIRROR names another mirror; BB_JOBS the build's parallel jobs (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

release=${1:-unstable}
case $release in
  bookworm | trixie | forky | unstable | sid) ;;
  *) echo "release-build: no Debian release '$release' (bookworm, trixie, unstable)" >&2; exit 2 ;;
esac
[[ $(id -u) == 0 ]] || { echo "release-build: run as root (debootstrap, chroot)" >&2; exit 2; }
mirror=${BB_DEBIAN_MIRROR:-http://deb.debian.org/debian}
jobs=${BB_JOBS:-5}
native=$(dpkg --print-architecture)

if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap \
    >/dev/null
fi

# shellcheck source=scripts/throwaway-root.sh
source scripts/throwaway-root.sh
throwaway_root "release-$release"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
  HOME=/root DEBIAN_FRONTEND=noninteractive "$@"; }
as_builder() { in_root runuser -u builder -- env HOME=/home/builder "$@"; }
fail() { echo "release-build $release: $*" >&2; exit 1; }
step() { printf '\n=== %s ===\n' "$*"; step_started=$SECONDS; }
took() { echo "took $((SECONDS - step_started)) s"; }
started=$SECONDS

step "debootstrap $release ($native) into $root"
debootstrap --variant=buildd "$release" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -30 "$root.debootstrap.log" >&2; fail "debootstrap failed"; }
rm -f "$root.debootstrap.log"
mount -t proc proc "$root/proc"
mount -t devpts devpts "$root/dev/pts"
# shellcheck disable=SC2016 # dpkg-query's fields
echo "$(in_root cat /etc/debian_version): $(in_root dpkg-query -W -f='${Version}' gcc) gcc," \
  "$(in_root g++ --version | head -1)"
took

step "the source tree, the upstream tarball, the Build-Depends"
package=$(dpkg-parsechangelog -S Source)
version=$(dpkg-parsechangelog -S Version)
upstream=${version#*:}
upstream=${upstream%-*}
epoch=$(dpkg-parsechangelog -S Timestamp)
in_root useradd --create-home builder
tree=/home/builder/$package-$upstream
mkdir "$root$tree"
git ls-files -z | while IFS= read -r -d '' file; do
  [[ -e $file || -L $file ]] && printf '%s\0' "$file"
done | tar --null -T - -cf - | tar -xf - -C "$root$tree"
tar -C "$root/home/builder" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  --exclude="$package-$upstream/debian" -cf - "$package-$upstream" |
  gzip -9n >"$root/home/builder/${package}_$upstream.orig.tar.gz"
in_root chown -R builder: /home/builder
throwaway_root_apt_update || fail "apt-get update failed"
in_root sh -c "cd $tree && apt-get build-dep -y -qq ./" >"$root/build-dep.log" 2>&1 ||
  { tail -30 "$root/build-dep.log" >&2; fail "apt-get build-dep failed"; }
# shellcheck disable=SC2016 # dpkg-query's fields
echo "debhelper $(in_root dpkg-query -W -f='${Version}' debhelper)," \
  "cmake $(in_root dpkg-query -W -f='${Version}' cmake)," \
  "googletest $(in_root dpkg-query -W -f='${Version}' libgtest-dev)"
took

step "dpkg-buildpackage, with the unit and integration suites (as a user)"
build_status=0
as_builder sh -c "cd $tree && DEB_BUILD_OPTIONS='parallel=$jobs' dpkg-buildpackage -us -uc" \
  >"$root/build.log" 2>&1 || build_status=$?
out=build/release-$release
rm -rf "$out"
mkdir -p "$out"
cp "$root/build.log" "$out/"
if ((build_status != 0)); then
  grep -E 'tests passed|tests failed out of|\(Failed\)|\(Timeout\)' "$root/build.log" >&2 || true
  tail -60 "$root/build.log" >&2
  fail "dpkg-buildpackage failed (log in $out/build.log)"
fi
grep -E '^[0-9]+% tests passed|tests failed out of|^Total Test time' "$root/build.log" || true
changes=$root/home/builder/${package}_${version#*:}_$native.changes
[[ -f $changes ]] || fail "no $(basename "$changes")"
cp "$root"/home/builder/*.deb "$root"/home/builder/*.dsc "$root"/home/builder/*.changes \
  "$root"/home/builder/*.buildinfo "$root"/home/builder/*.tar.* "$out/"
for deb in "$out"/*.deb; do
  printf '%10d  %s\n' "$(stat -c %s "$deb")" "$(basename "$deb")"
done
runtime_deb=$out/${package}_${version#*:}_$native.deb
dbgsym_deb=$out/$package-dbgsym_${version#*:}_$native.deb
echo "Static-Built-Using: $(dpkg-deb -f "$runtime_deb" Static-Built-Using)"
[[ -n $(dpkg-deb -f "$runtime_deb" Static-Built-Using) ]] ||
  fail "the runtime package has no Static-Built-Using"
[[ -z $(dpkg-deb -f "$dbgsym_deb" Static-Built-Using) ]] ||
  fail "the debugging symbols' package carries Static-Built-Using"
took

step "lintian of $release"
in_root apt-get install -y -qq --no-install-recommends lintian >/dev/null
# shellcheck disable=SC2016 # dpkg-query's fields
echo "lintian $(in_root dpkg-query -W -f='${Version}' lintian)"
as_builder lintian --fail-on none --display-info "/home/builder/$(basename "$changes")" \
  >"$out/lintian.log" 2>&1 || fail "lintian could not check: $(cat "$out/lintian.log")"
cat "$out/lintian.log"
# Debian 12's lintian predates the field Static-Built-Using (see scripts/package.sh).
! grep -v -xF "W: $package: unknown-field Static-Built-Using" "$out/lintian.log" |
  grep -q '^[EW]: ' || fail "lintian found errors or warnings (above)"
echo "lintian: no error, no warning (but Debian 12's unknown field);" \
  "$(grep -c '^[IWE]:' "$out/lintian.log" || true) lines above"
took

step "autopkgtest (debian/tests) in the root, null runner"
in_root apt-get install -y -qq --no-install-recommends autopkgtest >/dev/null
mkdir "$root/autopkgtest"
cp "$out"/*.deb "$out"/*.dsc "$out"/*.tar.* "$root/autopkgtest/"
autopkgtest_status=0
in_root sh -c "cd /autopkgtest && autopkgtest --quiet ./${package}_${version#*:}.dsc \
  ./${package}_*.deb ./${package}-dev_*.deb -- null" >"$out/autopkgtest.log" 2>&1 ||
  autopkgtest_status=$?
grep -E '^(consumer|programs) ' "$out/autopkgtest.log" || true
((autopkgtest_status == 0)) || { tail -60 "$out/autopkgtest.log" >&2; fail "autopkgtest failed"; }
took
echo "release-build $release: $((SECONDS - started)) s in all"
