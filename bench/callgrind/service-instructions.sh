#!/bin/sh
# Instructions the service executes per relayed request, under callgrind:
#   bench/callgrind/service-instructions.sh <build dir> [service program]
# Runs service-bench for 300 and for 900 requests with the service under
# callgrind and prints the difference per request (each run relays 3 x N +
# 210 requests), without the log's compression (at exit, and of the files
# rolled for their size), which it prints apart. service-bench waits for the
# profiled service to end, which writes its profile then; a run whose bench
# fails, or whose profile is missing or cut short, measures nothing and says
# so. Needs valgrind (Debian's valgrind package; the set-up does not install
# it) and a C compiler.
set -eu
for tool in valgrind callgrind_annotate cc; do
  command -v "$tool" >/dev/null || { echo "$0: $tool not found (valgrind and callgrind_annotate: apt-get install valgrind)" >&2; exit 1; }
done
build="$(cd "$1" && pwd)"
service="${2:-$build/bin/HalvoSoftphoneService}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# A stop signal ends the script through its exit, so that the trap above runs.
trap 'echo "$0: interrupted: nothing measured" >&2; exit 129' HUP
trap 'echo "$0: interrupted: nothing measured" >&2; exit 130' INT
trap 'echo "$0: interrupted: nothing measured" >&2; exit 143' TERM
cc -O2 -shared -fPIC -o "$work/pidfd-shim.so" "$here/pidfd-shim.c" -ldl
# A profile's instructions less those of the log's compression, and those
# apart; nothing when it has no totals.
count() {
  callgrind_annotate --inclusive=yes "$1" 2>/dev/null | awk '
    /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
    /DailyRollingFileAppender::close\(\) \[/ { gsub(",", "", $1); closing = $1 }
    /DailyRollingFileAppender::runCompressor\(\) \[/ { gsub(",", "", $1); compressing = $1 }
    END { if (total != "") printf "%.0f %.0f\n", total - closing - compressing, compressing }'
}
# The figures (total, compressing) of the service's profile in a run of
# service-bench for $1 requests: the largest profile of the run (a child the
# service forks before its exec may leave a small one), written whole, which
# ends with its totals.
profile() {
  # No gdbserver (whose pipes a killed valgrind would leave in TMPDIR), and
  # what valgrind makes goes where the trap above removes it.
  cat > "$work/service-$1.sh" <<WRAP
#!/bin/sh
TMPDIR="$work" LD_PRELOAD="$work/pidfd-shim.so" exec valgrind --tool=callgrind --vgdb=no --log-file=/dev/null \\
  --callgrind-out-file="$work/out.$1.%p" "$service" "\$@"
WRAP
  chmod +x "$work/service-$1.sh"
  status=0
  (cd "$work" && HV_BENCH_SERVICE="$work/service-$1.sh" "$build/bin/service-bench" "$1" >/dev/null) || status=$?
  if [ "$status" -gt 128 ]; then
    echo "$0: interrupted: nothing measured" >&2
    exit "$status"
  elif [ "$status" -ne 0 ]; then
    echo "$0: service-bench $1 failed (above): nothing measured" >&2
    exit 1
  fi
  file="$(ls -S "$work"/out.$1.* 2>/dev/null | head -1)"
  if [ -z "$file" ] || ! tail -n 1 "$file" | grep -q '^totals: [0-9]'; then
    echo "$0: the service's profile of service-bench $1 is missing or cut short: nothing measured" >&2
    exit 1
  fi
  set -- $(count "$file")
  if [ $# -ne 2 ]; then
    echo "$0: callgrind_annotate could not read $file: nothing measured" >&2
    exit 1
  fi
  total=$1 compressing=$2
}
profile 300
small=$total small_compressing=$compressing
profile 900
large=$total large_compressing=$compressing
echo "service instructions per request: $(( (large - small) / 1800 ))"
echo "compressing its rolled log files, per request: $(( (large_compressing - small_compressing) / 1800 ))"
