#!/usr/bin/env bash
# Measures a signed-in tenant route beside the bound its own query mix sets: every request passes
# the global chain (with the rate limiter), the session check, the food bank's existence and the
# membership check, the feature flags, the default-food-bank update and the route's permission
# check (answered from the Redis cache after the first request), then the handler.
#
# The bound: the run counts the MariaDB statements (SHOW GLOBAL STATUS 'Questions') and Redis
# commands (INFO total_commands_processed) that the server issued per request, and measures, in
# the same run and with the same number of connections, how many SELECT 1 a second MariaDB serves
# (mariadb-slap) and how many PINGs Redis serves (redis-benchmark). The route cannot beat
#   1 / (statements per request / SELECT 1 rate + commands per request / PING rate).
# ROUTE picks the route (":fb" is replaced by the bench food bank's id), SEED_SQL the rows it reads
# (SEED_REDIS the Redis keys); by default a route behind
# a permission of the food bank's groups whose handler adds no read of its own, so the figure is the
# chain's. Run on a quiet machine: the counters are global.
# Beside req/s and the latency's p50/p99, each run records what the server process spends per
# request (bench/server_cost.sh): CPU time, system calls and context switches, which vary much less
# with the other load on a shared machine than req/s does. RUNS repeats the measured run.
# PERF_PROFILE=<file> also records a CPU profile of the server under the same load afterwards.
# For a route whose requests differ (bench/cart_checkout.sh): PREPARE names a command run once the
# server answers and the session is open (BENCH_URL, BENCH_FB, BENCH_TOKEN, BENCH_SCHEMA and
# BENCH_REDIS_DB in its environment); WRK_SCRIPT a wrk Lua script that makes the requests, ROUTE then
# being only the probe that must answer ROUTE_STATUS (200) first. WRITE_LOOP=on prices the write
# statements (INSERT, UPDATE, DELETE, REPLACE) apart: by a loop of a single-row INSERT measured like
# the SELECT 1 loop, whose rate stands in for SELECT 1's for them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
conns=${CONNS:-64}
secs=${SECS:-10}
threads=${THREADS:-4}
bench_db=${BENCH_REDIS_DB:-14}
route=${ROUTE:-/api/:fb/mealSetting}
route_status=${ROUTE_STATUS:-200}
wrk_script=()
[[ -z ${WRK_SCRIPT:-} ]] || wrk_script=(-s "$WRK_SCRIPT")
schema=foodbank_bench
fb=4242
runs=${RUNS:-1}
port=${BENCH_PORT:-18180}
# shellcheck source=bench/server_cost.sh
source "$root/bench/server_cost.sh"

if [[ -z ${OSTREVAN_DB_URL:-} || -z ${redisAddr:-} ]]; then
  scripts/services start >/dev/null
  # shellcheck disable=SC1091
  source .state/services.env
