#!/usr/bin/env bash
# Builds the folder of a Flatpak runtime from this machine's installed Debian packages, offline.
#
#   tests/flatpak/runtime-from-packages.sh FOLDER RUNTIME_ID PACKAGE|/PROGRAM...
#
# FOLDER (made afresh; it must not exist) gets usr/ with the files of each PACKAGE and of every
# package that owns a shared library which a program or library among them needs, repeated until
# nothing new turns up. An absolute path names a PROGRAM that will run on the runtime: the
# packages of the libraries it needs are taken, not the program itself. FOLDER also gets an empty
# files/ and the metadata naming RUNTIME_ID/ARCH/1 as the runtime and its own SDK (ARCH is
# Flatpak's name for this machine's architecture); FOLDER/packages lists the packages taken
# ("name version", sorted, each name as dpkg-query -W takes it unambiguously).
# Export it with `flatpak build-export --runtime REPO FOLDER 1`.
#
# A library is found the way the loader finds it: the ELF file's RUNPATH (with $ORIGIN), else
# this machine's ld.so.cache; its package is the one dpkg names for it. Libraries loaded with
# dlopen() come along only when they belong to a package already taken.
#
# Only this machine's own architecture counts: with foreign architectures enabled (libc6:arm64
# beside libc6:amd64), a package name means its native instance (or the one for all), and the
# other architectures' files and libraries are never taken.
#
# Debian's folders map onto the runtime's /usr: /bin, /sbin, /lib and /lib64 to usr/bin,
# usr/sbin, usr/lib and usr/lib64, /etc to usr/etc (Flatpak links the runtime's /usr/etc into
# /etc). Documentation, manual pages and message catalogues are left out. When busybox is there
# and no package provides /usr/bin/sh, sh is busybox; ldconfig is linked into usr/bin, where
# Flatpak runs it to make the sandbox's /etc/ld.so.cache.
#
# Prints the packages taken, the count of files and their size. Fails when a package is not
# installed, or when a needed library is not found or belongs to no package.
set -euo pipefail
export LC_ALL=C

folder=${1:?usage: runtime-from-packages.sh FOLDER RUNTIME_ID PACKAGE...}
runtime=${2:?usage: runtime-from-packages.sh FOLDER RUNTIME_ID PACKAGE...}
shift 2
fail() {
  echo "runtime-from-packages: $*" >&2
  exit 1
}
[ $# -gt 0 ] || fail "no package named"
[ ! -e "$folder" ] && [ ! -L "$folder" ] || fail "$folder exists"
mkdir -p "$folder/usr" "$folder/files"

native=$(dpkg --print-architecture)
# Flatpak's architecture name and the loader cache's tag of this machine's libraries.
case $native in
  amd64) flatpak_arch=x86_64 cache_tag='libc6,x86-64' ;;
  arm64) flatpak_arch=aarch64 cache_tag='libc6,AArch64' ;;
  *) fail "no Flatpak architecture known for $native" ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The installed instance of a package for this machine's architecture (or for all), as dpkg names
# it unambiguously (libc6:amd64 where several architectures may hold it, busybox-static where only
# one can); nothing when it is not installed.
instance() {
  dpkg-query -W -f='${binary:Package} ${Architecture} ${db:Status-Abbrev}\n' "$1" 2>/dev/null |
    awk -v native="$native" '$3 == "ii" && ($2 == native || $2 == "all") { print $1; exit }'
}

# soname -> path of this machine's own libraries, as the loader's cache knows them.
declare -A cached=()
while read -r soname path; do
  [ -n "${cached[$soname]:-}" ] || cached[$soname]=$path
done < <(ldconfig -p | sed -n "s/^\t\([^ ]*\) (${cache_tag}[^)]*) => \(.*\)$/\1 \2/p")

