#!/usr/bin/env bash
# The packaging part of scripts/test.sh, on its own:
#
#   bash scripts/package.sh [BUILD_DIR]     (default build/release, already built)
#
# BB_PACKAGE_CHECK=0 builds the packages without their tests (DEB_BUILD_OPTIONS=nocheck):
# scripts/test.sh sets it, having run the same unit and integration suites three times already.
# BB_JOBS=N builds with N parallel jobs (default: one a core).
# BB_PACKAGE_KEEP=DIR keeps the binary packages there (its .deb files replaced), e.g. for
# scripts/install-check.sh; otherwise nothing is left: the work folder goes at the end.
#
# 1. Installs BUILD_DIR into a temporary prefix and builds tests/consumer against it, with
#    find_package (g++ and clang++-19; with pkg-config hidden, which the CMake package must not
#    need) and with pkg-config (g++), and runs the programs: bridge-consumer cancels a tap
#    verdict that would wait five seconds and exits 0 only when that completed at once with
#    timeout; host-application (the README's example) serves in a fresh folder, greets a helper
#    and ends on SIGTERM.
# 2. Checks that debian/ agrees with the tree (scripts/debian-metadata.sh), and that the upstream
#    build, which reads nothing of debian/, configures with a repacked, a snapshot's and an
#    epoch's version in debian/changelog and another year in debian/copyright.
#    Makes the Debian source and binary packages with dpkg-buildpackage from a copy of the
#    tracked files in a temporary folder (nothing lands beside the checkout), the unit and
#    integration suites running in dh_auto_test (unless BB_PACKAGE_CHECK=0); checks lintian on the .changes (source and
#    binaries), the packages' fields and files, hardening, the helper's libraries.
# 3. Builds the binary packages a second time in another folder (nocheck: no test is built) and
#    compares the .deb files byte for byte: nothing of the build folder may end up in them.
# 4. Runs the packages' autopkgtest (debian/tests) with the null runner, which installs them on
#    this machine, then removes them again.
set -euo pipefail
keep=${BB_PACKAGE_KEEP:+$(realpath -m "$BB_PACKAGE_KEEP")}
cd "$(dirname "$0")/.."

build=${1:-build/release}
jobs=${BB_JOBS:-$(nproc)}
# One fixed folder, so that every build here sees the same paths from run to run (and ccache, when
# installed, serves the consumer builds and both package builds; debian/rules does not name it).
work=${TMPDIR:-/tmp}/browser-bridge-packages
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
# Each build's tree is extracted afresh, so every header is newer than ccache allows by default
# for its quick lookup (a guard against files being edited during a compile, which cannot happen
# here): without these it preprocesses every file again to find it.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_SLOPPINESS=include_file_ctime,include_file_mtime
fi
section() { printf '\n=== %s ===\n' "$*"; }
package_problem() { echo "Debian packages: $*" >&2; exit 1; }
started=$SECONDS

section "install, consumer builds (find_package, pkg-config), the README's example"
stage=$work/stage
cmake --install "$build" --prefix "$stage/prefix" >/dev/null
# Only the public headers are installed: exactly those of include/browser_bridge/ (the GLib, Qt and
# Dispatch loops' where this build made them).
public_headers() { (cd "$1" && find . -name '*.hpp' | sort); }
made() { [[ -d $stage/prefix/include/browser_bridge/$1 ]] && echo '-'; }
diff <(public_headers include/browser_bridge |
  grep -v -e "^./glib/$(made glib)" -e "^./qt/$(made qt)" -e "^./dispatch/$(made dispatch)") \
  <(public_headers "$stage/prefix/include/browser_bridge") ||
  { echo "the installed headers are not exactly include/browser_bridge/" >&2; exit 1; }
for compiler in g++ clang++-19; do
  cmake -S tests/consumer -B "$stage/cmake-$compiler" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$stage/prefix" \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON >/dev/null
  cmake --build "$stage/cmake-$compiler" >/dev/null
  echo "consumer, find_package, $compiler (and each installed header on its own):"
  "$stage/cmake-$compiler/bridge-consumer"
  "$stage/cmake-$compiler/bridge-consumer-mixed"
