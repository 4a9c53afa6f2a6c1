#!/usr/bin/env bash
# Installs what the build (and, with --test, the test suite) needs and builds
# pjproject into a cached prefix. Idempotent: quiet and quick when all is
# present, and then it runs no apt-get at all. Prints the pjproject prefix as
# its last line on standard output.
#
# Root installs the Debian packages and builds pjproject into the machine's
# cache (/var/cache/halvophone-deps), where every user finds it. A user finds
# it there or in their own cache (~/.cache/halvophone-deps), builds it into
# their own when the source is at hand, and asks for root through sudo, for
# this step alone, when packages or the source are missing. $HV_DEPS_CACHE
# names another cache to build into.
#   --check  installs and builds nothing: says what is missing (exit code 1
#            when anything is) and prints the prefix, found or to be built
set -euo pipefail

want_test=0
check_only=0
for arg in "$@"; do
  case "$arg" in
    --test) want_test=1 ;;
    --check) check_only=1 ;;
    *) echo "usage: $0 [--test] [--check]" >&2; exit 2 ;;
  esac
done

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
system_cache=/var/cache/halvophone-deps
user_cache="${XDG_CACHE_HOME:-$HOME/.cache}/halvophone-deps"
if [[ -n "${HV_DEPS_CACHE:-}" ]]; then
  cache="$HV_DEPS_CACHE"
elif (( EUID == 0 )); then
  cache="$system_cache"
else
  cache="$user_cache"
fi
# Where a prefix or a source is looked for; new ones go into the first.
caches=("$cache" "$system_cache")
# What root makes is for every user.
(( EUID != 0 )) || umask 022

log() { echo "[deps] $*" >&2; }

build_pkgs=(
  build-essential cmake pkg-config ninja-build
  libboost1.74-dev libboost-filesystem1.74-dev libboost-system1.74-dev
  libboost-thread1.74-dev libboost-date-time1.74-dev
  liblog4cplus-dev libssl-dev libcurl4-openssl-dev zlib1g-dev
  libpulse-dev libsystemd-dev
  libspeex-dev libspeexdsp-dev libgsm1-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zip unzip dpkg-dev patch ccache mold
)
test_pkgs=(
  kamailio kamailio-tls-modules baresip-core sip-tester pulseaudio pulseaudio-utils dbus
  chromium openssl python3-websockets iproute2 nftables procps psmisc sox clang strace acl
)

pkgs=("${build_pkgs[@]}")
(( want_test )) && pkgs+=("${test_pkgs[@]}")

find_missing() {
  local installed
  installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null | awk '/install ok installed/{print $1}' || true)"
  missing=()
  local p
  for p in "${pkgs[@]}"; do
    grep -qx "$p" <<<"$installed" || missing+=("$p")
  done
}

apt_updated=0
apt_update() {
  if (( ! apt_updated )); then
    log "apt-get update"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
    apt_updated=1
  fi
}

# --- pjproject ------------------------------------------------------------
pj_config_site="$here/../third_party/pjproject/config_site.h"
# No sound driver of pjmedia's own (the engine brings its PulseAudio device;
# ALSA's probing alone loaded some 2 MB of plug-ins), and pjproject's own
# libsrtp on OpenSSL's crypto rather than Debian's, which loads NSS.
# epoll for the I/O queues: a socket registered while the SIP worker waits (a
# new account's transport, whose first answer is the registrar's challenge) is
# watched at once, where select() saw it only at the worker's next turn, up to
# 10 ms later.
pj_flags=(--enable-epoll --disable-video --disable-libwebrtc --disable-libyuv --disable-sound
  --with-external-speex --with-external-gsm
  --disable-g7221-codec --disable-ilbc-codec --disable-opencore-amr --disable-sdl
  --disable-ffmpeg --disable-v4l2 --disable-openh264 --disable-bcg729 --disable-pjsua2)
