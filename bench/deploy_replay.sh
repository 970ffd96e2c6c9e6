#!/usr/bin/env bash
# A deploy onto a database of the build before the point history's food bank column (OLD_REV,
# 11a0414~1): that build's schema with ROWS (200,000) point history rows of 3,000 households in two
# food banks, this build's schema applied over it, the households' rows locked for LOCK_SECS (15) as
# this build starts, so that its back-fill waits and retries, and the order lists, weight totals and
# household figures asked for every 200 ms from the first answer until 2 s after the fill's marker
# is set, each compared with its answer after. Bodies that differ are kept in $TMPDIR/replay-*.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
schema=foodbank_replay
fb=5151
other=5152
port=18480
bench_db=13
lock_secs=${LOCK_SECS:-15}
rows=${ROWS:-200000}
# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"
bench_server_bin
old=$(git rev-parse "${OLD_REV:-11a0414~1}")
olddir=$(mktemp -d)
git archive "$old" db/schema | tar -x -C "$olddir"
pushd "$olddir" >/dev/null; bench_fresh_schema "$schema"; popd >/dev/null
bench_tenant "$schema" "$fb"
now=$(date +%s)
month=$(date -u -d "$(date -u +%Y-%m-01)" +%s)
python3 - "$fb" "$other" "$rows" "$month" "$now" <<'PY' | sql "$schema"
import random, sys
fb, other, rows, month, now = map(int, sys.argv[1:])
random.seed(7)
print(f"INSERT INTO foodbank (id, Name, Address, City, PostalCode, email, active) VALUES ({other}, 'Other', '2 Main St', 'Town', 'A1A', 'o@example.org', 1);")
fams = []
for i in range(1, 3001):
    f = fb if i <= 2000 else other
    fams.append((i, f))
    print(f"INSERT INTO family (id, fbID, LastName, Adults, Children, Infants) VALUES ({i}, {f}, 'Family {i}', {1 + i % 3}, {i % 4}, {i % 2});")
print("INSERT INTO items (id, fbID, name, currentInventory, autoTrackInventory, weightKG) VALUES (1, %d, 'Rice', 1000, 0, 1.5), (2, %d, 'Beans', 1000, 0, 0.4);" % (fb, fb))
batch = []
for k in range(1, rows + 1):
    fam, f = fams[random.randrange(len(fams))]
    t = month + (k * (now - month - 10)) // rows
    pts = random.choice([0, 5, 10, 20])
    w = "NULL" if k % 3 else f"{random.randrange(1, 30)}.25"
    batch.append(f"({k}, {fam}, {t}, {pts}, {w})")
    if len(batch) == 2000:
        print("INSERT INTO pointHistory (id, familyID, time, pointsSpent, weightOverrideKG) VALUES " + ",".join(batch) + ";")
        batch = []
if batch:
    print("INSERT INTO pointHistory (id, familyID, time, pointsSpent, weightOverrideKG) VALUES " + ",".join(batch) + ";")
pairs = set()
while len(pairs) < 600:
    a, b = sorted(random.sample(range(1, 3001), 2))
    if (a <= 2000) == (b <= 2000):
        pairs.add((a, b))
print("INSERT INTO family_duplicate_candidates (fbID, familyA, familyB, score, matchedRules) VALUES " +
      ",".join(f"({fb if a <= 2000 else other}, {a}, {b}, 80, '[]')" for a, b in sorted(pairs)) + ";")
