#!/usr/bin/env bash
# Cross-builds the Debian packages for another architecture in a throwaway Debian root, then
# runs the unit and integration tests built for that architecture under QEMU's user-mode
# emulator:
#
#   bash scripts/cross-build.sh [ARCH [RELEASE]]   (as root; default arm64 and bookworm; RELEASE
#                                                   also trixie or unstable)
#
# Long (a root made with debootstrap from Debian's mirror, then two cross builds), so it is not part
# of scripts/test.sh. It needs debootstrap and qemu-user-static on this machine (installed when
# missing) and the network; it changes nothing of this machine beyond those two packages: the root
# lives in a temporary folder and is removed at the end, whatever happens, and the emulator is
# registered with binfmt_misc only inside the tests' own user namespace.
#
# 1. debootstrap makes a minimal RELEASE root (the buildd variant: build-essential) for this
#    machine's architecture, with ARCH added as a foreign architecture. A root of its own because
#    some Build-Depends (liburiparser-dev) are not co-installable for two architectures.
# 2. apt-get build-dep -a ARCH -P cross,nocheck installs what the cross build declares, and
#    dpkg-buildpackage -a ARCH -Pcross,nocheck builds the binary packages as an ordinary user.
#    Their Static-Built-Using must be the Built-Using of the cross libstdc++ package (the GCC
#    source it was built from, gcc-12 (= 12.2.0-14) on Debian 12), not the cross package's own
#    source.
# 3. The package build's folder is configured again with the tests (ARCH's googletest), the unit
#    test programs are built there and ctest runs them through qemu-ARCH-static (it lists each
#    program's tests through it too).
# 4. So are the integration suites, but the real-Flatpak one (not built for packages), as the
#    builder, in a user namespace whose own binfmt_misc hands ARCH's programs to QEMU, so that
#    the programs the suites start (the helper, velto-host, VeltoSafari) run too. Faults runs
#    with this machine's strace tracing QEMU. What skips: the Flatpak sandbox tests (bubblewrap
#    cannot make its namespaces from inside a chroot) and two tests that act as another user,
#    which needs root.
# Prints each step's time, the packages and their sizes, and the tests' summaries; the
# packages, with the .changes and the .buildinfo it lists, are copied to build/cross-ARCH/ of the
# checkout (build/cross-ARCH-RELEASE/ for another release than bookworm).
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

arch=${1:-arm64}
release=${2:-bookworm}
case $release in
  bookworm | trixie | forky | unstable | sid) ;;
  *) echo "cross-build: no Debian release '$release' (bookworm, trixie, unstable)" >&2; exit 2 ;;
esac
case $arch in
  arm64) qemu="qemu-aarch64-static" ;;
  armhf) qemu="qemu-arm-static" ;;
  ppc64el) qemu="qemu-ppc64le-static" ;;
  s390x) qemu="qemu-s390x-static" ;;
  riscv64) qemu="qemu-riscv64-static" ;;
  *) echo "cross-build: no emulator known for $arch" >&2; exit 2 ;;
esac
[[ $(id -u) == 0 ]] || { echo "cross-build: run as root (debootstrap, chroot)" >&2; exit 2; }
mirror=${BB_DEBIAN_MIRROR:-http://deb.debian.org/debian}
native=$(dpkg --print-architecture)

missing=()
command -v debootstrap >/dev/null || missing+=("debootstrap:all")
command -v "$qemu" >/dev/null || missing+=("qemu-user-static:$native")
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null
fi

# shellcheck source=scripts/throwaway-root.sh
source scripts/throwaway-root.sh
throwaway_root cross
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
  HOME=/root DEBIAN_FRONTEND=noninteractive "$@"; }
as_builder() { in_root runuser -u builder -- env HOME=/home/builder "$@"; }
step() { printf '\n=== %s ===\n' "$*"; step_started=$SECONDS; }
took() { echo "took $((SECONDS - step_started)) s"; }
started=$SECONDS

step "debootstrap $release ($native) into $root"
debootstrap --variant=buildd "$release" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -30 "$root.debootstrap.log" >&2; exit 1; }
rm -f "$root.debootstrap.log"
mount -t proc proc "$root/proc"
mount -t devpts devpts "$root/dev/pts"
cp "$(command -v "$qemu")" "$root/usr/bin/"
took