done
bash tests/consumer/run-host-application.sh "$stage/cmake-g++/host-application" \
  "$build/bin/VeltoBridge"
# The host application on each loop installed, with pkg-config at hand (GLib's loop finds GLib
# through it), against the installed helper's stand-in.
cmake -S tests/consumer -B "$stage/cmake-loops" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$stage/prefix" >/dev/null
cmake --build "$stage/cmake-loops" >/dev/null
for loop in asio glib qt; do
  if [[ -x $stage/cmake-loops/$loop-host ]]; then
    echo "consumer, the host application on the $loop loop:"
    "$stage/cmake-loops/$loop-host" "$build/bin/VeltoBridge"
  fi
done
# The file names the prefix it was made for (/usr for the packages); a tree elsewhere passes its
# own.
pc_dir=$(dirname "$(find "$stage/prefix" -name browser-bridge.pc)")
pc_flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --define-variable=prefix="$stage/prefix" \
  --static --cflags --libs browser-bridge-asio)
# shellcheck disable=SC2086 # the flags are words
g++ -std=c++23 -O2 tests/consumer/main.cpp -o "$stage/pkg-config-consumer" $pc_flags
echo "consumer, pkg-config --static, g++:"
"$stage/pkg-config-consumer"
# A host's C sources take the same flags.
# shellcheck disable=SC2086 # the flags are words
gcc -c tests/consumer/mixed-languages.c -o "$stage/mixed-languages.o" \
  $(PKG_CONFIG_PATH="$pc_dir" pkg-config --define-variable=prefix="$stage/prefix" --cflags \
    browser-bridge)
echo "consumer, pkg-config, a C source: builds"
rm -rf "$stage"

section "Debian source and binary packages (dpkg-buildpackage)"
package=$(dpkg-parsechangelog -S Source)
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
epoch=$(dpkg-parsechangelog -S Timestamp)
tree=$work/$package-$upstream
# The tracked files as they are in the working tree (a clean checkout of it), into the new folder
# $1 (default $tree).
export_tree() {
  local into=${1:-$tree}
  mkdir -p "$into"
  git ls-files -z | while IFS= read -r -d '' file; do
    [[ -e $file || -L $file ]] && printf '%s\0' "$file"
  done | tar --null -T - -cf - | tar -xf - -C "$into"
}
export_tree
# The upstream tarball is the tree without debian/, made the same way whenever it is made.
tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  --exclude="$package-$upstream/debian" -cf - "$package-$upstream" |
  gzip -9n >"$work/${package}_$upstream.orig.tar.gz"
# The upstream tree stands alone: the tarball configures without debian/.
mkdir "$work/upstream"
tar -C "$work/upstream" -xzf "$work/${package}_$upstream.orig.tar.gz"
[[ ! -e $work/upstream/$package-$upstream/debian ]] || package_problem "the tarball holds debian/"
cmake -S "$work/upstream/$package-$upstream" -B "$work/upstream/build" -G Ninja \
  -DBB_BUILD_BENCH=OFF >"$work/upstream.log" 2>&1 ||
  { tail -20 "$work/upstream.log" >&2; package_problem "without debian/, configuring fails"; }
rm -rf "$work/upstream"
echo "upstream tarball: $(stat -c %s "$work/${package}_$upstream.orig.tar.gz") bytes;" \
  "its tree configures without debian/"

