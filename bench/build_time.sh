#!/usr/bin/env bash
# Cold clean build of the test configuration (scripts/test's flags) without the compiler cache:
# prints the CPU time (user+sys of every compiler and linker), the wall time and the ten files
# that took longest.
#
#   bench/build_time.sh                 # all cores
#   CORES=0,1 bench/build_time.sh       # pinned with taskset, as a 2-core CI machine
#   JOBS=3 bench/build_time.sh          # fewer parallel jobs on a shared machine
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-time}"
JOBS="${JOBS:-$(nproc)}"
PIN=()
if [[ -n ${CORES:-} ]]; then
  PIN=(taskset -c "$CORES")
  JOBS="$(tr ',' '\n' <<<"$CORES" | wc -l)"
fi

rm -rf "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DFB_SANITIZE=ON -DRUNNING_IN_DEV=false -DFB_BUILD_TESTS=ON \
  >/dev/null

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
export CCACHE_DISABLE=1
/usr/bin/time -f '%U %S %e' -o "$BUILD/time.txt" "${PIN[@]}" cmake --build "$BUILD" -j "$JOBS" >"$BUILD/build.log"
read -r user sys wall <"$BUILD/time.txt"
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v u="$user" -v s="$sys" -v w="$wall" 'BEGIN {
  printf "CPU %.1f min (user %.0f s, sys %.0f s), wall %.1f min\n", (u + s) / 60, u, s, w / 60 }'
echo "compiles: $(grep -c ' -c ' <(ninja -C "$BUILD" -t commands))"
echo "wall seconds by kind of step (from .ninja_log; steps overlap, so only the shares mean something):"
awk 'NR > 1 {
  t = ($2 - $1) / 1000; o = $4
  if (o ~ /\.gch$/) k = "precompiled headers"
  else if (o ~ /otlp_proto/) k = "generated OTLP code"
  else if (o ~ /^tests\/.*\.o$/) k = "test compiles"
  else if (o ~ /\.o$/) k = "project compiles"
  else if (o ~ /\.a$/) k = "archives"
  else if (o ~ /\.(cc|h)$/) k = "protoc"
  else k = "links"
  sum[k] += t; n[k]++ }
  END { for (k in sum) printf "%7.0f s %4d steps  %s\n", sum[k], n[k], k }' "$BUILD/.ninja_log" | sort -rn
echo "longest (wall seconds, from .ninja_log):"
awk 'NR > 1 { printf "%7.1f %s\n", ($2 - $1) / 1000, $4 }' "$BUILD/.ninja_log" | sort -rn | head -10
