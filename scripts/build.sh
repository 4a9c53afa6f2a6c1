#!/usr/bin/env bash
# Configures and builds one build tree. Usage: build.sh <build-dir> [cmake options...]
# HV_BUILD_TARGETS (space-separated) builds only those targets.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"; shift
: "${HV_PJPROJECT_PREFIX:?run scripts/deps.sh first}"
# The compiler cache outlives the checkout: paths below the source root are
# hashed relative to it, so another clone of the same tree hits as well.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/halvophone-ccache}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
cmake -S "$root" -B "$dir" -G Ninja -DHV_PJPROJECT_PREFIX="$HV_PJPROJECT_PREFIX" "$@" >/dev/null
targets=()
[[ -n "${HV_BUILD_TARGETS:-}" ]] && targets=(--target ${HV_BUILD_TARGETS})
cmake --build "$dir" -j"${HV_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