# The same path under the other half of the merged /usr (/lib/x <-> /usr/lib/x): dpkg knows a
# file under the name its package gave it.
other_name() {
  case $1 in
    /usr/lib/* | /usr/lib64/* | /usr/bin/* | /usr/sbin/*) echo "${1#/usr}" ;;
    /lib/* | /lib64/* | /bin/* | /sbin/*) echo "/usr$1" ;;
    *) echo "$1" ;;
  esac
}

declare -A taken=()
queue=()
programs=()
for argument in "$@"; do
  case $argument in
    /*) [ -f "$argument" ] || fail "$argument is not a file"
      programs+=("$argument") ;;
    *) package=$(instance "$argument")
      [ -n "$package" ] || fail "$argument is not installed (for $native)"
      queue+=("$package") ;;
  esac
done
while [ ${#queue[@]} -gt 0 ] || [ ${#programs[@]} -gt 0 ]; do
  # The files of the new packages, copied into usr/ in one go.
  fresh=()
  for package in "${queue[@]}"; do
    [ -z "${taken[$package]:-}" ] || continue
    taken[$package]=1
    fresh+=("$package")
  done
  [ ${#fresh[@]} -gt 0 ] || [ ${#programs[@]} -gt 0 ] || break
  { [ ${#fresh[@]} -eq 0 ] || dpkg-query -L "${fresh[@]}"; } |
    awk '/^\/(usr|bin|sbin|lib|lib64|etc)\// &&
         !/^\/usr\/share\/(doc|doc-base|man|info|locale|lintian|bug)\//' |
    while IFS= read -r path; do
      if [ ! -d "$path" ] || [ -L "$path" ]; then echo "${path#/}"; fi
    done | sort -u >"$work/files"
  tar -C / --no-recursion -cf - -T "$work/files" |
    tar -C "$folder" -xf - --transform 's,^\(bin\|sbin\|lib\|lib64\|etc\)/,usr/\1/,rSh'

  # Every library that their ELF files need, with the folder each was looked for first.
  # (objdump fails on the files that are not ELF; what it printed for the others counts.)
  sed 's,^,/,' "$work/files" | while IFS= read -r path; do
    if [ -f "$path" ] && [ ! -L "$path" ]; then echo "$path"; fi
  done >"$work/regular"
  # The programs named count in the first round only.
  [ ${#programs[@]} -eq 0 ] || printf '%s\n' "${programs[@]}" >>"$work/regular"
  programs=()
  { xargs -r -d '\n' objdump -p <"$work/regular" 2>/dev/null || true; } | awk '
    / file format elf/ { file = $1; sub(/:$/, "", file); origin = file; sub(/\/[^\/]*$/, "", origin); next }
    $1 == "NEEDED" { needed[file] = needed[file] " " $2; next }
    $1 == "RUNPATH" || $1 == "RPATH" { path = $2; gsub(/\$ORIGIN|\$\{ORIGIN\}/, origin, path); runpath[file] = path }
    END { for (f in needed) { n = split(needed[f], names, " ")
            for (i = 1; i <= n; i++) print names[i], (f in runpath ? runpath[f] : "-") } }' |
    sort -u >"$work/needed"

  libraries=()
  while read -r soname runpath; do
    found=""
    if [ "$runpath" != - ]; then
      IFS=: read -ra folders <<<"$runpath"
      for candidate in "${folders[@]}"; do
        if [ -e "$candidate/$soname" ]; then
          found=$(realpath -s "$candidate/$soname")
          break
        fi
      done
    fi
    [ -n "$found" ] || found=${cached[$soname]:-}
    [ -n "$found" ] || fail "$soname is needed but not found on this machine"
    libraries+=("$found")
  done <"$work/needed"
  [ ${#libraries[@]} -gt 0 ] || break

  # Their packages: each library must be owned under one of its two names.
  names=()
  for library in $(printf '%s\n' "${libraries[@]}" | sort -u); do
    names+=("$library" "$(other_name "$library")")
  done
  answer=$(dpkg-query -S "${names[@]}" 2>/dev/null) || true
  owned=$(sed -n 's,^[^/]*: \(/.*\)$,\1,p' <<<"$answer")
  for library in $(printf '%s\n' "${libraries[@]}" | sort -u); do
    grep -qxF -e "$library" -e "$(other_name "$library")" <<<"$owned" ||
      fail "$library belongs to no package"
  done
  # "package:arch: /path", or "package1, package2: /path" for a path several packages share;
  # an owner of another architecture is passed over.
  queue=()
  for owner in $(sed -n 's,^\([^/]*\): /.*$,\1,p' <<<"$answer" | tr ',' '\n' |
    sed 's/^ *//' | sort -u); do
    case $owner in
      *:"$native" | *:all) ;;
      *:*) continue ;;
    esac
    package=$(instance "$owner")
    [ -n "$package" ] || fail "$owner owns a needed library but is not installed"
    [ -n "${taken[$package]:-}" ] || queue+=("$package")
  done
done

usr="$folder/usr"
if [ -e "$usr/bin/busybox" ] && [ ! -e "$usr/bin/sh" ] && [ ! -L "$usr/bin/sh" ]; then
  ln -s busybox "$usr/bin/sh"
fi
if [ -e "$usr/sbin/ldconfig" ] && [ ! -e "$usr/bin/ldconfig" ]; then
  ln -s ../sbin/ldconfig "$usr/bin/ldconfig"
fi

# What the runtime was made of, for telling later whether it is still what the packages hold.
dpkg-query -W -f='${binary:Package} ${Version}\n' "${!taken[@]}" | sort >"$folder/packages"

cat >"$folder/metadata" <<EOF
[Runtime]
name=$runtime
runtime=$runtime/$flatpak_arch/1
sdk=$runtime/$flatpak_arch/1
EOF

printf 'runtime %s: %d packages (%s), %d files, %s\n' "$runtime" "${#taken[@]}" \
  "$(printf '%s\n' "${!taken[@]}" | sort | tr '\n' ' ' | sed 's/ $//')" \
  "$(find "$usr" -type f | wc -l)" "$(du -sh "$usr" | cut -f1)"
