#!/usr/bin/env bash
# The library's folders are layers, and includes run only downwards:
#
#   platform  <-  wire  <-  helper | integration | safari  <-  service  <-  capi
#
# A file may include its own folder's headers and those of lower layers; the three middle
# folders do not include one another. capi, the C interface, is the top: it may include every
# other folder, and nothing includes it. The public headers (include/browser_bridge/, the C++
# ones and the C interface's browser_bridge.h) belong to the folder that holds their source (a
# header without one is vocabulary of the lowest layer) and never include a private header.
# Prints every include that breaks this; fails when there is one.
#
# Usage: layers.sh [source root]   (default: the checkout this script is in)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

rank() {
  case "$1" in
    platform) echo 0 ;;
    wire) echo 1 ;;
    helper | integration | safari) echo 2 ;;
    service) echo 3 ;;
    capi) echo 4 ;;
    *) echo "" ;;
  esac
}

# The folder each source is in, by the source's name.
declare -A folder_of_source
for source in src/*/*.cpp; do
  name=$(basename "$source" .cpp)
  folder=${source#src/}
  folder_of_source[$name]=${folder%%/*}
done

# The folder a public header belongs to: where its source is; platform when it has none.
owner_of_public() {
  echo "${folder_of_source[$1]:-platform}"
}

faults=0
report() {
  echo "$1: includes \"$2\" ($3)"
  faults=$((faults + 1))
}

# Checks every quoted include of file $1, which belongs to folder $2.
check_file() {
  local file=$1 folder=$2 own target target_folder target_rank line
  own=$(rank "$folder")
  if [ -z "$own" ]; then
    echo "$file: folder \"$folder\" is no layer of the library; add it to $0"
    faults=$((faults + 1))
    return
  fi
  while IFS= read -r line; do
    target=${line#*\"}
    target=${target%%\"*}
    case "$target" in
      browser_bridge/*.hpp | browser_bridge/*.h)
        local name=${target#browser_bridge/}
        name=${name%.h*}
        if [ ! -f "include/$target" ]; then
          report "$file" "$target" "no such public header"
          continue
        fi
        target_folder=$(owner_of_public "$name")
        ;;
      */*.hpp)
        target_folder=${target%%/*}
        if [[ $file == include/* ]]; then
          report "$file" "$target" "a public header must not need a private one"
          continue
        fi
        if [ ! -f "src/$target" ]; then
          report "$file" "$target" "no such private header"
          continue
        fi
        ;;
      *) continue ;;
    esac
    target_rank=$(rank "$target_folder")
    if [ -z "$target_rank" ]; then
      report "$file" "$target" "folder \"$target_folder\" is no layer"
    elif ((target_rank > own)); then
      report "$file" "$target" "$target_folder lies above $folder"
    elif ((target_rank == own)) && [ "$target_folder" != "$folder" ]; then
      report "$file" "$target" "$target_folder and $folder are side by side"
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
}

for file in src/*/*.cpp src/*/*.hpp; do
  folder=${file#src/}
  check_file "$file" "${folder%%/*}"
done
for file in include/browser_bridge/*.hpp include/browser_bridge/*.h; do
  name=$(basename "${file%.h*}")
  check_file "$file" "$(owner_of_public "$name")"
done

if ((faults > 0)); then
  echo "layers: $faults include(s) against the direction of the layers"
  exit 1
fi
echo "layers: every include runs downwards"
