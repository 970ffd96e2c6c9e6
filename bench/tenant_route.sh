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
# INTERNAL_SECRET=<secret> sends the route to the internal service API (the partner portal's
# listener) with that bearer secret, which the server is given, instead of the session.
# REPLAY=on adds the replay bound: the statements and Redis commands of one request, captured
# (MariaDB's general log, Redis MONITOR) and replayed by a minimal client at the same concurrency
# (mariadb-slap on the statements as one set, redis-benchmark on each command); the route cannot
# beat 1 / (seconds per replayed set + the sum over its commands of 1 / that command's rate).
# REPLAY=load captures the statements of a second of the measured load instead (for a WRK_SCRIPT
# whose requests differ; see below), pricing the Redis commands by the PING rate.
# ROUTE_METHOD (GET) and ROUTE_BODY (a file of JSON) send the probe, and the request the replay
# captures, with that method and body (a route that writes, measured through a WRK_SCRIPT).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
conns=${CONNS:-64}
secs=${SECS:-10}
threads=${THREADS:-4}
bench_db=${BENCH_REDIS_DB:-14}
route=${ROUTE:-/api/:fb/mealSetting}
route_status=${ROUTE_STATUS:-200}
internal_secret=${INTERNAL_SECRET:-}
route_method=${ROUTE_METHOD:-GET}
route_req=(-X "$route_method")
[[ -z ${ROUTE_BODY:-} ]] || route_req+=(-H 'Content-Type: application/json' --data-binary "@$ROUTE_BODY")
wrk_script=()
[[ -z ${WRK_SCRIPT:-} ]] || wrk_script=(-s "$WRK_SCRIPT")
schema=foodbank_bench
fb=4242
runs=${RUNS:-1}
port=${BENCH_PORT:-18180}
# shellcheck source=bench/server_cost.sh
source "$root/bench/server_cost.sh"

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"

bench_server_bin

# A fresh schema with one food bank, one signed-up member and a group holding every permission.
bench_fresh_schema "$schema"
bench_tenant "$schema" "$fb"
# A route's own rows (SEED_SQL: a file of statements; ":fb" in it is the bench food bank's id).
[[ -z ${SEED_SQL:-} ]] || sed "s/:fb/$fb/g" "$SEED_SQL" | sql "$schema"
# Its Redis keys (SEED_REDIS: redis-cli commands, one a line, ":fb" as above), in the bench database.
[[ -z ${SEED_REDIS:-} ]] || sed "s/:fb/$fb/g" "$SEED_REDIS" | rcli -n "$bench_db" >/dev/null

workdir=$(mktemp -d)
bench_server_log
# The read pool is given a server too, as in a deployment with a replica (the same MariaDB here);
# without one every read falls back to the main pool of 10 connections. READ_POOL=off leaves it out.
read_env=()
[[ ${READ_POOL:-on} == off ]] || read_env=(OSTREVAN_READ_DB_USER="$OSTREVAN_DB_USER" OSTREVAN_READ_DB_PASS="$OSTREVAN_DB_PASS"
  OSTREVAN_READ_DB_URL="$OSTREVAN_DB_URL")
# The shared limit a run at another limit (bench/healthcheck.sh's third run) left in the bench
# database would be this server's too: removed, so that this start's settings are the ones stored.
rcli -n "$bench_db" DEL foodbank:ratelimiter:globalLimit foodbank:ratelimiter:secondsPerLeak \
  foodbank:ratelimiter:127.0.0.1 >/dev/null
secret_env=()
[[ -z $internal_secret ]] || secret_env=(CPP_INTERNAL_API_SECRET="$internal_secret")
start_server() { bench_start_server "$workdir" "$port" "$schema" "${read_env[@]}" "${secret_env[@]}"; }
start_server
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; echo "server log: $server_log" >&2; rm -rf "$workdir"; [[ ${REPLAY:-off} == off ]] || sql -e "SET GLOBAL general_log = 0" || true; sql -e "DROP DATABASE IF EXISTS $schema; DROP DATABASE IF EXISTS ${schema}_replay"' EXIT
# The start-up permission walk has given the food bank its rows by now; allow every type to the group.
bench_allow_all "$schema" "$fb"

token=$(bench_login "$port")
[[ -z ${PREPARE:-} ]] || BENCH_URL=http://127.0.0.1:$port BENCH_FB=$fb BENCH_TOKEN=$token BENCH_SCHEMA=$schema \
  BENCH_REDIS_DB=$bench_db "$PREPARE"