step "the cross toolchain and the Build-Depends for $arch (cross, nocheck)"
in_root dpkg --add-architecture "$arch"
throwaway_root_apt_update
# The cross compiler keeps ARCH's C++ runtime in its own folder, where dpkg-shlibdeps does not
# look: the programs' dependencies on libstdc++6 and libgcc-s1 come from ARCH's own packages.
in_root apt-get install -y -qq --no-install-recommends "crossbuild-essential-$arch" \
  "libstdc++6:$arch" "libgcc-s1:$arch" >/dev/null
# The tracked files as they are in the working tree.
package=$(dpkg-parsechangelog -S Source)
version=$(dpkg-parsechangelog -S Version)
tree=/home/builder/$package-${version%-*}
in_root useradd --create-home builder
mkdir "$root$tree"
git ls-files -z | while IFS= read -r -d '' file; do
  [[ -e $file || -L $file ]] && printf '%s\0' "$file"
done | tar --null -T - -cf - | tar -xf - -C "$root$tree"
in_root chown -R builder: "$tree"
in_root sh -c "cd $tree && apt-get build-dep -y -qq -a $arch -P cross,nocheck ./" >/dev/null
took

step "dpkg-buildpackage -a $arch -Pcross,nocheck (as a user)"
as_builder sh -c "cd $tree && DEB_BUILD_OPTIONS='nocheck parallel=2' \
  dpkg-buildpackage -a $arch -Pcross,nocheck -us -uc -b" >"$root/build.log" 2>&1 ||
  { tail -60 "$root/build.log" >&2; echo "cross-build: dpkg-buildpackage failed" >&2; exit 1; }
