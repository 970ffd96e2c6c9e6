#!/usr/bin/env bash
# Measures GET /healthCheck beside its bound: the health check does one Redis PING and one MariaDB
# SELECT 1, so the server cannot beat the slower of redis-benchmark -t ping and a SELECT 1 loop
# run on the same machine in the same run. Prints all three figures and the ratio.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
conns=${CONNS:-64}
secs=${SECS:-10}
threads=${THREADS:-4}

# Local services unless the environment already names a database and a Redis node.
if [[ -z ${OSTREVAN_DB_URL:-} || -z ${redisAddr:-} ]]; then
  scripts/services start >/dev/null
  # shellcheck disable=SC1091
  source .state/services.env
fi
redis_port=${redisAddr##*:}
db_port=${OSTREVAN_DB_URL##*:}
db_port=${db_port%)}

[[ -n ${SKIP_BUILD:-} ]] || cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUNNING_IN_DEV=false -DFB_BUILD_TESTS=OFF >/dev/null
[[ -n ${SKIP_BUILD:-} ]] || ninja -C build-release foodbank-server >/dev/null

port=18080
workdir=$(mktemp -d)
ln -s "$root/templates" "$workdir/templates"
(cd "$workdir" && OstrevanListenAddr=127.0.0.1:$port OstrevanInternalListenAddr=127.0.0.1:18081 \
  CPP_INTERNAL_API_ADDR=127.0.0.1:18099 LOG_TO_CONSOLE_ONLY=true LOG_LEVEL=ERROR \
  exec "$root/build-release/src/foodbank-server" >"$workdir/server.log" 2>&1) &
server=$!
trap 'kill $server 2>/dev/null || true; rm -rf "$workdir"' EXIT
for _ in $(seq 1 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/healthCheck" && break
  sleep 0.1
done

redis_rps=$(redis-benchmark -h 127.0.0.1 -p "$redis_port" -t ping -c "$conns" -n 200000 --csv \
  | awk -F'"' '/PING_MBULK/ {print $4}')
mysql_secs=$( { /usr/bin/time -f '%e' mariadb-slap -h127.0.0.1 -P"$db_port" -u"$OSTREVAN_DB_USER" -p"$OSTREVAN_DB_PASS" \
  --create-schema=foodbank --query='SELECT 1' --concurrency="$conns" --number-of-queries=200000 \
  --iterations=1 >/dev/null; } 2>&1 | tail -1)
mysql_rps=$(awk -v s="$mysql_secs" 'BEGIN { printf "%.0f", 200000 / s }')
wrk_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" -s bench/healthcheck.lua "http://127.0.0.1:$port")
server_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$wrk_out")
non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$wrk_out")

bound=$(awk -v a="$redis_rps" -v b="$mysql_rps" 'BEGIN { print (a < b ? a : b) }')
ratio=$(awk -v s="$server_rps" -v b="$bound" 'BEGIN { printf "%.0f%%", 100 * s / b }')
echo "$wrk_out"
echo
echo "connections:            $conns"
echo "redis PING (req/s):     $redis_rps"
echo "MariaDB SELECT 1 (q/s): $mysql_rps"
echo "bound (slower of both): $bound"
echo "GET /healthCheck:       $server_rps req/s (non-2xx: ${non2xx:-0})"
echo "ratio to bound:         $ratio"
