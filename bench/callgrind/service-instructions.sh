#!/bin/sh
# Instructions the service executes per relayed request, under callgrind:
#   bench/callgrind/service-instructions.sh <build dir> [service program]
# Runs service-bench for 300 and for 900 requests with the service under
# callgrind and prints the difference per request (each run relays 3 x N +
# 210 requests), without the log's compression (at exit, and of the files
# rolled for their size), which it prints apart. Needs valgrind
# (Debian's valgrind package; the set-up does not install it) and a C compiler.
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
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
cc -O2 -shared -fPIC -o "$work/pidfd-shim.so" "$here/pidfd-shim.c" -ldl
count() {
  callgrind_annotate --inclusive=yes "$1" 2>/dev/null | awk '
    /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
    /DailyRollingFileAppender::close\(\) \[/ { gsub(",", "", $1); closing = $1 }
    /DailyRollingFileAppender::runCompressor\(\) \[/ { gsub(",", "", $1); compressing = $1 }
    END { printf "%.0f %.0f\n", total - closing - compressing, compressing }'
}
for n in 300 900; do
  cat > "$work/service-$n.sh" <<WRAP
#!/bin/sh
LD_PRELOAD="$work/pidfd-shim.so" exec valgrind --tool=callgrind --log-file=/dev/null \\
  --callgrind-out-file="$work/out.$n.%p" "$service" "\$@"
WRAP
  chmod +x "$work/service-$n.sh"
  (cd "$work" && HV_BENCH_SERVICE="$work/service-$n.sh" "$build/bin/service-bench" $n >/dev/null)
done
set -- $(count "$(ls -S "$work"/out.300.* | head -1)")
small=$1 small_compressing=$2
set -- $(count "$(ls -S "$work"/out.900.* | head -1)")
large=$1 large_compressing=$2
echo "service instructions per request: $(( (large - small) / 1800 ))"
echo "compressing its rolled log files, per request: $(( (large_compressing - small_compressing) / 1800 ))"