# The upstream build reads nothing of debian/: ordinary packaging changes (a repack, a snapshot,
# an epoch, a new copyright year) configure as the release does, and scripts/debian-metadata.sh,
# not CMake, tells whether debian/ still agrees with the tree (a new upstream version without its
# changelog entry must not).
section "upstream configures whatever debian/ says; debian-metadata.sh judges debian/"
bash scripts/debian-metadata.sh
variants=$work/variants
export_tree "$variants/tree"
cp "$variants/tree/debian/changelog" "$variants/tree/debian/copyright" "$variants/"
printf '%-34s %-10s %s\n' "debian/ changed to" configure debian-metadata.sh
# Each case: what debian/ is changed to, and whether debian-metadata.sh must accept it.
for case in "version 1.0.0+ds-1:accepts" "version 1.0.0+git20261218-1:accepts" \
  "version 1:1.0.0-1:accepts" "copyright 2026-2027 Velto:accepts" "version 1.0.1-1:refuses"; do
  what=${case%:*} judged=${case##*:}
  cp "$variants/changelog" "$variants/copyright" "$variants/tree/debian/"
  case $what in
    version\ *) sed -i "1s/([^)]*)/(${what#version })/" "$variants/tree/debian/changelog" ;;
    copyright\ *) sed -i "0,/^Copyright: /s/^Copyright: .*/Copyright: ${what#copyright }/" \
      "$variants/tree/debian/copyright" ;;
  esac
  [[ $(dpkg-parsechangelog -l "$variants/tree/debian/changelog" -S Version) == "${what#version }" ||
    $what == copyright* ]] || package_problem "the changelog of case '$what' reads otherwise"
  rm -rf "$variants/build"
  cmake -S "$variants/tree" -B "$variants/build" -G Ninja -DBB_BUILD_TESTS=OFF \
    -DBB_BUILD_BENCH=OFF >"$variants/configure.log" 2>&1 ||
    { tail -20 "$variants/configure.log" >&2; package_problem "with $what, configuring fails"; }
  verdict=accepts
  bash scripts/debian-metadata.sh "$variants/tree" >/dev/null 2>&1 || verdict=refuses
  [[ $verdict == "$judged" ]] ||
    package_problem "debian-metadata.sh $verdict $what, which it must not"
  printf '%-34s %-10s %s\n' "$what" succeeds "$verdict"
done
rm -rf "$variants"
if [[ ${BB_PACKAGE_CHECK:-1} == 0 ]]; then
  export DEB_BUILD_OPTIONS="nocheck parallel=$jobs"
  checked="no tests"
else
  export DEB_BUILD_OPTIONS="parallel=$jobs"
  checked="unit and integration suites"
fi
build_started=$SECONDS
(cd "$tree" && dpkg-buildpackage -us -uc) >"$work/build.log" 2>&1 ||
  { tail -60 "$work/build.log" >&2; package_problem "dpkg-buildpackage failed (above)"; }
grep -E '^[0-9]+% tests passed|tests failed out of' "$work/build.log" || true
echo "dpkg-buildpackage (source, binaries, $checked): $((SECONDS - build_started)) s"
changes=$work/${package}_${version}_$arch.changes
runtime_deb=$work/${package}_${version}_$arch.deb
dev_deb=$work/$package-dev_${version}_$arch.deb
dbgsym_deb=$work/$package-dbgsym_${version}_$arch.deb
c_deb=$work/libbrowserbridge0_${version}_$arch.deb
c_dev_deb=$work/libbrowserbridge-dev_${version}_$arch.deb
for file in "$changes" "$runtime_deb" "$dev_deb" "$dbgsym_deb" "$c_deb" "$c_dev_deb" \
  "$work/${package}_$version.dsc" \
  "$work/${package}_${version}_$arch.buildinfo"; do
  [[ -f $file ]] || package_problem "dpkg-buildpackage made no $(basename "$file")"