print(f"INSERT INTO transaction_history (itemID, pointHistoryID, qty) SELECT 1 + id % 2, id, 1 + id % 3 FROM pointHistory WHERE weightOverrideKG IS NULL;")
PY
echo "old schema ($old) with $rows point history rows"
for f in db/schema/*.sql; do sql "$schema" <"$f"; done
# Each household's kept count of look-alike pairs against a COUNT of the stored pairs that name it.
pair_counts() {
  sql "$schema" -N -e "SELECT COUNT(*), COALESCE(SUM(k.pairs), 0), CAST(COALESCE(SUM(COALESCE(k.pairs, 0) <> COALESCE(c.n, 0)), 0) AS SIGNED)
    FROM (SELECT fbID, familyID, COUNT(*) AS n FROM (SELECT fbID, familyA AS familyID FROM family_duplicate_candidates
          UNION ALL SELECT fbID, familyB FROM family_duplicate_candidates) s GROUP BY fbID, familyID) c
    LEFT JOIN family_duplicate_pair_counts k ON k.fbID = c.fbID AND k.familyID = c.familyID" |
    awk '{print $1 " households in pairs, " $2 " counted, " $3 " counts unlike the stored pairs"}'
}
echo "look-alike pairs: $(sql "$schema" -N -e "SELECT COUNT(*) FROM family_duplicate_candidates") stored; $(pair_counts)"
echo "this build's schema applied: $(sql "$schema" -N -e "SELECT COUNT(*) FROM pointHistory WHERE foodbankID IS NULL") rows without a food bank, marker rows $(sql "$schema" -N -e "SELECT COUNT(*) FROM backfill_markers")"
workdir=$(mktemp -d)
server_log=$workdir/server.log
server=
trap 'kill $server $locker 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$workdir" "$olddir"; sql -e "DROP DATABASE IF EXISTS $schema"' EXIT
# The households' rows locked as the server starts.
sql "$schema" -e "BEGIN; SELECT COUNT(*) FROM family FOR UPDATE; SELECT SLEEP($lock_secs); COMMIT;" >/dev/null &
locker=$!
sleep 0.5
rcli -n "$bench_db" FLUSHDB >/dev/null
# The fill's start, retries and end are INFO lines.
bench_start_server "$workdir" "$port" "$schema" LOG_LEVEL=INFO
bench_allow_all "$schema" "$fb"
token=$(bench_login "$port")
day=$(( now - now % 86400 - 86400 ))
python3 - "$port" "$fb" "$token" "$day" "$month" "$now" "$schema" "$db_port" "$OSTREVAN_DB_USER" "$OSTREVAN_DB_PASS" <<'PY'
import http.client, json, os, subprocess, sys, time
tmp = os.environ.get("TMPDIR", "/tmp")
port, fb, token, day, month, now, schema, dbport, user, pw = sys.argv[1:]
routes = {
    "yesterday's orders": f"/api/{fb}/orders?startTime={day}&endTime={int(day) + 86399}",
    "yesterday's orders, with zero": f"/api/{fb}/orders?startTime={day}&endTime={int(day) + 86399}&includeZeroPointOrders=true",
    "weight, month": f"/api/{fb}/orders/weight?type=month",
    "weight, year": f"/api/{fb}/orders/weight?type=year",
    "household figures": f"/api/{fb}/stats/family/size",
    "point usage": f"/api/{fb}/stats/family/pointUsage",
}
def norm(body):
    """The answer without what moves on its own: a household's live fields (its points and the
    start-up period refresh) and the last bits of floating sums, whose order follows the plan."""
    def walk(v):
        if isinstance(v, dict):
            return {k: walk(x) for k, x in v.items() if k not in ("points", "last_refresh", "last_reset_period")}
        if isinstance(v, list):
            return [walk(x) for x in v]
        if isinstance(v, float):
            return round(v, 6)
        return v
    return json.dumps(walk(json.loads(body)), sort_keys=True)
class Answer:
    def __init__(self, status, body):
        self.status, self.body = status, body
        self.same = (status, norm(body))  # what the comparison looks at
def ask():
    out = {}
    c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
    for name, path in routes.items():
        c.request("GET", path, headers={"auth": token})
        r = c.getresponse()
        out[name] = Answer(r.status, r.read())
    return out
def marker():
    q = "SELECT COUNT(*) FROM backfill_markers WHERE done"
    return subprocess.run(["mariadb", "-h127.0.0.1", f"-P{dbport}", f"-u{user}", f"-p{pw}", "-N", schema, "-e", q],
                          capture_output=True, text=True).stdout.strip() == "1"
start = time.monotonic()
seen = []
done_at = None
while True:
    t = time.monotonic() - start
    was_done = marker()
    seen.append((t, ask()))
    if done_at is None and was_done:
        done_at = t
    if done_at is not None and t > done_at + 2:
        break
    if t > 300:
        break
    time.sleep(0.2)
final = ask()
print(f"{len(seen)} rounds over {seen[-1][0]:.1f} s; marker set at {done_at if done_at is None else round(done_at, 1)} s")
for name in routes:
    last = final[name]
    wrong = [(round(t, 1), a[name].status, len(a[name].body)) for t, a in seen if a[name].same != last.same]
    raw = 0
    for t, a in seen:
        if a[name].body != last.body:
            raw += 1
            open(f"{tmp}/replay-{name.replace(' ', '_')}-{t:.1f}.json", "wb").write(a[name].body)
            open(f"{tmp}/replay-{name.replace(' ', '_')}-final.json", "wb").write(last.body)
    listed = json.loads(last.body)
    size = f"{len(last.body)} bytes" + (f", {len(listed)} orders" if isinstance(listed, list) and "orders" in name else "")
    print(f"  {name}: final {last.status}, {size}; rounds differing {len(wrong)} of {len(seen)}" +
          (f" first {wrong[:3]}" if wrong else "") + f" (byte for byte {raw})")
PY
echo "orders of $fb yesterday by SQL (points spent > 0): $(sql "$schema" -N -e "SELECT COUNT(*) FROM pointHistory ph JOIN family f ON f.id = ph.familyID WHERE f.fbID = $fb AND ph.time BETWEEN $day AND $((day + 86399)) AND ph.pointsSpent > 0")"
echo "rows left without a food bank: $(sql "$schema" -N -e "SELECT COUNT(*) FROM pointHistory WHERE foodbankID IS NULL")"
grep -E '"msg":"Point history food bank (backfill|fill)' "$server_log" | python3 -c '
import json, sys
for line in sys.stdin:
    e = json.loads(line)
    print(e["time"][11:23], e["msg"], {k: v for k, v in e.items() if k not in ("time", "level", "msg", "source", "build_version")})'

