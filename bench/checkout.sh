#!/usr/bin/env bash
# Checkouts (ProcessCart: five lines, three of them tracked items) beside the bound their own
# statement and command mix sets, as bench/tenant_route.sh counts it:
#   1 / (statements per checkout / SELECT 1 rate + commands per checkout / PING rate),
# SELECT 1 and PING measured in the same run at the same concurrency: one thread per connection of
# the main pool (THREADS, 10). First each thread on households of its own with five items of its own
# (the main figure: distinct households, no stock row shared), then the same households' threads all
# taking the same five items (every checkout holds the three tracked rows to its commit, so the
# threads queue on them: what shared stock rows cost), then all threads on one household. Then
# GET /api/:fb/family/points/:famID through bench/tenant_route.sh.
#   BUILD_DIR (build-dev) holds the binaries; the driver is built there with FB_BUILD_BENCH=ON.
#   CHECKOUT_BENCH names another driver binary (an older build to compare); SKIP_ROUTE=1 leaves out
#   the balance route.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
threads=${THREADS:-10}
secs=${SECS:-10}
build=${BUILD_DIR:-build-dev}
# Households per thread: a household takes at most one order row a second (pointHistory is unique
# on household and second), so each thread walks its own many.
per_thread=${PER_THREAD:-2000}
bench_db=${BENCH_REDIS_DB:-14}
schema=foodbank_bench_checkout
fb=4343

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"

if [[ -z ${SKIP_BUILD:-} ]]; then
  cmake -S . -B "$build" -DFB_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target checkout_bench >/dev/null
fi

sql -e "DROP DATABASE IF EXISTS $schema; CREATE DATABASE $schema"
trap 'sql -e "DROP DATABASE IF EXISTS $schema"' EXIT
for f in db/schema/*.sql; do sql "$schema" <"$f"; done
{
  echo "INSERT INTO foodbank (id, Name, timezone, active) VALUES ($fb, 'Bench', 'UTC', 1);"
  # The partner-hold guard reads this preference on every checkout; a deployment has it seeded (off
  # by default), and without it each checkout logs that it is missing.
  echo "INSERT INTO prefrence_types (id, name, description, defaultValue, scope) VALUES (8, 'Include active pool', '', 0, '');"
  # Five items a thread (ids 5t+1 .. 5t+5), the first three of each five tracked.
  echo "INSERT INTO items (id, fbID, name, pointValue, currentInventory, autoTrackInventory) SELECT seq, $fb, CONCAT('Item ', seq), 1, 1000000000, (seq - 1) % 5 < 3 FROM seq_1_to_$((threads * 5));"
  echo "INSERT INTO family (id, fbID, LastName, MonthlyPoints, PointsAvailable, refreshDay) SELECT seq, $fb, 'Bench', 80, 1000000000, 1 FROM seq_1_to_$((threads * per_thread));"
  echo "INSERT INTO members (id, FirstName, FamilyID) VALUES (1, 'Ada', 1);"
} | sql "$schema"

redis_rps=$(redis-benchmark -h "$redis_host" -p "$redis_port" -t ping -c "$threads" -n 200000 --csv \
  | awk -F'"' '/PING_MBULK/ {print $4}')
mysql_secs=$( { /usr/bin/time -f '%e' mariadb-slap -h127.0.0.1 -P"$db_port" -u"$OSTREVAN_DB_USER" -p"$OSTREVAN_DB_PASS" \
  --create-schema=$schema --query='SELECT 1' --concurrency="$threads" --number-of-queries=200000 \
  --iterations=1 >/dev/null; } 2>&1 | tail -1)
mysql_rps=$(awk -v s="$mysql_secs" 'BEGIN { printf "%.0f", 200000 / s }')

questions() { sql -N -e "SHOW GLOBAL STATUS LIKE 'Questions'" | awk '{print $2}'; }
commands() { rcli INFO stats | awk -F: '/^total_commands_processed/ {print $2+0}'; }
# run <label> <distinct|same> <item stride: 5 a thread's own items, 0 the same five for all>
run() {
  local q0 c0 q1 c1 out
  q0=$(questions); c0=$(commands)
  out=$(env OSTREVAN_DB_SCHEMA=$schema OSTREVAN_READ_DB_USER="$OSTREVAN_DB_USER" OSTREVAN_READ_DB_PASS="$OSTREVAN_DB_PASS" \
    OSTREVAN_READ_DB_URL="$OSTREVAN_DB_URL" OSTREVAN_READ_DB_SCHEMA=$schema redisDB=$bench_db LOG_TO_CONSOLE_ONLY=true \
    LOG_LEVEL=ERROR "${CHECKOUT_BENCH:-$build/bench/checkout_bench}" "$threads" "$secs" "$2" 1 1 1 2 3 4 5 "$per_thread" "$3" 2>/dev/null | tail -1)
  q1=$(questions); c1=$(commands)
  read -r done failed took <<<"$out"
  awk -v q="$((q1 - q0))" -v c="$((c1 - c0))" -v n="$done" -v f="$failed" -v t="$took" -v m="$mysql_rps" -v r="$redis_rps" -v mode="$1" \
    'BEGIN { d = q / (n + f); k = c / (n + f); b = 1 / (d / m + k / r); rate = n / t;
             printf "%-15s %8.1f checkouts/s (%d failed), %.1f statements, %.1f commands each, bound %.0f/s: %.0f%%\n",
                    mode, rate, f, d, k, b, 100 * rate / b }'
}
echo "threads (main-pool connections): $threads"
echo "redis PING (req/s):              $redis_rps"
echo "MariaDB SELECT 1 (q/s):          $mysql_rps"
run distinct 'distinct' 5
run shared-items 'distinct' 0
run same 'same' 0
echo "stock of item 1 after the three runs: $(sql -N "$schema" -e 'SELECT currentInventory FROM items WHERE id = 1')"

[[ -n ${SKIP_ROUTE:-} ]] && exit 0
# The household's balance through the tenant chain, on one seeded household.
seed=$(mktemp)
trap 'rm -f "$seed"; sql -e "DROP DATABASE IF EXISTS $schema"' EXIT
cat >"$seed" <<'SQL'
INSERT INTO family (id, fbID, LastName, MonthlyPoints, PointsAvailable, refreshDay, lastPointRefresh, lastResetPeriod)
  VALUES (1, :fb, 'Bench', 80, 80, 1, UNIX_TIMESTAMP(), DATE_FORMAT(UTC_DATE(), '%Y%m01') + 0);
INSERT INTO members (FirstName, FamilyID) VALUES ('Ada', 1);
SQL
SERVER_BIN=${SERVER_BIN:-$root/$build/src/foodbank-server} SEED_SQL=$seed ROUTE=/api/:fb/family/points/1 \
  "$root/bench/tenant_route.sh"
