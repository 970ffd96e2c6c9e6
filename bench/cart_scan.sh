#!/usr/bin/env bash
# Barcode scans (POST /api/:fb/cart/:cartID/scan, an item code each time) beside the bound their
# own statement and command mix sets, as bench/tenant_route.sh counts it:
#   1 / (statements per scan / SELECT 1 rate + commands per scan / PING rate),
# SELECT 1 and PING measured in the same run at the same concurrency. Each connection scans a cart
# of its own that holds about LINES lines (the scans cycle through that many item codes), so the
# cart lock is never contended and the cart value read and written grows as on a real shopping
# trip. Run on a quiet machine: the counters are global.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
conns=${CONNS:-64}
secs=${SECS:-10}
lines=${LINES:-20}
bench_db=${BENCH_REDIS_DB:-14}
schema=foodbank_bench_scan
fb=4545
runs=${RUNS:-1}
port=${BENCH_PORT:-18280}
# shellcheck source=bench/server_cost.sh
source "$root/bench/server_cost.sh"

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"

bench_server_bin

# A fresh schema: one food bank, a member of staff holding every permission, LINES items with a
# barcode each, and one household with a member per connection.
bench_fresh_schema "$schema"
bench_tenant "$schema" "$fb"
{
  echo "INSERT INTO items (id, fbID, name, pointValue) SELECT seq, $fb, CONCAT('Item ', seq), 1 FROM seq_1_to_$lines;"
  echo "INSERT INTO item_barcodes (item_id, barcode) SELECT seq, CONCAT('SCAN-', seq) FROM seq_1_to_$lines;"
  echo "INSERT INTO family (id, fbID, LastName) SELECT seq, $fb, 'Bench' FROM seq_1_to_$conns;"
  echo "INSERT INTO members (id, FirstName, FamilyID) SELECT seq, 'Ada', seq FROM seq_1_to_$conns;"
} | sql "$schema"

workdir=$(mktemp -d)
bench_server_log
read_env=()
[[ ${READ_POOL:-on} == off ]] || read_env=(OSTREVAN_READ_DB_USER="$OSTREVAN_DB_USER" OSTREVAN_READ_DB_PASS="$OSTREVAN_DB_PASS"
  OSTREVAN_READ_DB_URL="$OSTREVAN_DB_URL")
rcli -n "$bench_db" DEL foodbank:ratelimiter:globalLimit foodbank:ratelimiter:secondsPerLeak \
  foodbank:ratelimiter:127.0.0.1 >/dev/null
bench_start_server "$workdir" "$port" "$schema" "${read_env[@]}"
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; echo "server log: $server_log" >&2; rm -rf "$workdir"; sql -e "DROP DATABASE IF EXISTS $schema"' EXIT
bench_allow_all "$schema" "$fb"
token=$(bench_login "$port")

# One cart per connection, filled with one scan of every code first, so the measured scans add to
# lines that are already there.
guids=()
for m in $(seq 1 "$conns"); do
  guids+=("$(curl -s -H "auth: $token" "http://127.0.0.1:$port/api/$fb/cart/new/$m")")
done
codes=$(seq -f 'SCAN-%g' 1 "$lines" | paste -sd,)
for g in "${guids[@]}"; do
  for c in ${codes//,/ }; do
    status=$(curl -s -o /dev/null -w '%{http_code}' -H "auth: $token" -H 'Content-Type: application/json' \
      -d "{\"barcode\":\"$c\"}" "http://127.0.0.1:$port/api/$fb/cart/$g/scan")
    [[ $status == 200 ]] || { echo "scan $c into $g answered $status"; exit 1; }
  done
done
export CART_GUIDS FB=$fb TOKEN=$token BARCODES=$codes
CART_GUIDS=$(IFS=,; echo "${guids[*]}")

redis_rps=$(redis-benchmark -h "$redis_host" -p "$redis_port" -t ping -c "$conns" -n 200000 --csv \
  | awk -F'"' '/PING_MBULK/ {print $4}')
mysql_secs=$( { /usr/bin/time -f '%e' mariadb-slap -h127.0.0.1 -P"$db_port" -u"$OSTREVAN_DB_USER" -p"$OSTREVAN_DB_PASS" \
  --create-schema=$schema --query='SELECT 1' --concurrency="$conns" --number-of-queries=200000 \
  --iterations=1 >/dev/null; } 2>&1 | tail -1)
mysql_rps=$(awk -v s="$mysql_secs" 'BEGIN { printf "%.0f", 200000 / s }')

questions() { sql -N -e "SHOW GLOBAL STATUS LIKE 'Questions'" | awk '{print $2}'; }
commands() { rcli INFO stats | awk -F: '/^total_commands_processed/ {print $2+0}'; }
echo "route:                       POST /api/:fb/cart/:cartID/scan ($lines-line carts, one per connection)"
echo "connections:                 $conns"
echo "redis PING (req/s):          $redis_rps"
echo "MariaDB SELECT 1 (q/s):      $mysql_rps"
for run in $(seq 1 "$runs"); do
  q0=$(questions); c0=$(commands)
  cost_begin "$server"
  wrk_out=$(wrk -t"$conns" -c"$conns" -d"${secs}s" --latency -s bench/cart_scan.lua "http://127.0.0.1:$port")
  total=$(awk '/requests in/ {print $1}' <<<"$wrk_out")
  cost_end "$server" "$total"
  q1=$(questions); c1=$(commands)
  [[ $run -gt 1 ]] || { echo "$wrk_out"; echo; }
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$wrk_out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$wrk_out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$wrk_out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$wrk_out")
  read -r per_db per_redis bound < <(awk -v q="$((q1 - q0))" -v c="$((c1 - c0))" -v n="$total" -v m="$mysql_rps" -v r="$redis_rps" \
    'BEGIN { d = q / n; k = c / n; printf "%.2f %.2f %.0f\n", d, k, 1 / (d / m + k / r) }')
  echo "run $run: per scan:             $per_db MariaDB statements, $per_redis Redis commands"
  echo "run $run: bound for that mix:   $bound req/s"
  echo "run $run: scans:                $rps req/s (non-2xx: ${non2xx:-0}), $(awk -v s="$rps" -v b="$bound" 'BEGIN { printf "%.0f%%", 100 * s / b }') of the bound, p50 $p50, p99 $p99"
  echo "run $run: $cost_line"
done
