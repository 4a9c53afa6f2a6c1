#!/usr/bin/env bash
# Configures and builds one build tree. Usage: build.sh <build-dir> [cmake options...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"; shift
: "${HV_PJPROJECT_PREFIX:?run scripts/deps.sh first}"
cmake -S "$root" -B "$dir" -G Ninja -DHV_PJPROJECT_PREFIX="$HV_PJPROJECT_PREFIX" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