done
ls -l "$work"/*.deb "$work"/*.dsc "$work"/*.tar.* | awk '{printf "%10d  %s\n", $5, $NF}' |
  sed "s|$work/||"

# Prints the value of the control field $2 of the package $1.
deb_field() { dpkg-deb -f "$1" "$2"; }
# Fails unless the package $1 holds each of the remaining paths.
deb_holds() {
  local deb=$1 listing path
  shift
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for path in "$@"; do
    grep -qxF "./$path" <<<"$listing" || package_problem "$(basename "$deb") lacks /$path"
  done
  if grep -E '_(test|bench|fuzz)$' <<<"$listing"; then
    package_problem "$(basename "$deb") holds tests, benchmarks or fuzz targets"
  fi
}
runtime_depends=$(deb_field "$runtime_deb" Depends)
[[ $runtime_depends =~ (^|[ ,])libc6([ ,]|$) ]] ||
  package_problem "the run-time package's Depends lacks libc6: '$runtime_depends'"
dev_depends=$(deb_field "$dev_deb" Depends)
for dependency in libasio-dev nlohmann-json3-dev liburiparser-dev; do
  [[ $dev_depends == *"$dependency"* ]] ||
    package_problem "the -dev package's Depends lacks $dependency: '$dev_depends'"
done
[[ $(deb_field "$runtime_deb" Multi-Arch) == foreign &&
  $(deb_field "$dev_deb" Multi-Arch) == same ]] || package_problem "Multi-Arch fields"
# A minimal install pulls nothing of a desktop: libplist3 (the Mac layout) and chromium (the demo)
# are suggested only.
for deb in "$runtime_deb" "$dev_deb"; do
  [[ -z $(deb_field "$deb" Recommends) ]] ||
    package_problem "$(basename "$deb") recommends $(deb_field "$deb" Recommends)"
done
[[ $(deb_field "$runtime_deb" Suggests) == *libplist3* ]] ||
  package_problem "the run-time package does not suggest libplist3"
# The helper holds libstdc++ and libgcc: the GCC they came from is named.
[[ $(deb_field "$runtime_deb" Static-Built-Using) =~ ^gcc-[0-9]+(-cross)?\ \(=\ [^\)]+\)$ ]] ||
  package_problem "Static-Built-Using: '$(deb_field "$runtime_deb" Static-Built-Using)'"
deb_holds "$runtime_deb" usr/bin/velto-host \
  usr/libexec/browser-bridge/VeltoBridge \
  usr/share/browser-bridge/velto-demo-extension/manifest.json \
  usr/share/browser-bridge/velto-demo-extension/worker.js \
  usr/share/man/man1/velto-host.1.gz \
  usr/share/doc/browser-bridge/copyright usr/share/doc/browser-bridge/changelog.Debian.gz \
  usr/share/doc/browser-bridge/README.md.gz usr/share/doc/browser-bridge/README.Debian
# VeltoSafari serves Safari only: not installed on Linux.
if dpkg-deb -c "$runtime_deb" | grep -q VeltoSafari; then
  package_problem "$(basename "$runtime_deb") holds VeltoSafari"
fi
deb_holds "$dev_deb" usr/include/browser_bridge/BrowserBridgeService.hpp \
  "usr/lib/$multiarch/libBrowserBridge.a" \
  "usr/lib/$multiarch/cmake/BrowserBridge/BrowserBridgeConfig.cmake" \
  "usr/lib/$multiarch/cmake/BrowserBridge/BrowserBridgeConfigVersion.cmake" \
  "usr/lib/$multiarch/cmake/BrowserBridge/BrowserBridgeTargets.cmake" \
  "usr/lib/$multiarch/pkgconfig/browser-bridge.pc" \
  usr/include/browser_bridge/asio/AsioLoop.hpp \
  "usr/lib/$multiarch/cmake/BrowserBridge/BrowserBridgeAsioLoopTargets.cmake" \
  "usr/lib/$multiarch/pkgconfig/browser-bridge-asio.pc" \
  usr/share/doc/browser-bridge-dev/copyright usr/share/doc/browser-bridge-dev/changelog.Debian.gz
# The C interface: the shared library alone in its package, with its symbols file; the header,
# the link and the pkg-config file in its -dev package, and nothing of it in the C++ one.
deb_holds "$c_deb" "usr/lib/$multiarch/libbrowserbridge.so.0" \
  usr/share/doc/libbrowserbridge0/copyright
deb_holds "$c_dev_deb" usr/include/browser_bridge/browser_bridge.h \
  "usr/lib/$multiarch/libbrowserbridge.so" "usr/lib/$multiarch/pkgconfig/browser-bridge-c.pc"
if dpkg-deb -c "$dev_deb" | grep -q 'browser_bridge\.h$'; then
  package_problem "$(basename "$dev_deb") holds the C header"
fi
dpkg-deb --ctrl-tarfile "$c_deb" | tar -t | grep -qx './symbols' ||
  package_problem "$(basename "$c_deb") has no symbols file"
printf '%-44s Depends: %s\n' "$(basename "$runtime_deb")" "$runtime_depends" \
  "$(basename "$dev_deb")" "$dev_depends"
# The pkg-config file gives canonical folders, which pkg-config leaves out as the system's.
unpacked_dev=$(mktemp -d)
dpkg-deb -x "$dev_deb" "$unpacked_dev"
pc=$unpacked_dev/usr/lib/$multiarch/pkgconfig/browser-bridge.pc
grep -qxF 'prefix=/usr' "$pc" && grep -qxF "libdir=\${prefix}/lib/$multiarch" "$pc" &&
  grep -qxF 'includedir=${prefix}/include' "$pc" || package_problem "browser-bridge.pc: $(cat "$pc")"
rm -rf "$unpacked_dev"

section "Debian packages: lintian, hardening, the helper's needs"
# lintian at error and warning level, on the source package and the binaries. (As root it adds a
# notice that it prefers not to run as root; nothing else changes.) The lintian of Debian 12
# predates the field Static-Built-Using (dpkg knows it, deb-control(5)) and calls it unknown: that
# one hint is not held against the package, which targets unstable, whose lintian knows it
# (an override in debian/ would be reported unused there).
lintian_report=$(lintian --fail-on none "$changes" 2>&1) ||
  package_problem "lintian could not check: $lintian_report"
lintian_report=$(grep -vxF -e 'running with root privileges is not recommended!' \
  -e "W: $package: unknown-field Static-Built-Using" <<<"$lintian_report" || true)
[[ -n $lintian_report ]] && echo "$lintian_report"
! grep -q '^[EW]: ' <<<"$lintian_report" || package_problem "lintian: errors or warnings (above)"
echo "lintian: no error, no warning (source, binaries)"
unpacked=$(mktemp -d)
dpkg-deb -x "$runtime_deb" "$unpacked"
programs=("$unpacked/usr/bin/velto-host" "$unpacked/usr/libexec/browser-bridge/VeltoBridge")
# Debian 12's glibc start files carry no CET marking, so no program linked there can show
# control-flow protection as a whole (our objects do carry it): hardening-check skips that one.
# Its stack-clash test knows another shape of probe than g++ 12's loop on x86-64 (sub rsp,0x1000;
# or QWORD PTR [rsp],0x0), so it says "unknown"; on amd64 the loop is looked for here (functions
# with a frame above a page have it, and each of the programs has some). Other architectures'
# probes have other shapes, not looked for.
hardening-check --nocfprotection --quiet "${programs[@]}" ||
  package_problem "hardening-check failed (above)"
if [[ $arch == amd64 ]]; then
  probes=$(for program in "${programs[@]}"; do
    objdump -d --no-show-raw-insn -M intel "$program"
  done | grep -c 'or  *QWORD PTR \[rsp\],0x0' || true)
  ((probes > 0)) || package_problem "no stack-clash probe in any program"
  echo "hardening-check: passed on the two programs ($probes stack-clash probe loops)"
else
  echo "hardening-check: passed on the two programs"
fi
# Each hardening flag reaches the compiler and the linker once: dpkg-buildflags gives Debian's,
# and CMake adds only those it lacks (the stack-clash and control-flow protection, on Debian 12).
compile_line=$(grep -m1 -E ' -c [^ ]*apps/VeltoBridge/main\.cpp$' "$work/build.log") ||
  package_problem "no compile line of the helper's main.cpp in the build log"
link_line=$(grep -m1 -E ' -o bin/VeltoBridge ' "$work/build.log") ||
  package_problem "no link line of the helper in the build log"
# How many words of the line $1 match the extended expression $2 whole.
count_words() { tr ' ' '\n' <<<"$1" | grep -cxE -e "$2" || true; }
hardening_words=(-fstack-protector-strong -Wformat -Werror=format-security -D_FORTIFY_SOURCE=[0-9]
  -fstack-clash-protection)
[[ $arch == amd64 ]] && hardening_words+=(-fcf-protection)
for word in "${hardening_words[@]}"; do
  (($(count_words "$compile_line" "$word") == 1)) ||
    package_problem "the helper's main.cpp is compiled with $(count_words "$compile_line" "$word")" \
      "times $word: $compile_line"
done
for option in relro now; do
  (($(count_words "$link_line" "-Wl,(.*,)?-z,$option(,.*)?") == 1)) ||
    package_problem "the helper is not linked with -z $option exactly once: $link_line"
done
echo "hardening flags: each once on the helper's compile and link lines"
# The helper runs inside sandboxes against their runtime's C library: it needs libc and libm (and
# the loader) only, and no glibc symbol version above 2.34.
helper=$unpacked/usr/libexec/browser-bridge/VeltoBridge
needed=$(readelf -d "$helper" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
# The loader's name is the architecture's (ld-linux-x86-64.so.2, ld-linux-aarch64.so.1, ...).
unexpected=$(grep -vxE 'libc\.so\.6|libm\.so\.6|ld-linux[-a-z0-9_]*\.so\.[0-9]+|ld64\.so\.[0-9]+' \
  <<<"$needed" || true)
[[ -z $unexpected ]] || package_problem "the helper needs $(paste -sd' ' <<<"$unexpected")"
newest_glibc=$(objdump -T "$helper" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' |
  sort -V | tail -1)
[[ $(printf '%s\n' "$newest_glibc" 2.34 | sort -V | tail -1) == 2.34 ]] ||
  package_problem "the helper needs glibc $newest_glibc: $(objdump -T "$helper" |
    grep -E "GLIBC_2\.(3[5-9]|[4-9][0-9])")"
echo "helper: needs $(paste -sd' ' <<<"$needed"), glibc symbols up to $newest_glibc"
# The packaged page has what the build tree's had (CTest checks the sections there).
bash tests/commands/check.sh man-page "$unpacked/usr/bin/velto-host" \
  "$unpacked/usr/share/man/man1/velto-host.1.gz"
rm -rf "$unpacked"

section "reproducible: built again in another folder, the binary packages are the same"
mkdir "$work/first"
mv "$work"/*.deb "$work/first/"
rm -rf "$tree"
tree=$work/elsewhere/$package-$upstream
mkdir -p "$work/elsewhere"
export_tree
build_started=$SECONDS
(cd "$tree" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b) \
  >"$work/build-again.log" 2>&1 ||
  { tail -60 "$work/build-again.log" >&2; package_problem "the second build failed (above)"; }
echo "dpkg-buildpackage -b, nocheck: $((SECONDS - build_started)) s"
for deb in "$work"/first/*.deb; do
  cmp "$deb" "$work/elsewhere/$(basename "$deb")" ||
    package_problem "$(basename "$deb") differs between builds of the same tree in two folders"
  echo "identical: $(basename "$deb")"
done
if [[ -n $keep ]]; then
  mkdir -p "$keep"
  rm -f "$keep"/*.deb
  cp "$work"/first/*.deb "$keep/"
  echo "the binary packages are kept in $keep"
fi

section "autopkgtest (debian/tests) on this machine, then the packages removed again"
was_installed=$(dpkg-query -W -f='${Package} ${Status}\n' "$package:$arch" "$package-dev:$arch" \
  2>/dev/null | grep -c ' installed$' || true)
((was_installed == 0)) ||
  package_problem "$package is installed here already: autopkgtest would replace it"
autopkgtest_status=0
autopkgtest --quiet "$work/${package}_$version.dsc" "$work"/first/"$package"_*.deb \
  "$work"/first/"$package"-dev_*.deb -- null >"$work/autopkgtest.log" 2>&1 ||
  autopkgtest_status=$?
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$package:$arch" "$package-dev:$arch" \
  >/dev/null 2>&1 || true
grep -E '^(consumer|programs) ' "$work/autopkgtest.log" || true
((autopkgtest_status == 0)) ||
  { tail -80 "$work/autopkgtest.log" >&2; package_problem "autopkgtest failed (above)"; }
echo "autopkgtest: passed; $package and $package-dev removed again"
echo "packaging: $((SECONDS - started)) s"