fi
redis_host=${redisAddr%:*}
redis_port=${redisAddr##*:}
db_port=${OSTREVAN_DB_URL##*:}
db_port=${db_port%)}
sql() { mariadb -h127.0.0.1 -P"$db_port" -u"$OSTREVAN_DB_USER" -p"$OSTREVAN_DB_PASS" "$@"; }
rcli() { redis-cli -h "$redis_host" -p "$redis_port" "$@"; }

server_bin=${SERVER_BIN:-$root/build-release/src/foodbank-server}
[[ -n ${SKIP_BUILD:-}${SERVER_BIN:-} ]] || cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUNNING_IN_DEV=false -DFB_BUILD_TESTS=OFF >/dev/null
[[ -n ${SKIP_BUILD:-}${SERVER_BIN:-} ]] || ninja -C build-release -j "${JOBS:-3}" foodbank-server >/dev/null

# A fresh schema with one food bank, one signed-up member and a group holding every permission.
password="Bench-Pass1-$RANDOM"
hash=$(python3 -W ignore -c 'import crypt,sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH)))' "$password")
sql -e "DROP DATABASE IF EXISTS $schema; CREATE DATABASE $schema"
for f in db/schema/*.sql; do sql "$schema" <"$f"; done
sql "$schema" <<SQL
INSERT INTO foodbank (id, Name, Address, City, PostalCode, email, active) VALUES ($fb, 'Bench', '1 Main St', 'Town', 'A1A', 'fb@example.org', 1);
INSERT INTO volunteer (FirstName, LastName, username, passwordHash, email, isActive) VALUES ('Bench', 'User', 'bench', '$hash', 'bench@example.org', 1);
INSERT INTO permissionGroups (id, foodbankID, name, description) VALUES (1, $fb, 'Everything', '');
INSERT INTO volunteer_foodbanks (volunteerID, foodbankID, aproved, pending, permissionGroup) SELECT id, $fb, 1, 0, 1 FROM volunteer;
SQL
# A route's own rows (SEED_SQL: a file of statements; ":fb" in it is the bench food bank's id).
[[ -z ${SEED_SQL:-} ]] || sed "s/:fb/$fb/g" "$SEED_SQL" | sql "$schema"
# Its Redis keys (SEED_REDIS: redis-cli commands, one a line, ":fb" as above), in the bench database.
[[ -z ${SEED_REDIS:-} ]] || sed "s/:fb/$fb/g" "$SEED_REDIS" | rcli -n "$bench_db" >/dev/null

workdir=$(mktemp -d)
ln -s "$root/templates" "$workdir/templates"
# The read pool is given a server too, as in a deployment with a replica (the same MariaDB here);
# without one every read falls back to the main pool of 10 connections. READ_POOL=off leaves it out.
read_env=()
[[ ${READ_POOL:-on} == off ]] || read_env=(OSTREVAN_READ_DB_USER="$OSTREVAN_DB_USER" OSTREVAN_READ_DB_PASS="$OSTREVAN_DB_PASS"
  OSTREVAN_READ_DB_URL="$OSTREVAN_DB_URL")
# The shared limit a run at another limit (bench/healthcheck.sh's third run) left in the bench
# database would be this server's too: removed, so that this start's settings are the ones stored.
rcli -n "$bench_db" DEL foodbank:ratelimiter:globalLimit foodbank:ratelimiter:secondsPerLeak \
  foodbank:ratelimiter:127.0.0.1 >/dev/null
start_server() {
  (cd "$workdir" && exec env "${read_env[@]}" OSTREVAN_DB_SCHEMA=$schema OSTREVAN_READ_DB_SCHEMA=$schema OstrevanListenAddr=:$port \
    OstrevanInternalListenAddr=127.0.0.1:$((port + 1)) CPP_INTERNAL_API_ADDR=127.0.0.1:$((port + 19)) LOG_TO_CONSOLE_ONLY=true \
    LOG_LEVEL=ERROR redisDB=$bench_db OstrevanGlobalRPM=1000000000 OstrevanGlobalBuffer=1000000000 \
    "$server_bin" >"$workdir/server.log" 2>&1) &
  server=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/healthCheck" && break
    sleep 0.1
  done
}
start_server
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; cp "$workdir/server.log" /tmp/bench_server.log 2>/dev/null; rm -rf "$workdir"; [[ ${REPLAY:-off} != on ]] || sql -e "SET GLOBAL general_log = 0" || true; sql -e "DROP DATABASE IF EXISTS $schema"' EXIT
# The start-up permission walk has given the food bank its rows by now; allow every type to the group.
sql "$schema" -e "INSERT IGNORE INTO permissions (permissionType, value, foodbankID, groupID) SELECT id, 2, $fb, 1 FROM permissionTypes"

token=$(curl -s -u "bench:$password" "http://127.0.0.1:$port/api/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
[[ -z ${PREPARE:-} ]] || BENCH_URL=http://127.0.0.1:$port BENCH_FB=$fb BENCH_TOKEN=$token BENCH_SCHEMA=$schema \
  BENCH_REDIS_DB=$bench_db "$PREPARE"
path=${route//:fb/$fb}
status=$(curl -s -o /dev/null -w '%{http_code}' -H "auth: $token" "http://127.0.0.1:$port$path")
[[ $status == "$route_status" ]] || { echo "GET $path answered $status"; exit 1; }

redis_rps=$(redis-benchmark -h "$redis_host" -p "$redis_port" -t ping -c "$conns" -n 200000 --csv \
  | awk -F'"' '/PING_MBULK/ {print $4}')
mysql_secs=$( { /usr/bin/time -f '%e' mariadb-slap -h127.0.0.1 -P"$db_port" -u"$OSTREVAN_DB_USER" -p"$OSTREVAN_DB_PASS" \
  --create-schema=$schema --query='SELECT 1' --concurrency="$conns" --number-of-queries=200000 \
  --iterations=1 >/dev/null; } 2>&1 | tail -1)
mysql_rps=$(awk -v s="$mysql_secs" 'BEGIN { printf "%.0f", 200000 / s }')
write_rps=
if [[ ${WRITE_LOOP:-off} == on ]]; then
  sql "$schema" -e "CREATE TABLE bench_write_loop (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, v INT NOT NULL)"
  write_secs=$( { /usr/bin/time -f '%e' mariadb-slap -h127.0.0.1 -P"$db_port" -u"$OSTREVAN_DB_USER" -p"$OSTREVAN_DB_PASS" \
    --create-schema=$schema --query='INSERT INTO bench_write_loop (v) VALUES (1)' --concurrency="$conns" \
    --number-of-queries=200000 --iterations=1 >/dev/null; } 2>&1 | tail -1)
  write_rps=$(awk -v s="$write_secs" 'BEGIN { printf "%.0f", 200000 / s }')
fi

questions() { sql -N -e "SHOW GLOBAL STATUS LIKE 'Questions'" | awk '{print $2}'; }
# The write statements among them.
writes() {
  sql -N -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_insert', 'Com_insert_select', 'Com_update', \
    'Com_update_multi', 'Com_delete', 'Com_delete_multi', 'Com_replace', 'Com_replace_select')" | awk '{ s += $2 } END { print s + 0 }'
}
commands() { rcli INFO stats | awk -F: '/^total_commands_processed/ {print $2+0}'; }
echo "route:                       GET $route"
echo "connections:                 $conns"
echo "redis PING (req/s):          $redis_rps"
echo "MariaDB SELECT 1 (q/s):      $mysql_rps"
[[ -z $write_rps ]] || echo "MariaDB INSERT loop (q/s):   $write_rps"
for run in $(seq 1 "$runs"); do
  q0=$(questions); c0=$(commands); w0=$(writes)
  cost_begin "$server"
  wrk_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "${wrk_script[@]}" -H "auth: $token" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port$path")
  total=$(awk '/requests in/ {print $1}' <<<"$wrk_out")
  cost_end "$server" "$total"
  q1=$(questions); c1=$(commands); w1=$(writes)
  [[ -n $cost_perf ]] || cost_line=${cost_line/see strace window/$(cost_strace_window "$server" -t"$threads" -c"$conns" "${wrk_script[@]}" -H "auth: $token" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port$path")}
  [[ $run -gt 1 ]] || { echo "$wrk_out"; echo; }
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$wrk_out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$wrk_out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$wrk_out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$wrk_out")
  if [[ -n $write_rps ]]; then
    read -r per_db per_write per_redis bound < <(awk -v q="$((q1 - q0))" -v w="$((w1 - w0))" -v c="$((c1 - c0))" -v n="$total" \
      -v m="$mysql_rps" -v wr="$write_rps" -v r="$redis_rps" \
      'BEGIN { d = q / n; x = w / n; k = c / n; printf "%.2f %.2f %.2f %.0f\n", d, x, k, 1 / ((d - x) / m + x / wr + k / r) }')
    echo "run $run: per request:          $per_db MariaDB statements ($per_write of them writes), $per_redis Redis commands"
  else
    read -r per_db per_redis bound < <(awk -v q="$((q1 - q0))" -v c="$((c1 - c0))" -v n="$total" -v m="$mysql_rps" -v r="$redis_rps" \
      'BEGIN { d = q / n; k = c / n; printf "%.2f %.2f %.0f\n", d, k, 1 / (d / m + k / r) }')
    echo "run $run: per request:          $per_db MariaDB statements, $per_redis Redis commands"
  fi
  echo "run $run: bound for that mix:   $bound req/s"
  echo "run $run: tenant route:         $rps req/s (non-2xx: ${non2xx:-0}), $(awk -v s="$rps" -v b="$bound" 'BEGIN { printf "%.0f%%", 100 * s / b }') of the bound, p50 $p50, p99 $p99"
  echo "run $run: $cost_line"
done
# REPLAY=on: the replay bound. The statements the server sends are captured from MariaDB's general
# log over a further REPLAY_CAPTURE_SECS (1) seconds of the same load, then mariadb-slap replays them
# at the same concurrency (each connection runs the capture from its start, REPLAY_QUERIES (40000) in
# all); the Redis commands are priced by the PING rate as above. For routes that only read: a
# replayed write would meet the rows the first one wrote.
#   1 / (statements per request / replayed statements a second + commands / PING rate)
if [[ ${REPLAY:-off} == on ]]; then
  replay_file=$(mktemp)
  # The record separator (0x1e) ends each statement: no statement holds one, and mariadb-slap
  # splits a file on a one-byte delimiter only.
  delim=$'\x1e'
  # MariaDB writes a prepared statement's values into the log only for statements prepared while
  # the log is on: a server started afresh prepares them again.
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  sql -e "SET GLOBAL general_log = 0; SET GLOBAL log_output = 'TABLE'; TRUNCATE TABLE mysql.general_log; SET GLOBAL general_log = 1"
  start_server
  wrk -t"$threads" -c"$conns" -d1s "${wrk_script[@]}" -H "auth: $token" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port$path" >/dev/null
  sql -e "TRUNCATE TABLE mysql.general_log"
  cap_out=$(wrk -t"$threads" -c"$conns" -d"${REPLAY_CAPTURE_SECS:-1}s" "${wrk_script[@]}" -H "auth: $token" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port$path")
  sql -e "SET GLOBAL general_log = 0"
  cap_total=$(awk '/requests in/ {print $1}' <<<"$cap_out")
  sql -N -r -B -e "SELECT CONCAT(argument, CHAR(30)) FROM mysql.general_log WHERE command_type IN ('Execute', 'Query')
    AND argument NOT LIKE 'SET GLOBAL general_log%' ORDER BY event_time" >"$replay_file"
  sql -e "TRUNCATE TABLE mysql.general_log"
  captured=$(tr -cd '\036' <"$replay_file" | wc -c)
  replay_queries=${REPLAY_QUERIES:-40000}
  replay_secs=$( { /usr/bin/time -f '%e' mariadb-slap -h127.0.0.1 -P"$db_port" -u"$OSTREVAN_DB_USER" -p"$OSTREVAN_DB_PASS" \
    --create-schema=$schema --query="$replay_file" --delimiter="$delim" --concurrency="$conns" \
    --number-of-queries="$replay_queries" --iterations=1 >/dev/null; } 2>&1 | tail -1)
  # REPLAY_KEEP=<file> keeps the capture.
  if [[ -n ${REPLAY_KEEP:-} ]]; then mv "$replay_file" "$REPLAY_KEEP"; else rm -f "$replay_file"; fi
  # Statements a request: the last measured run's count (the capture also holds the statements of
  # the requests still open when it ends); the capture gives their mix and so their price.
  read -r replay_rps replay_bound < <(awk -v q="$replay_queries" -v t="$replay_secs" -v d="$per_db" \
    -v c="$per_redis" -v r="$redis_rps" 'BEGIN { m = q / t; printf "%.0f %.0f\n", m, 1 / (d / m + c / r) }')
  echo "replay: captured:             $captured statements over $cap_total requests"
  echo "replay: replayed:             $replay_rps statements/s at $conns connections"
  echo "replay: bound:                $replay_bound req/s; last run $rps req/s: $(awk -v s="$rps" -v b="$replay_bound" 'BEGIN { printf "%.0f%%", 100 * s / b }') of it"
fi
# PERF_PROFILE=<file>: a CPU profile of the server (perf record, call graphs from DWARF unwinding:
# the release build keeps no frame pointers) over a further PERF_SECS seconds of the same load.
if [[ -n ${PERF_PROFILE:-} ]]; then
  perf record -F "${PERF_FREQ:-499}" --call-graph dwarf,16384 -o "$PERF_PROFILE" -p "$server" >/dev/null 2>&1 &
  perf_rec=$!
  sleep 0.5
  wrk -t"$threads" -c"$conns" -d"${PERF_SECS:-4}s" "${wrk_script[@]}" -H "auth: $token" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port$path" >/dev/null
  kill -INT "$perf_rec" 2>/dev/null || true
  wait "$perf_rec" 2>/dev/null || true
  echo "profile written to $PERF_PROFILE (perf report -i $PERF_PROFILE --no-children)"
fi
if [[ -n ${STRACE_SUMMARY:-} ]]; then
  cost_strace_summary "$server" -t"$threads" -c"$conns" "${wrk_script[@]}" -H "auth: $token" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port$path"
fi
