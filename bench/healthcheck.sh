#!/usr/bin/env bash
# Measures GET /healthCheck beside its bound: the health check does one Redis PING and one MariaDB
# SELECT 1, so the server cannot beat the slower of redis-benchmark -t ping and a SELECT 1 loop
# run on the same machine in the same run. Prints all three figures and the ratios.
#
# The global rate limiter is on in every run (three Redis commands in one round trip per request):
#   1. wrk, HTTP/1.1, limit far above the load: every answer is the health check's 200;
#   2. h2load, HTTP/2 without TLS (prior knowledge), same limit; skipped when the server does not
#      speak h2c;
#   3. wrk, HTTP/1.1, the default limit (60 a minute): all but the first 60 answers are the
#      limiter's 429, which shows what refusing costs.
# The servers use a Redis database of their own (BENCH_REDIS_DB, 14), so the shared limit keys
# they write never meet other servers on the same Redis.
# Each run also records what the server process spends per request (bench/server_cost.sh): CPU
# time, system calls and context switches; and wrk's p50/p99. RUNS repeats the first run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
conns=${CONNS:-64}
secs=${SECS:-10}
threads=${THREADS:-4}
streams=${STREAMS:-10}
bench_db=${BENCH_REDIS_DB:-14}
runs=${RUNS:-1}
port=${BENCH_PORT:-18080}
# shellcheck source=bench/server_cost.sh
source "$root/bench/server_cost.sh"

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"

bench_server_bin

workdir=$(mktemp -d)
ln -s "$root/templates" "$workdir/templates"
server=
trap 'bench_stop_server; rm -rf "$workdir"' EXIT

rcli() { redis-cli -h "$redis_host" -p "$redis_port" -n "$bench_db" "$@" >/dev/null; }

# start_server RPM: a fresh server whose limit is RPM a minute (the shared limit keys are removed
# first, so that this start's settings are the ones stored).
start_server() {
  bench_stop_server
  rcli DEL foodbank:ratelimiter:globalLimit foodbank:ratelimiter:secondsPerLeak
  (cd "$workdir" && OstrevanListenAddr=:$port OstrevanInternalListenAddr=127.0.0.1:$((port + 1)) \
    CPP_INTERNAL_API_ADDR=127.0.0.1:$((port + 19)) LOG_TO_CONSOLE_ONLY=true LOG_LEVEL=ERROR \
    redisDB=$bench_db OstrevanGlobalRPM=$1 OstrevanGlobalBuffer=$1 \
    exec "$server_bin" >"$workdir/server.log" 2>&1) &
  server=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/healthCheck" && break
    sleep 0.1
  done
  # The readiness probes counted too: every run starts with an empty bucket.
  rcli DEL foodbank:ratelimiter:127.0.0.1 foodbank:ratelimiter:leak:key:127.0.0.1 \
    foodbank:ratelimiter:leak:last:127.0.0.1
}

redis_rps=$(redis-benchmark -h "$redis_host" -p "$redis_port" -t ping -c "$conns" -n 200000 --csv \
  | awk -F'"' '/PING_MBULK/ {print $4}')
mysql_secs=$( { /usr/bin/time -f '%e' mariadb-slap -h127.0.0.1 -P"$db_port" -u"$OSTREVAN_DB_USER" -p"$OSTREVAN_DB_PASS" \
  --create-schema=foodbank --query='SELECT 1' --concurrency="$conns" --number-of-queries=200000 \
  --iterations=1 >/dev/null; } 2>&1 | tail -1)
mysql_rps=$(awk -v s="$mysql_secs" 'BEGIN { printf "%.0f", 200000 / s }')
bound=$(awk -v a="$redis_rps" -v b="$mysql_rps" 'BEGIN { print (a < b ? a : b) }')
ratio() { awk -v s="$1" -v b="$bound" 'BEGIN { printf "%.0f%%", 100 * s / b }'; }

# 1. HTTP/1.1, limit far above the load.
start_server 1000000000
wrk_lines=()
for run in $(seq 1 "$runs"); do
  cost_begin "$server"
  wrk_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s bench/healthcheck.lua "http://127.0.0.1:$port")
  cost_end "$server" "$(awk '/requests in/ {print $1}' <<<"$wrk_out")"
  [[ -n $cost_perf ]] || cost_line=${cost_line/see strace window/$(cost_strace_window "$server" -t"$threads" -c"$conns" -s bench/healthcheck.lua "http://127.0.0.1:$port")}
  wrk_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$wrk_out")
  wrk_non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$wrk_out")
  wrk_lines+=("$wrk_rps req/s (non-2xx: ${wrk_non2xx:-0}), $(ratio "$wrk_rps") of the bound, p50 $(awk '$1 == "50%" {print $2}' <<<"$wrk_out"), p99 $(awk '$1 == "99%" {print $2}' <<<"$wrk_out")
                          $cost_line")
  [[ $run -gt 1 ]] || { echo "$wrk_out"; echo; }
done

# 2. HTTP/2 without TLS, prior knowledge, same server.
h2_line="skipped: the server does not speak HTTP/2 without TLS (h2c prior knowledge)"
h2_probe=$(h2load -n 1 -c 1 "http://127.0.0.1:$port/healthCheck" 2>&1 || true)
if grep -q '1 succeeded' <<<"$h2_probe" && grep -q 'status codes: 1 2xx' <<<"$h2_probe"; then
  rcli DEL foodbank:ratelimiter:127.0.0.1
  cost_begin "$server"
  h2_out=$(h2load -c "$conns" -t "$threads" -m "$streams" -D "$secs" -H 'Accept-Encoding: gzip' \
    -H 'Origin: http://localhost' "http://127.0.0.1:$port/healthCheck")
  cost_end "$server" "$(awk '/^requests:/ {print $8}' <<<"$h2_out")"
  echo "$h2_out"
  echo
  h2_rps=$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$h2_out")
  h2_codes=$(grep '^status codes:' <<<"$h2_out")
  h2_line="$h2_rps req/s ($h2_codes), $(ratio "$h2_rps") of the bound
                          $cost_line"
else
  echo "h2load: $h2_line"
  echo
fi

# 3. HTTP/1.1 at the default limit: nearly every answer is the limiter's 429.
start_server 60
refused_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" -s bench/healthcheck.lua "http://127.0.0.1:$port")
refused_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$refused_out")
refused_non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$refused_out")
echo "$refused_out"
echo

echo "connections:              $conns (h2load: $streams streams each)"
echo "redis PING (req/s):       $redis_rps"
echo "MariaDB SELECT 1 (q/s):   $mysql_rps"
echo "bound (slower of both):   $bound"
for i in "${!wrk_lines[@]}"; do echo "HTTP/1.1, limit not hit:  run $((i + 1)): ${wrk_lines[$i]}"; done
echo "h2c, limit not hit:       $h2_line"
echo "HTTP/1.1, limit 60/min:   $refused_rps req/s (non-2xx: ${refused_non2xx:-0}), $(ratio "$refused_rps") of the bound"
