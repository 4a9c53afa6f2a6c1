#!/usr/bin/env bash
# Lays the built programs out as one installed version in a bin folder:
#   <bin folder>/<version>/{HalvoSoftphone,HalvoSoftphoneService,...,filelist.txt}
# with the file list in the form the installed-version check reads (the
# listing of an archive: size, date, time, name between two dashed lines).
# An existing folder of that version is replaced as a whole.
# Usage: install-layout.sh <build dir> <bin folder> [version]
set -euo pipefail
build="$(cd "$1" && pwd)"
bin="$2"
version="${3:-}"
if [[ -z "$version" ]]; then
  version="$(sed -n 's/^#define HV_PRODUCT_VERSION "\(.*\)"$/\1/p' "$build/generated/HVProductVersion.h")"
fi
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "install-layout: bad version '$version'" >&2; exit 1; }

programs=(HalvoSoftphone HalvoSoftphoneSipAgent HalvoSoftphoneService HalvoSoftphoneSupervisor HalvoSoftphoneTray)
mkdir -p "$bin"
bin="$(cd "$bin" && pwd)"
# Made beside the bin folder, never in it: a service looking for versions
# removes every folder there that is not a valid one.
staging="$(mktemp -d "$(dirname "$bin")/.hv-install-XXXXXX")"
trap 'rm -rf "$staging"' EXIT
mkdir "$staging/$version"

found=0
for program in "${programs[@]}"; do
  if [[ -x "$build/bin/$program" ]]; then
    cp "$build/bin/$program" "$staging/$version/$program"
    found=1
  fi
done
if [[ -f "$build/lib/libHalvoSoftphoneIEPlugin.so" ]]; then
  cp "$build/lib/libHalvoSoftphoneIEPlugin.so" "$staging/$version/"
fi
(( found )) || { echo "install-layout: no program built in $build/bin" >&2; exit 1; }

{
  echo "Archive:  HalvoSoftphone-Win.zip"
  echo "  Length      Date    Time    Name"
  echo "---------  ---------- -----   ----"
  total=0
  count=0
  for file in "$staging/$version"/*; do
    size="$(stat -c %s "$file")"
    stamp="$(date -r "$file" '+%Y-%m-%d %H:%M')"
    printf '%9d  %s   %s\n' "$size" "$stamp" "$(basename "$file")"
    total=$((total + size))
    count=$((count + 1))
  done
  echo "---------                     -------"
  printf '%9d                     %d files\n' "$total" "$count"
} > "$staging/filelist.txt"
mv "$staging/filelist.txt" "$staging/$version/filelist.txt"

# Swap the new folder in; running programs keep the files they started from.
if [[ -e "$bin/$version" ]]; then
  mv "$bin/$version" "$staging/old"
fi
mv "$staging/$version" "$bin/$version"
echo "$bin/$version"