# A section per function and per object, so that the engine's link drops
# what it never calls: the code it runs then sits on fewer pages.
pj_cflags="-O2 -fPIC -DNDEBUG -ffunction-sections -fdata-sections"
# Changes to pjproject's own sources, applied in name order (each file says
# why); their text is part of the recipe's hash.
pj_patches=("$here"/../third_party/pjproject/patches/*.patch)
recipe_hash="$( { cat "$pj_config_site" "${pj_patches[@]}"; echo "${pj_flags[*]}"; echo "$pj_cflags"; echo v1; } | sha256sum | cut -c1-16)"

# The first built prefix of the caches, else where a new one goes.
find_prefix() {
  local c
  for c in "${caches[@]}"; do
    if [[ -f "$c/pjproject-$recipe_hash/.done" ]]; then
      prefix="$c/pjproject-$recipe_hash"
      return
    fi
  done
  prefix="$cache/pjproject-$recipe_hash"
}

# pjproject's source inside an unpacked jami source package of the caches; empty when there is none.
find_source() {
  local c
  for c in "${caches[@]}"; do
    ls -d "$c"/jami-src/*/daemon/contrib/tarballs-unpacked/pjproject-*/pjproject-*/ 2>/dev/null || true
  done | head -1
}

find_missing
find_prefix
pj_src=""
[[ -f "$prefix/.done" ]] || pj_src="$(find_source)"

if (( check_only )); then
  status=0
  (( ${#missing[@]} == 0 )) || { log "missing: ${missing[*]}"; status=1; }
  [[ -f "$prefix/.done" ]] || { log "pjproject is not built${pj_src:+ (its source is at hand)}"; status=1; }
  echo "$prefix"
  exit "$status"
fi

# Only root installs packages and fetches the source (apt-get).
if (( EUID != 0 )) && { (( ${#missing[@]} )) || [[ ! -f "$prefix/.done" && -z "$pj_src" ]]; }; then
  as_root=(bash "$here/deps.sh")
  (( ! want_test )) || as_root+=(--test)
  (( ${#missing[@]} == 0 )) || log "missing: ${missing[*]}"
  [[ -f "$prefix/.done" || -n "$pj_src" ]] || log "pjproject is not built and its source is not at hand"
  if ! command -v sudo >/dev/null; then
    log "this needs root; as root, run: ${as_root[*]}"
    exit 1
  fi
  log "this needs root: sudo ${as_root[*]}"
  sudo -- "${as_root[@]}" >&2 || { log "failed; as root, run: ${as_root[*]}"; exit 1; }
  find_missing
  find_prefix
  (( ${#missing[@]} == 0 )) && [[ -f "$prefix/.done" ]] || { log "still missing after the root step"; exit 1; }
fi

if (( ${#missing[@]} )); then
  log "installing: ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

if [[ ! -f "$prefix/.done" ]]; then
  start=$(date +%s)
  mkdir -p "$cache"
  src_root="$cache/jami-src"
  if [[ -z "$pj_src" ]]; then
    # Derive source lists from the machine's own binary entries; no address is written here.
    if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ 2>/dev/null; then
      for f in /etc/apt/sources.list.d/*.sources; do
        [[ -f "$f" ]] || continue
        sed 's/^Types:.*/Types: deb-src/' "$f" > "/etc/apt/sources.list.d/halvophone-src-$(basename "$f")"
      done
      if [[ -f /etc/apt/sources.list ]]; then
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/halvophone-src.list
      fi
      apt_updated=0
    fi
    apt_update
    rm -rf "$src_root" && mkdir -p "$src_root"
    log "fetching the jami source package (for its pjproject copy)"
    (cd "$src_root" && apt-get source -qq jami >&2)
    pj_src="$(find_source)"
  fi
  [[ -n "$pj_src" && ( -f "$pj_src/configure" || -f "$pj_src/aconfigure" ) ]] || { log "pjproject source not found under $src_root"; exit 1; }
  work="$cache/pjproject-build-$recipe_hash"
  rm -rf "$work" && cp -a "$pj_src" "$work"
  cp "$pj_config_site" "$work/pjlib/include/pj/config_site.h"
  for p in "${pj_patches[@]}"; do
    patch -d "$work" -p1 --forward --quiet < "$p" || { log "patch $(basename "$p") failed"; exit 1; }
  done
  log "building pjproject into $prefix"
  (
    cd "$work"
    CFLAGS="$pj_cflags" CXXFLAGS="$pj_cflags" ./configure --prefix="$prefix" "${pj_flags[@]}" >"$work/configure.log" 2>&1
    # The libraries only: no sample programs or pjproject's own tests, and no
    # dependency files, which a build from a clean tree never needs.
    make -j"$(nproc)" lib >"$work/make.log" 2>&1
    make install >"$work/install.log" 2>&1
  ) || { log "pjproject build failed; logs in $work"; exit 1; }
  touch "$prefix/.done"
  log "pjproject built in $(( $(date +%s) - start )) s"
fi

echo "$prefix"
