#!/usr/bin/env bash
# Times the routes that read a list, a page, a day or a report, for the large food bank L (1) and
# the small one B (2) of a schema bench/scale/seed.sh filled, on the release server:
#
#   bench/scale/run.sh [SIZE]          SIZE S or 10S: the size the schema was seeded at (a label)
#
# SCALE_SCHEMA (foodbank_scale) names the schema; SEED=1 seeds it first at SIZE. Each route: WARM
# calls (3) to warm up, then CALLS (20) timed, whole lists LIST_CALLS (5), month reports and
# previews REPORT_CALLS (3); median and p95 per food bank, 5xx counted. The figures go to
# .state/scale-<LABEL>-<size>.tsv (LABEL "run"); at 10S, when the same label's S file is there,
# the table shows the growth.
# Beside the table: the slowest statements of the run from MariaDB's slow log (long_query_time
# SLOW_SECS, 0.05, set for the run) with their EXPLAIN, the "http loop blocked" lines of the
# server's log (its check set to WATCHDOG_MS, 100), and B's household page timed BESIDE_CALLS
# (1000) times while LOAD_CLIENTS (4) clients fetch L's lists and reports (median, p99).
# ROUTES=<regex> keeps the routes whose name matches.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
size=${1:-${SIZE:-S}}
label=${LABEL:-run}
schema=${SCALE_SCHEMA:-foodbank_scale}
warm=${WARM:-3}
calls=${CALLS:-20}
list_calls=${LIST_CALLS:-5}
report_calls=${REPORT_CALLS:-3}
slow_secs=${SLOW_SECS:-0.05}
load_clients=${LOAD_CLIENTS:-4}
port=${BENCH_PORT:-$((18180 + ${FB_SERVICES_PORT_OFFSET:-0}))}
route_filter=${ROUTES:-.}
# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"
[[ -z ${SEED:-} ]] || "$root/bench/scale/seed.sh" "$size" "$schema"
# A new password for the bench account of the schema, as bench_fresh_schema makes one.
password="Bench-Pass1-$RANDOM"
sql "$schema" -e "UPDATE volunteer SET passwordHash = '$(python3 -W ignore -c 'import crypt,sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH)))' "$password")' WHERE username = 'bench'"
# Settings need the server's root: the local services' socket, else the bench user's own rights.
root_sql() {
  if [[ -n ${FB_TEST_MYSQL_ROOT_SOCKET:-} && -S ${FB_TEST_MYSQL_ROOT_SOCKET:-} ]]; then
    mariadb -S "$FB_TEST_MYSQL_ROOT_SOCKET" -uroot "$@"
  else
    sql "$@"
  fi
}

