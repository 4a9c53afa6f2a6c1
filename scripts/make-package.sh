#!/usr/bin/env bash
# Makes the shipped package: a ZIP archive holding the given files at its
# root, under their own names. The supervisor unpacks it into the version
# folder on its first run. An existing archive is replaced as a whole.
# Usage: make-package.sh <archive> <file>...
set -euo pipefail
archive="$1"; shift
(( $# )) || { echo "make-package: no files" >&2; exit 1; }
mkdir -p "$(dirname "$archive")"
archive="$(cd "$(dirname "$archive")" && pwd)/$(basename "$archive")"
staging="$(mktemp -d "$(dirname "$archive")/.hv-package-XXXXXX")"
trap 'rm -rf "$staging"' EXIT
# -j: no folders in the names; -X: no extra attributes; the mode bits stay.
zip -q -j -X "$staging/package.zip" "$@"
mv "$staging/package.zip" "$archive"
