#!/usr/bin/env bash
# Measures GET /healthCheck's p99 beside a login storm: one wrk connection asks for the health check
# while CONNS connections log in over and over (bench/login_storm.lua), first with failed logins of
# unknown users (nothing slow but the 350 ms floor), then with correct ones (one bcrypt each). The
# health check's p99 alone, on the same server just before, is the figure to compare with.
#
# SERVER_BIN picks the binary (by default the release build, built first unless SKIP_BUILD is set),
# so that two builds can be compared on the same machine in the same hour. Loopback only; each
# phase lasts SECS seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
conns=${CONNS:-64}
secs=${SECS:-10}
bench_db=${BENCH_REDIS_DB:-14}
schema=foodbank_bench_login

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"

bench_server_bin

# A fresh schema with one active account for the correct logins.
bench_fresh_schema "$schema"

port=18280
workdir=$(mktemp -d)
ln -s "$root/templates" "$workdir/templates"
(cd "$workdir" && exec env OSTREVAN_DB_SCHEMA=$schema OstrevanListenAddr=:$port OstrevanInternalListenAddr=127.0.0.1:18281 \
  CPP_INTERNAL_API_ADDR=127.0.0.1:18299 LOG_TO_CONSOLE_ONLY=true LOG_LEVEL=ERROR redisDB=$bench_db \
  OstrevanTrustedProxies=127.0.0.1 OstrevanGlobalRPM=1000000000 OstrevanGlobalBuffer=1000000000 \
  "$server_bin" >"$workdir/server.log" 2>&1) &
server=$!
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; rm -rf "$workdir"; sql -e "DROP DATABASE IF EXISTS $schema"' EXIT
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/healthCheck" && break
  sleep 0.1
done

# p99 of the health check over one connection for SECS seconds, in milliseconds.
health_p99() {
  wrk -t1 -c1 -d"${secs}s" --timeout 10s --latency "http://127.0.0.1:$port/healthCheck" |
    awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub("us", "", v); v /= 1000 } else if (v ~ /ms$/) { sub("ms", "", v) } else if (v ~ /s$/) { sub("s", "", v); v *= 1000 }; printf "%.1f", v }'
}

# storm NAME [USER PASSWORD]: the health check's p99 while CONNS connections log in, and the logins' rate.
storm() {
  local name=$1 out p99
  out=$(mktemp)
  LOGIN_USER=${2:-} LOGIN_PASSWORD=${3:-wrong} wrk -t4 -c"$conns" -d"$((secs + 2))s" --timeout 30s -s bench/login_storm.lua \
    "http://127.0.0.1:$port" >"$out" 2>&1 &
  local storm_pid=$!
  sleep 1
  p99=$(health_p99)
  wait $storm_pid
  echo "$name: /healthCheck p99 ${p99} ms; logins $(awk '/Requests\/sec/ {print $2}' "$out")/s ($(awk '/Non-2xx/ {print $NF}' "$out") non-2xx)"
  rm -f "$out"
}

health_p99 >/dev/null  # warm-up
echo "quiet: /healthCheck p99 $(health_p99) ms"
storm "failed logins"
echo "quiet: /healthCheck p99 $(health_p99) ms"
storm "correct logins" bench "$password"