bench_server_bin
bench_server_log
# BUFFER_POOL (bytes, or with K/M/G): MariaDB's buffer pool for the run (the local services start it
# at 256 MB, a sixth of a 10S schema); unset, the pool as it is.
pool_before=$(root_sql -N -e "SELECT @@innodb_buffer_pool_size")
[[ -z ${BUFFER_POOL:-} ]] || root_sql -e "SET GLOBAL innodb_buffer_pool_size = $(numfmt --from=iec "$BUFFER_POOL")"
work=$(mktemp -d)
server=
cleanup() {
  [[ -z $server ]] || kill "$server" 2>/dev/null || true
  [[ -z $server ]] || wait "$server" 2>/dev/null || true
  root_sql -e "SET GLOBAL slow_query_log = 0" 2>/dev/null || true
  [[ -z ${BUFFER_POOL:-} ]] || root_sql -e "SET GLOBAL innodb_buffer_pool_size = $pool_before" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

sql "$schema" -e "INSERT INTO featureFlags (foodbankID, name, value) SELECT f.id, n.name, 1 FROM foodbank f
  JOIN (SELECT 'appointmentsEnabled' AS name UNION ALL SELECT 'advancedReportsEnabled') n
  WHERE f.id <= 3 AND NOT EXISTS (SELECT 1 FROM featureFlags x WHERE x.foodbankID = f.id AND x.name = n.name)"
# A session takes the slow log's settings when it opens: they are set before the server opens its pools.
root_sql -e "SET GLOBAL log_output = 'TABLE', GLOBAL long_query_time = $slow_secs, GLOBAL slow_query_log = 1"
# The read and report pools on the same database, as a deployment has them on its replica, and the
# blocked-loop check on (WATCHDOG_MS, 100 ms), whose "http loop blocked" lines the run counts.
bench_start_server "$work" "$port" "$schema" FB_LOOP_WATCHDOG_MS="${WATCHDOG_MS:-100}" \
  REPORT_DB_URL="$OSTREVAN_DB_URL" REPORT_DB_USER="$OSTREVAN_DB_USER" REPORT_DB_PASS="$OSTREVAN_DB_PASS" \
  REPORT_DB_SCHEMA="$schema" OSTREVAN_READ_DB_URL="$OSTREVAN_DB_URL" OSTREVAN_READ_DB_USER="$OSTREVAN_DB_USER" \
  OSTREVAN_READ_DB_PASS="$OSTREVAN_DB_PASS"
curl -sf -o /dev/null "http://127.0.0.1:$port/healthCheck" || { echo "the server did not start; its log: $server_log" >&2; exit 1; }
sql "$schema" -e "INSERT IGNORE INTO permissions (permissionType, value, foodbankID, groupID)
  SELECT t.id, 2, g.foodbankID, g.id FROM permissionTypes t JOIN permissionGroups g ON g.id <= 3"
token=$(bench_login "$port")
base="http://127.0.0.1:$port"

# The values the routes are called with, per food bank, in its own zone: a live household with
# orders, a member's external id, a day with appointments and orders (yesterday), last month, the
# last year, the popular item, a last name that repeats among its duplicate pairs.
params() {
  local fb=$1
  sql -N "$schema" <<SQL
SET @fb = $fb;
SET @tz = (SELECT timezone FROM foodbank WHERE id = @fb);
SET @now = UNIX_TIMESTAMP();
SET @today = DATE(CONVERT_TZ(UTC_TIMESTAMP(), 'UTC', @tz));
SET @yday = @today - INTERVAL 1 DAY;
SET @mstart = DATE_FORMAT(@today - INTERVAL 1 MONTH, '%Y-%m-01');
SELECT CONCAT_WS(' ',
  (SELECT MIN(f.id) FROM family f WHERE f.fbID = @fb AND f.deleted_at IS NULL AND EXISTS (SELECT 1 FROM pointHistory ph WHERE ph.familyID = f.id)),
  (SELECT m.external_id FROM members m JOIN family f ON f.id = m.FamilyID WHERE f.fbID = @fb AND m.external_id IS NOT NULL ORDER BY m.id DESC LIMIT 1),
  @yday,
  UNIX_TIMESTAMP(CONVERT_TZ(@yday, @tz, 'UTC')), UNIX_TIMESTAMP(CONVERT_TZ(@today, @tz, 'UTC')) - 1,
  UNIX_TIMESTAMP(CONVERT_TZ(@mstart, @tz, 'UTC')), UNIX_TIMESTAMP(CONVERT_TZ(@mstart + INTERVAL 1 MONTH, @tz, 'UTC')) - 1,
  @now - 365 * 86400, @now,
  (SELECT MIN(id) FROM items WHERE fbID = @fb),
  (SELECT f.LastName FROM family_duplicate_candidates c JOIN family f ON f.id = c.familyA WHERE c.fbID = @fb ORDER BY c.id LIMIT 1),
  (SELECT MIN(id) FROM shifts WHERE foodbankID = @fb));
SQL
}

# name|kind|path: kind P a page, a day or one record (CALLS), W a whole list (LIST_CALLS), R a
# month report or preview (REPORT_CALLS). {fam} {ext} {day} {dayStart} {dayEnd} {monthStart}
# {monthEnd} {yearAgo} {now} {item} {lastName} {shift} are the values above.
routes=(
  "household|P|/api/{fb}/family/{fam}"
  "household points|P|/api/{fb}/family/points/{fam}"
  "household duplicates|P|/api/{fb}/family/{fam}/duplicates"
  "household tags|P|/api/{fb}/family/{fam}/tags"
  "household search by external id|P|/api/{fb}/family?external_id={ext}"
  "every live household|W|/api/{fb}/family"
  "all members|W|/api/{fb}/member/list_all"
  "orders of one day|P|/api/{fb}/orders?startTime={dayStart}&endTime={dayEnd}"
  "orders over one year|W|/api/{fb}/orders?startTime={yearAgo}&endTime={now}"
  "packing list|P|/api/{fb}/packing"
  "carts|P|/api/{fb}/cart/all"
  "audit log, page 1|P|/api/{fb}/audit/log?page=1&pageSize=50"
  "audit log actions|P|/api/{fb}/audit/actions"
  "donations, one year, a page|P|/api/{fb}/donations?start={yearAgo}&end={now}&page=1&pageSize=50"
  "donors|W|/api/{fb}/donations/donars"
  "donation types|P|/api/{fb}/donations/donationTypes"
  "donations summary, a month|R|/api/{fb}/donations/summery?start={monthStart}&end={monthEnd}"
  "stock history of the popular item, a page|P|/api/{fb}/inventory/transactions?itemId={item}&page=1&pageSize=50"
  "items|W|/api/{fb}/items"
  "item barcodes|W|/api/{fb}/items/barcodes"
  "inventory stats|P|/api/{fb}/inventory/stats"
  "low stock|P|/api/{fb}/inventory/low-stock"
  "special items|P|/api/{fb}/specialItems"
  "popular items|R|/api/{fb}/stats/items/popular?start={monthStart}&endTime={monthEnd}"
  "duplicate review, page 1|P|/api/{fb}/duplicates?page=1&pageSize=25"
  "duplicate review, search by name|P|/api/{fb}/duplicates?page=1&pageSize=25&search={lastName}"
  "duplicate counts|P|/api/{fb}/duplicates/counts"
  "deleted households|P|/api/{fb}/familyOperations/deletedFamilies"
  "appointments of one day|P|/api/{fb}/appointments/day?date={day}"
  "unresolved appointments|P|/api/{fb}/appointments/unresolved"
  "appointment heatmap, a month|R|/api/{fb}/stats/appointments/heatmap?start={day}&end={day}"
  "shifts, admin view|P|/api/{fb}/shifts/admin"
  "upcoming shifts|P|/api/shifts/{fb}"
  "sign-ups of a shift|P|/api/shifts/{fb}/{shift}/signedUp"
  "volunteers|W|/api/{fb}/view_volunteers"
  "volunteer count|P|/api/{fb}/stats/volunteer/count"
  "family groups|P|/api/{fb}/groups/family"
  "tags|P|/api/{fb}/tags"
  "household sizes|R|/api/{fb}/stats/family/size"
  "point history stats, a month|R|/api/{fb}/stats/points/history?startTime={monthStart}&endTime={monthEnd}"
  "report v1 type 0, last month|R|/api/{fb}/reports/run?reportType=0&start={monthStart}&end={monthEnd}"
  "default monthly report|R|/api/{fb}/reports/defaultMonthly"
  "outgoing weight, a month|R|/api/{fb}/orders/weight?type=month"
)
# Every advanced preview in the catalogue (each reads the last 30 days).
while IFS=$'\t' read -r id key; do
  routes+=("preview $key|R|/api/{fb}/reports/v2/catalog/$id/preview")
done < <(sql -N "$schema" -e "SELECT id, query_key FROM report_v2_component_catalog WHERE enabled = 1 ORDER BY id")

# time_route URL N: N calls one after the other; prints each call's status and seconds.
time_route() {
  local i
  for ((i = 0; i < $2; i++)); do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 120 -H "auth: $token" "$1" || echo "000 120"
  done
}
# stats: median, p95 (ms) and the 5xx count of "status seconds" lines.
stats() {
  python3 -c '
import sys
rows = [l.split() for l in sys.stdin if l.strip()]
ms = sorted(float(r[1]) * 1000 for r in rows)
bad = sum(1 for r in rows if r[0].startswith("5") or r[0] == "000")
other = sorted({r[0] for r in rows if not r[0].startswith("2") and not r[0].startswith("5") and r[0] != "000"})
p = lambda q: ms[min(len(ms) - 1, int(round(q * (len(ms) - 1))))]
o = ",".join(other) or "-"
print(f"{p(0.5):.0f}\t{p(0.95):.0f}\t{bad}\t{o}")'
}
fill() {
  local p=$1 fb=$2
  read -r fam ext day dayStart dayEnd monthStart monthEnd yearAgo now item lastName shift <<<"${vals[$fb]}"
  p=${p//\{fb\}/$fb}; p=${p//\{fam\}/$fam}; p=${p//\{ext\}/$ext}; p=${p//\{day\}/$day}
  p=${p//\{dayStart\}/$dayStart}; p=${p//\{dayEnd\}/$dayEnd}; p=${p//\{monthStart\}/$monthStart}
  p=${p//\{monthEnd\}/$monthEnd}; p=${p//\{yearAgo\}/$yearAgo}; p=${p//\{now\}/$now}; p=${p//\{item\}/$item}
  p=${p//\{lastName\}/$lastName}; p=${p//\{shift\}/$shift}
  echo "$p"
}

declare -A vals
vals[1]=$(params 1)
vals[2]=$(params 2)
root_sql -e "TRUNCATE mysql.slow_log"
blocked_before=$(grep -c "http loop blocked" "$server_log" || true)
out="$root/.state/scale-$label-$size.tsv"
: >"$out"
for r in "${routes[@]}"; do
  IFS='|' read -r name kind path <<<"$r"
  [[ $name =~ $route_filter ]] || continue
  n=$calls
  [[ $kind == W ]] && n=$list_calls
  [[ $kind == R ]] && n=$report_calls
  line="$name"
  for fb in 1 2; do
    url="$base$(fill "$path" "$fb")"
    time_route "$url" "$warm" >/dev/null
    line+=$'\t'$(time_route "$url" "$n" | stats)
  done
  echo "$line" >>"$out"
  echo "$line" >&2
done
blocked=$(($(grep -c "http loop blocked" "$server_log" || true) - blocked_before))

# B's household page beside LOAD_CLIENTS clients fetching L's lists and reports.
load_urls=()
for r in "${routes[@]}"; do
  IFS='|' read -r name kind path <<<"$r"
  [[ $kind == P ]] || load_urls+=("$base$(fill "$path" 1)")
done
# Each load client walks the list from its own offset, one call after the other (a process with no
# children, so that it stops when killed).
pids=()
for ((c = 0; c < load_clients; c++)); do
  python3 - "$token" "$c" "${load_urls[@]}" <<'PY' &
import sys, urllib.request
token, offset, urls = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
i = offset
while True:
    req = urllib.request.Request(urls[i % len(urls)], headers={"auth": token})
    try:
        urllib.request.urlopen(req, timeout=120).read()
    except Exception:
        pass
    i += 1
PY
  pids+=($!)
done
b_url="$base$(fill "/api/{fb}/family/{fam}" 2)"
beside=$(time_route "$b_url" "${BESIDE_CALLS:-1000}" | python3 -c '
import sys
ms = sorted(float(l.split()[1]) * 1000 for l in sys.stdin if l.strip())
print(f"median {ms[len(ms) // 2]:.0f} ms, p99 {ms[int(0.99 * (len(ms) - 1))]:.0f} ms, max {ms[-1]:.0f} ms over {len(ms)} calls")')
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
blocked_all=$(($(grep -c "http loop blocked" "$server_log" || true) - blocked_before))

# The table: L and B at this size, and the growth from S when this is 10S and S's file is there.
echo
echo "Size $size, schema $schema, $(date -u +%F), $(git rev-parse --short HEAD), buffer pool $(root_sql -N -e "SELECT @@innodb_buffer_pool_size" | numfmt --to=iec): median / p95 in ms (5xx; other statuses)"
python3 - "$out" "$root/.state/scale-$label-S.tsv" "$size" <<'PY'
import sys
def load(p):
    try:
        return {l.split("\t")[0]: l.rstrip("\n").split("\t")[1:] for l in open(p) if l.strip()}
    except FileNotFoundError:
        return {}
cur, base, size = load(sys.argv[1]), load(sys.argv[2]), sys.argv[3]
growth = size != "S" and base
print("| route | L | B |" + (" L growth from S | B growth from S |" if growth else ""))
print("|---|---|---|" + ("---|---|" if growth else ""))
def cell(v):
    s = f"{v[0]} / {v[1]}"
    if v[2] != "0": s += f" (**{v[2]} 5xx**)"
    if v[3] != "-": s += f" ({v[3]})"
    return s
for name, v in cur.items():
    row = f"| {name} | {cell(v[0:4])} | {cell(v[4:8])} |"
    if growth and name in base:
        b = base[name]
        g = lambda x, y: f"{float(x) / max(float(y), 1):.1f}x"
        row += f" {g(v[0], b[0])} | {g(v[4], b[4])} |"
    print(row)
PY
echo "\"http loop blocked\" lines (over ${WATCHDOG_MS:-100} ms): $blocked during the timed calls, $blocked_all with the load run"
echo "B's household page beside $load_clients clients on L's lists and reports: $beside"
echo
echo "Slowest statements (slow log, over ${slow_secs}s; the same shape once, its slowest run):"
root_sql -N -B -e "SELECT TIME_TO_SEC(query_time), rows_examined, REPLACE(REPLACE(sql_text, '\n', ' '), '\t', ' ')
  FROM mysql.slow_log WHERE db = '$schema' AND sql_text LIKE 'SELECT%' ORDER BY query_time DESC LIMIT 2000" |
  python3 -c '
import re, sys
seen, n = set(), 0
for line in sys.stdin:
    secs, rows, text = line.rstrip("\n").split("\t", 2)
    shape = re.sub(r"\((N, ?)*N\)", "(N)", re.sub(r"\b\d+\b", "N", text))
    if shape in seen:
        continue
    seen.add(shape)
    n += 1
    print(f"- {float(secs):.3f} s, {rows} rows examined: {text[:300]}")
    open(sys.argv[1] + f"/slow{n}.sql", "w").write(text)
    if n >= int(sys.argv[2]):
        break
' "$work" "${SLOW_DISTINCT:-8}" || true
echo
echo "EXPLAIN of each:"
for f in "$work"/slow*.sql; do
  [[ -e $f ]] || continue
  echo "$(cut -c1-160 "$f")"
  { printf 'EXPLAIN '; cat "$f"; } | sql -t "$schema" 2>&1 | cut -c1-200 || true
done
echo "server log: $server_log"