path=${route//:fb/$fb}
base_url=http://127.0.0.1:$port
auth=(-H "auth: $token")
if [[ -n $internal_secret ]]; then
  base_url=http://127.0.0.1:$((port + 19))
  auth=(-H "Authorization: Bearer $internal_secret")
fi
status=$(curl -s -o /dev/null -w '%{http_code}' "${route_req[@]}" "${auth[@]}" "$base_url$path")
[[ $status == "$route_status" ]] || { echo "$route_method $path answered $status"; exit 1; }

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

# The replay bound (REPLAY=on): one request's statements and commands, captured and replayed.
replay_bound=
if [[ ${REPLAY:-off} == on ]]; then
  replay_dir=$(mktemp -d)
  # MariaDB writes a prepared statement's values into the log only for statements prepared while
  # the log is on: the server is started afresh with it on, warmed by one request, then captured.
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  sql -e "SET GLOBAL general_log = OFF; SET GLOBAL log_output = 'TABLE'; TRUNCATE mysql.general_log; SET GLOBAL general_log = ON"
  start_server
  curl -s -o /dev/null "${route_req[@]}" "${auth[@]}" "$base_url$path"
  sql -e "TRUNCATE mysql.general_log"
  # redis-cli itself in the background (not through rcli's subshell), so that the kill below stops it.
  redis-cli -h "$redis_host" -p "$redis_port" MONITOR >"$replay_dir/monitor" &
  monitor=$!
  sleep 0.3
  curl -s -o /dev/null "${route_req[@]}" "${auth[@]}" "$base_url$path"
  sleep 0.3
  kill "$monitor" 2>/dev/null || true
  wait "$monitor" 2>/dev/null || true
  sql -e "SET GLOBAL general_log = OFF"
  # Statements as the server sent them (prepared ones with their values), one set for mariadb-slap,
  # each ended by byte 0x1e: no statement holds one, and mariadb-slap splits on a one-byte delimiter.
  sql -N -r -B -e "SELECT CONCAT(argument, CHAR(30)) FROM mysql.general_log WHERE command_type IN ('Query', 'Execute') \
    AND argument NOT LIKE 'SET GLOBAL general_log%' AND argument NOT LIKE 'TRUNCATE mysql.general_log%' \
    ORDER BY event_time" >"$replay_dir/statements.sql"
  sql -e "TRUNCATE mysql.general_log"
  n_stmts=$(tr -cd '\036' <"$replay_dir/statements.sql" | wc -c)
  sets=${REPLAY_SETS:-2000}
  set_secs=0
  if [[ $n_stmts -gt 0 ]]; then
    slap_secs=$( { /usr/bin/time -f '%e' mariadb-slap -h127.0.0.1 -P"$db_port" -u"$OSTREVAN_DB_USER" -p"$OSTREVAN_DB_PASS" \
      --create-schema=$schema --query="$replay_dir/statements.sql" --delimiter=$'\x1e' --concurrency="$conns" \
      --number-of-queries="$((n_stmts * sets))" --iterations=1 >/dev/null; } 2>&1 | tail -1)
    set_secs=$(awk -v s="$slap_secs" -v n="$sets" 'BEGIN { printf "%.9f", s / n }')
  fi
  # Each captured command (lines: time [db addr] "CMD" "arg" ...) at the same concurrency.
  cmd_secs=0
  n_cmds=0
  while IFS= read -r line; do
    [[ $line == *\]\ \"* ]] || continue
    # The quoted arguments after "]", split as a shell would without running anything.
    mapfile -d '' -t args < <(python3 -c 'import shlex, sys; sys.stdout.write("\0".join(shlex.split(sys.argv[1].split("] ", 1)[1])))' "$line")
    rps=$(redis-benchmark -h "$redis_host" -p "$redis_port" --dbnum "$bench_db" -c "$conns" -n "${REPLAY_COMMANDS:-50000}" \
      --csv "${args[@]}" | awk -F'"' '$4 ~ /^[0-9.]+$/ {v = $4} END {print v + 0}')
    cmd_secs=$(awk -v a="$cmd_secs" -v r="$rps" 'BEGIN { printf "%.9f", a + (r > 0 ? 1 / r : 0) }')
    n_cmds=$((n_cmds + 1))
  done < <(grep -F "[$bench_db " "$replay_dir/monitor")
  replay_bound=$(awk -v s="$set_secs" -v c="$cmd_secs" 'BEGIN { t = s + c; printf "%.0f", (t > 0 ? 1 / t : 0) }')
  echo "replay:                      $n_stmts statements, $n_cmds Redis commands; bound $replay_bound req/s"
  rm -rf "$replay_dir"
fi

questions() { sql -N -e "SHOW GLOBAL STATUS LIKE 'Questions'" | awk '{print $2}'; }
# The write statements among them.
writes() {
  sql -N -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_insert', 'Com_insert_select', 'Com_update', \
    'Com_update_multi', 'Com_delete', 'Com_delete_multi', 'Com_replace', 'Com_replace_select')" | awk '{ s += $2 } END { print s + 0 }'
}
commands() { rcli INFO stats | awk -F: '/^total_commands_processed/ {print $2+0}'; }
echo "route:                       $route_method $route"
echo "connections:                 $conns"
echo "redis PING (req/s):          $redis_rps"
echo "MariaDB SELECT 1 (q/s):      $mysql_rps"
[[ -z $write_rps ]] || echo "MariaDB INSERT loop (q/s):   $write_rps"
for run in $(seq 1 "$runs"); do
  q0=$(questions); c0=$(commands); w0=$(writes)
  cost_begin "$server"
  wrk_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "${wrk_script[@]}" "${auth[@]}" -H 'Accept-Encoding: gzip' "$base_url$path")
  total=$(awk '/requests in/ {print $1}' <<<"$wrk_out")
  cost_end "$server" "$total"
  q1=$(questions); c1=$(commands); w1=$(writes)
  [[ -n $cost_perf ]] || cost_line=${cost_line/see strace window/$(cost_strace_window "$server" -t"$threads" -c"$conns" "${wrk_script[@]}" "${auth[@]}" -H 'Accept-Encoding: gzip' "$base_url$path")}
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
  echo "run $run: bound for that mix:   $bound req/s (SELECT 1${write_rps:+, the INSERT loop} and PING at $conns connections)"
  echo "run $run: tenant route:         $rps req/s (non-2xx: ${non2xx:-0}), $(awk -v s="$rps" -v b="$bound" 'BEGIN { printf "%.0f%%", 100 * s / b }') of the bound, p50 $p50, p99 $p99"
  [[ -z $replay_bound ]] || echo "run $run: replay bound:         $(awk -v s="$rps" -v b="$replay_bound" 'BEGIN { printf "%.0f%%", (b > 0 ? 100 * s / b : 0) }') of $replay_bound req/s"
  echo "run $run: $cost_line"
done
# REPLAY=load: the replay bound of a route whose requests differ (a WRK_SCRIPT). The statements the
# server sends are captured from MariaDB's general log over a further REPLAY_CAPTURE_SECS (1) seconds of the same load, then mariadb-slap replays them
# at the same concurrency (each connection runs the capture from its start, REPLAY_QUERIES (40000) in
# all); the Redis commands are priced by the PING rate as above. For routes that only read: a
# replayed write would meet the rows the first one wrote.
#   1 / (statements per request / replayed statements a second + commands / PING rate)
if [[ ${REPLAY:-off} == load ]]; then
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
# REPLAY=pool: the replay bound of a route whose statements run on the server's pools, writes
# included: the statements of a further REPLAY_CAPTURE_SECS (2) seconds of the same load, captured
# from the general log with the connection each came on, replayed each connection's in its order by
# one client connection of its own (mariadb-slap, one per captured connection, all at once) on a
# copy of the schema as it stood when the capture began, so every write meets the rows it met in the
# server. The main pool's statements so run over as many connections as the pool has (10), the read
# pool's over its own. The capture also holds the statements of the requests still open when wrk
# stopped (left to finish), so it is counted in requests by the last measured run's statements per
# request; those requests replayed in the longest connection's time give the statements' rate, and
# the Redis commands are priced by the PING rate as above:
#   1 / (replay seconds / (captured statements / statements per request) + commands per request / PING rate)
if [[ ${REPLAY:-off} == pool ]]; then
  pool_dir=$(mktemp -d)
  replay_schema=${schema}_replay
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  sql -e "SET GLOBAL general_log = 0; SET GLOBAL log_output = 'TABLE'; TRUNCATE TABLE mysql.general_log; SET GLOBAL general_log = 1"
  start_server
  # Warmed (the statements prepared with the log on), then left to finish its background work.
  wrk -t"$threads" -c"$conns" -d1s "${wrk_script[@]}" "${auth[@]}" -H 'Accept-Encoding: gzip' "$base_url$path" >/dev/null
  sleep 1
  sql -e "DROP DATABASE IF EXISTS $replay_schema; CREATE DATABASE $replay_schema"
  mariadb-dump -h127.0.0.1 -P"$db_port" -u"$OSTREVAN_DB_USER" -p"$OSTREVAN_DB_PASS" --single-transaction "$schema" | sql "$replay_schema"
  sql -e "TRUNCATE TABLE mysql.general_log"
  cap_out=$(wrk -t"$threads" -c"$conns" -d"${REPLAY_CAPTURE_SECS:-2}s" "${wrk_script[@]}" "${auth[@]}" -H 'Accept-Encoding: gzip' "$base_url$path")
  # The requests still open when wrk stops finish in the server and are captured whole.
  sleep 1
  sql -e "SET GLOBAL general_log = 0"
  cap_total=$(awk '/requests in/ {print $1}' <<<"$cap_out")
  # One file per connection of the server, its statements in order, each ended by byte 0x1e.
  sql -N -r -B -e "SELECT thread_id, CONCAT(argument, CHAR(30)) FROM mysql.general_log WHERE command_type IN ('Execute', 'Query')
    AND argument NOT LIKE 'SET GLOBAL general_log%' ORDER BY thread_id, event_time" \
    | python3 -c '
import sys
out = {}
for rec in sys.stdin.read().split("\x1e")[:-1]:
    rec = rec.lstrip("\n")
    tid, _, stmt = rec.partition("\t")
    out.setdefault(tid, []).append(stmt)
for tid, stmts in out.items():
    with open(f"{sys.argv[1]}/conn-{tid}.sql", "w") as f:
        f.write("".join(s + "\x1e" for s in stmts))
    print(tid, len(stmts))' "$pool_dir" >"$pool_dir/counts"
  # REPLAY_KEEP=<dir> keeps the connections' files with the capture's times of every statement.
  [[ -z ${REPLAY_KEEP:-} ]] || sql -N -B -e "SELECT thread_id, DATE_FORMAT(event_time, '%H:%i:%s.%f'), LEFT(argument, 60)
    FROM mysql.general_log WHERE command_type IN ('Execute', 'Query') ORDER BY event_time" >"$pool_dir/times.tsv"
  sql -e "TRUNCATE TABLE mysql.general_log"
  slaps=()
  while read -r tid n; do
    mariadb-slap -h127.0.0.1 -P"$db_port" -u"$OSTREVAN_DB_USER" -p"$OSTREVAN_DB_PASS" --create-schema="$replay_schema" \
      --query="$pool_dir/conn-$tid.sql" --delimiter=$'\x1e' --concurrency=1 --number-of-queries="$n" --iterations=1 \
      >"$pool_dir/slap-$tid.out" 2>&1 &
    slaps+=($!)
  done <"$pool_dir/counts"
  replay_failed=0
  for p in "${slaps[@]}"; do wait "$p" || replay_failed=1; done
  [[ $replay_failed == 0 ]] || { echo "replay: a connection's replay failed:"; grep -h -i error "$pool_dir"/slap-*.out | head -5; }
  n_conns=$(wc -l <"$pool_dir/counts")
  n_stmts=$(awk '{ s += $2 } END { print s + 0 }' "$pool_dir/counts")
  replay_secs=$(cat "$pool_dir"/slap-*.out | awk '/Average number of seconds to run all queries/ { if ($9 > m) m = $9 } END { print m + 0 }')
  read -r replay_rps replay_bound < <(awk -v q="$n_stmts" -v d="$per_db" -v t="$replay_secs" -v c="$per_redis" \
    -v r="$redis_rps" 'BEGIN { n = q / d; printf "%.0f %.0f\n", n / t, 1 / (t / n + c / r) }')
  echo "replay (pool): captured:      $n_stmts statements on $n_conns connections; $cap_total requests answered in the window"
  echo "replay (pool): replayed:      in $replay_secs s on the same $n_conns connections: $replay_rps requests/s of statements"
  echo "replay (pool): bound:         $replay_bound req/s; last run $rps req/s: $(awk -v s="$rps" -v b="$replay_bound" 'BEGIN { printf "%.0f%%", 100 * s / b }') of it"
  sql -e "DROP DATABASE IF EXISTS $replay_schema"
  [[ -n ${REPLAY_KEEP:-} ]] && mv "$pool_dir" "$REPLAY_KEEP" || rm -rf "$pool_dir"
fi
# PERF_PROFILE=<file>: a CPU profile of the server (perf record, call graphs from DWARF unwinding:
# the release build keeps no frame pointers) over a further PERF_SECS seconds of the same load.
if [[ -n ${PERF_PROFILE:-} ]]; then
  perf record -F "${PERF_FREQ:-499}" --call-graph dwarf,16384 -o "$PERF_PROFILE" -p "$server" >/dev/null 2>&1 &
  perf_rec=$!
  sleep 0.5
  wrk -t"$threads" -c"$conns" -d"${PERF_SECS:-4}s" "${wrk_script[@]}" "${auth[@]}" -H 'Accept-Encoding: gzip' "$base_url$path" >/dev/null
  kill -INT "$perf_rec" 2>/dev/null || true
  wait "$perf_rec" 2>/dev/null || true
  echo "profile written to $PERF_PROFILE (perf report -i $PERF_PROFILE --no-children)"
fi
if [[ -n ${STRACE_SUMMARY:-} ]]; then
  cost_strace_summary "$server" -t"$threads" -c"$conns" "${wrk_script[@]}" "${auth[@]}" -H 'Accept-Encoding: gzip' "$base_url$path"
fi
