#!/usr/bin/env bash
# The serving model measured both ways in one run: the tenant route (bench/tenant_route.sh) and
# the health check (bench/healthcheck.sh) with handlers on the worker threads
# (FB_SERVING_MODEL=threads) and on coroutines over the loops
# (FB_SERVING_MODEL=coroutines, the default), then the peer servers beside this one (../shared/peers/run.sh). All on the same
# release binary, one after the other, so the tables compare within one run.
#
#   bench/serving_model.sh            # CONNS=64 SECS=10 THREADS=4, as the benches they call
#
# Run on a quiet machine only (uptime's load below 2): the figures are the machine's as much as
# the server's. PEERS=off skips the peers (they need Go and Node; run.sh installs what is missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
load=$(cut -d' ' -f1 /proc/loadavg)
if awk -v l="$load" 'BEGIN { exit !(l >= 2) }'; then
  echo "serving_model: load average $load (2 or more): the machine is too busy for these figures" >&2
  [[ -n ${FORCE:-} ]] || exit 1
fi
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUNNING_IN_DEV=false -DFB_BUILD_TESTS=OFF >/dev/null
ninja -C build-release -j "${JOBS:-3}" foodbank-server >/dev/null
export SERVER_BIN=$root/build-release/src/foodbank-server
for model in threads coroutines; do
  echo "==== handlers on ${model}"
  FB_SERVING_MODEL=$model bench/tenant_route.sh
  FB_SERVING_MODEL=$model bench/healthcheck.sh
done
if [[ ${PEERS:-on} != off ]]; then
  echo "==== beside the peers (coroutines)"
  FB_SERVING_MODEL=coroutines FB_ROOT=$root FB_BIN=$SERVER_BIN bash "$root/../shared/peers/run.sh"
fi