took
out=build/cross-$arch
[[ $release == bookworm ]] || out=$out-$release
rm -rf "$out"
mkdir -p "$out"
cp "$root"/home/builder/*.deb "$root"/home/builder/*.changes "$root"/home/builder/*.buildinfo \
  "$out/"
# Every file the .changes lists is kept beside it.
changes=$(find "$out" -name '*.changes')
while read -r listed; do
  [[ -f $out/$listed ]] || { echo "cross-build: $(basename "$changes") lists $listed," \
    "which is not kept" >&2; exit 1; }
done < <(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* //p' "$changes")
for deb in "$out"/*.deb; do
  printf '%10d  %s  (Architecture: %s)\n' "$(stat -c %s "$deb")" "$(basename "$deb")" \
    "$(dpkg-deb -f "$deb" Architecture)"
done
dpkg-deb -c "$out/${package}_${version}_$arch.deb" | awk '{print $6}' | grep -E '/(bin|libexec)/'
file -b "$root/$tree/obj-"*/bin/velto-host | cut -d, -f1-2
# The GCC whose libstdc++ and libgcc the helper holds: what the cross libstdc++ package says it
# was built from.
host_type=$(in_root dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
libstdcxx=$(in_root realpath "$(in_root "$host_type-g++" -print-file-name=libstdc++.a)")
libstdcxx_package=$(in_root dpkg-query -S "$libstdcxx" | sed -n '1s/: .*//p')
# shellcheck disable=SC2016 # dpkg-query's fields
expected=$(in_root dpkg-query -W -f='${Built-Using}' "$libstdcxx_package" | tr ',' '\n' |
  sed -n 's/^ *\(gcc-[0-9][^ ]* (= [^)]*)\).*/\1/p' | head -1)
static_built_using=$(dpkg-deb -f "$out/${package}_${version}_$arch.deb" Static-Built-Using)
echo "Static-Built-Using: $static_built_using ($libstdcxx_package says Built-Using: $expected)"
[[ -n $expected && $static_built_using == "$expected" ]] ||
  { echo "cross-build: Static-Built-Using is not the cross libstdc++'s GCC" >&2; exit 1; }

step "the unit tests, cross-built for $arch and run under $qemu"
# strace for Faults, which injects failures into the system calls of the programs it starts:
# strace of the build machine's architecture, tracing QEMU, which makes the emulated program's
# calls as its own.
# bubblewrap is left out: the kernel gives no new user namespace to a process in a chroot, so
# the Flatpak sandbox suite skips here rather than fail.
in_root apt-get install -y -qq --no-install-recommends "libgtest-dev:$arch" "libgmock-dev:$arch" \
  "strace:$native" >/dev/null
# The package build's own folder, its flags as dpkg-buildflags gave them, now with the tests: only
# they are compiled, against the very library objects that were packaged.
objects=$tree/obj-$host_type
as_builder cmake -S "$tree" -B "$objects" -DBB_BUILD_TESTS=ON \
  -DCMAKE_CROSSCOMPILING_EMULATOR="/usr/bin/$qemu" >"$root/unit-configure.log" 2>&1 ||
  { tail -40 "$root/unit-configure.log" >&2; exit 1; }
targets=$(cd "$root$tree/tests/unit" && find . -name '*_test.cpp' -printf 'unit_%f\n' |
  sed 's/\.cpp$//' | sort)
# shellcheck disable=SC2086 # the targets are words
as_builder cmake --build "$objects" -j2 --target $targets >"$root/unit-build.log" 2>&1 ||
  { tail -60 "$root/unit-build.log" >&2; exit 1; }
first=${targets%%$'\n'*}
echo "$first: $(file -b "$root$objects/bin/$first" | cut -d, -f1-2)"
test_status=0
as_builder ctest --test-dir "$objects" -R '^unit_' -j2 --timeout 600 \
  --output-on-failure >"$root/unit-tests.log" 2>&1 || test_status=$?
grep -E '(tests passed|tests failed out of)|Failed|\*\*\*' "$root/unit-tests.log" || true
cp "$root/unit-tests.log" "$out/"
took

step "the integration suites, cross-built for $arch and run under $qemu"
# ctest starts each test program through the emulator; many suites start the built programs
# (the helper, velto-host, VeltoSafari) as child processes too, which the kernel execs only
# through binfmt_misc. That is registered here in an instance of its own, in a user namespace
# that only these tests run in (user and group ids mapped one to one, so the root's users are
# themselves there): nothing changes for any other process of this machine. The flag F makes the
# kernel open the emulator now, so it is found from inside the root too.
# Runs "$@" in a new user and mount namespace where ids 0-65535 are mapped to themselves.
in_own_namespace() {
  python3 - "$@" <<'PYTHON'
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
ready_r, ready_w = os.pipe()
go_r, go_w = os.pipe()
pid = os.fork()
if pid == 0:
    if libc.unshare(0x10000000 | 0x00020000) != 0:  # CLONE_NEWUSER | CLONE_NEWNS
        sys.exit("unshare: " + os.strerror(ctypes.get_errno()))
    os.write(ready_w, b".")
    os.read(go_r, 1)
    os.execvp(sys.argv[1], sys.argv[1:])
os.read(ready_r, 1)
for name in ("uid_map", "gid_map"):
    with open(f"/proc/{pid}/{name}", "w") as ids:
        ids.write("0 0 65536\n")
os.write(go_w, b".")
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
PYTHON
}
binfmt=$(sed -n 's/^\(:[^:]*:M::[^:]*:[^:]*:\).*/\1/p' "/usr/lib/binfmt.d/${qemu%-static}.conf")
[[ -n $binfmt ]] || { echo "cross-build: no binfmt entry for $qemu" >&2; exit 1; }
integration_targets=$(cd "$root$tree/tests/integration" && find . -name '*_test.cpp' \
  ! -name Flatpak_test.cpp -printf 'integration_%f\n' | sed 's/\.cpp$//' | sort)
# shellcheck disable=SC2086 # the targets are words
as_builder cmake --build "$objects" -j2 --target $integration_targets \
  >"$root/integration-build.log" 2>&1 || { tail -60 "$root/integration-build.log" >&2; exit 1; }
integration_status=0
in_own_namespace sh -c "mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
  printf '%s' '$binfmt/usr/bin/$qemu:F' >/proc/sys/fs/binfmt_misc/register &&
  chroot '$root' /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
    runuser -u builder -- env HOME=/home/builder ctest --test-dir '$objects' -R '^integration_' \
    -j2 --timeout 900 --output-on-failure" >"$root/integration-tests.log" 2>&1 ||
  integration_status=$?
grep -E '(tests passed|tests failed out of)|Failed|\*\*\*' "$root/integration-tests.log" || true
cp "$root/integration-tests.log" "$out/"
took
echo "cross-build $arch ($release): $((SECONDS - started)) s in all"
((test_status == 0)) || exit "$test_status"
exit "$integration_status"
