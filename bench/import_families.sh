#!/usr/bin/env bash
# A family import of HOUSEHOLDS (25,000) households of two members each (a file of 50,000 rows)
# through the routes: the file uploaded, run in update mode and taken by the worker's tick, all on a
# release server of its own. Reports households a second (from the job's own execution time, which
# runs from its start to its last household), the MariaDB statements a household costs (Questions
# over the job, less the bench's own polls) and the server's CPU per household.
# KEY=external (default) keys the households by their external id (members by theirs too, so every
# member is checked for a duplicate external id); KEY=name leaves the ids out, so households are
# looked up by last name. The run folder (RUN_DIR, a new one under /tmp by default)
# keeps the server's log and the figures (and the file with KEEP_FILE=1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
households=${HOUSEHOLDS:-25000}
key=${KEY:-external}
bench_db=${BENCH_REDIS_DB:-14}
port=${BENCH_PORT:-18380}
schema=foodbank_bench_import
fb=4343
run_dir=${RUN_DIR:-$(mktemp -d /tmp/import_families.XXXXXX)}
mkdir -p "$run_dir"

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"
bench_server_bin

bench_fresh_schema "$schema"
bench_tenant "$schema" "$fb"

# The file: each household's two rows together, as an export lists them.
python3 - "$households" "$key" >"$run_dir/households.csv" <<'PY'
import sys
n, key = int(sys.argv[1]), sys.argv[2]
firsts = ["Ana", "Luis", "Mai", "Ada", "Omar", "Lena", "Ravi", "Zoe"]
out = sys.stdout
out.write("First,Last,Family,Member,Points,Adults,Children,Address\n")
for i in range(1, n + 1):
    fam = f"F{i}" if key == "external" else ""
    for m in range(2):
        mem = f"M{i}-{m}" if key == "external" else ""
        out.write(f"{firsts[(i + m * 5) % 8]},Household{i},{fam},{mem},40,2,{i % 3},{i % 500 + 1} Main Street\n")
PY
mapping='{"first_name": "First", "last_name": "Last", "point_quota": "Points", "adults": "Adults", "children": "Children", "address": "Address"'
[[ $key == external ]] && mapping+=', "family_external_id": "Family", "member_external_id": "Member"'
mapping+='}'

rcli -n "$bench_db" DEL "foodbank:import:pendingQueue{importRootKey}" "foodbank:import:runningQueue{importRootKey}" >/dev/null
# The read pool on the same MariaDB, as in a deployment with a replica.
bench_start_server "$run_dir" "$port" "$schema" OSTREVAN_READ_DB_USER="$OSTREVAN_DB_USER" \
  OSTREVAN_READ_DB_PASS="$OSTREVAN_DB_PASS" OSTREVAN_READ_DB_URL="$OSTREVAN_DB_URL"
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; sql -e "DROP DATABASE IF EXISTS $schema"' EXIT
bench_allow_all "$schema" "$fb"
token=$(bench_login "$port")

job=$(curl -s -H "auth: $token" -F "file=@$run_dir/households.csv;type=text/csv" \
  "http://127.0.0.1:$port/api/$fb/import/families/upload" | python3 -c 'import json,sys; print(json.load(sys.stdin)["job_id"])')
questions() { sql -N -e "SHOW GLOBAL STATUS LIKE 'Questions'" | awk '{print $2}'; }
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$server/stat"; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
q0=$(questions)
t0=$(cpu_ticks)
status=$(curl -s -o /dev/null -w '%{http_code}' -H "auth: $token" -X POST \
  "http://127.0.0.1:$port/api/$fb/import/families/$job/run?mode=update" --data-binary "{\"mapping\": $mapping}")
[[ $status == 202 ]] || { echo "run answered $status"; exit 1; }
# The worker's tick comes within 15 s, the job then runs on its own; one poll a second.
polls=0
state=processing
while [[ $state == processing ]]; do
  sleep 1
  polls=$((polls + 1))
  state=$(sql "$schema" -N -e "SELECT status FROM import_jobs WHERE id = $job")
done
t1=$(cpu_ticks)
q1=$(questions)
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
# Each poll is one statement, and each reading of the counter another.
read -r total processed skipped errors ms < <(sql "$schema" -N -e "SELECT total_rows, processed_rows, skipped_rows, error_rows,
  execution_time_ms FROM import_jobs WHERE id = $job")
created=$(sql "$schema" -N -e "SELECT COUNT(*) FROM family WHERE fbID = $fb")
{
  echo "households:                  $households of two members ($total rows), keyed by $key"
  echo "job $job:                      $state; $processed rows processed, $skipped skipped, $errors errors; $created households created"
  echo "execution time:              $ms ms"
  awk -v n="$households" -v ms="$ms" 'BEGIN { printf "households a second:         %.0f (%.2f ms a household)\n", n / (ms / 1000), ms / n }'
  awk -v n="$households" -v q="$((q1 - q0 - polls - 1))" 'BEGIN { printf "statements per household:    %.2f\n", q / n }'
  awk -v n="$households" -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "server CPU per household:    %.0f µs (over the run, tick wait included)\n", 1e6 * t / hz / n }'
  echo "load average:                $load_before before, $load_after after"
  echo "run folder:                  $run_dir"
} | tee "$run_dir/figures.txt"
[[ -n ${KEEP_FILE:-} ]] || rm -f "$run_dir/households.csv"
