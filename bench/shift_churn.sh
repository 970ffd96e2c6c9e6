#!/usr/bin/env bash
# A mixed load with shared shifts: CHURN (16) volunteers, each signed in, join and leave the same two
# shifts one after another, while READERS (32) clients walk the shift calendar, the staff month view,
# the sign-ups of both shifts, the item catalogue and the health check, for SECS (900) seconds over
# one release server (SERVER_BIN, else the release build). It prints the answers by status and route
# kind, the slowest answer of each kind, and whether each volunteer's rows end as its last answers
# said. Any 5xx is a fault: a deadlock between a leave and the sign-ups is run again, not answered.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
secs=${SECS:-900}
churn=${CHURN:-16}
readers=${READERS:-32}
bench_db=${BENCH_REDIS_DB:-14}
schema=foodbank_bench_churn
fb=4343
port=${BENCH_PORT:-18380}

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"
bench_server_bin
bench_fresh_schema "$schema"
# The churning volunteers share the bench account's password; bench_tenant makes every account a
# member of the food bank's group.
hash=$(sql "$schema" -N -e "SELECT passwordHash FROM volunteer WHERE username = 'bench'")
for i in $(seq 1 "$churn"); do
  echo "INSERT INTO volunteer (FirstName, LastName, username, passwordHash, email, isActive) VALUES ('V$i', 'Churn', 'churn$i', '$hash', 'churn$i@example.org', 1);"
done | sql "$schema"
bench_tenant "$schema" "$fb"
start=$(( ($(date +%s) / 86400 + 6) * 86400 ))
sql "$schema" -e "INSERT INTO shifts (id, foodbankID, role, startUnix, endUnix, maxVolunteers, minVolunteers) VALUES (1, $fb, 'Morning', $start, $((start + 7200)), 100, 1), (2, $fb, 'Evening', $((start + 10800)), $((start + 18000)), 100, 1)"
bench_items "$schema" "$fb" 300
workdir=$(mktemp -d)
bench_server_log
rcli -n "$bench_db" FLUSHDB >/dev/null
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; rm -rf "$workdir"; sql -e "DROP DATABASE IF EXISTS $schema"' EXIT
bench_start_server "$workdir" "$port" "$schema"
bench_allow_all "$schema" "$fb"
echo "server $server_bin on :$port; $churn volunteers on shifts 1 and 2, $readers readers, ${secs} s; log $server_log"

python3 - "$port" "$fb" "$password" "$churn" "$readers" "$secs" "$start" >"$workdir/outcome" <<'PY'
import base64, http.client, json, sys, threading, time
port, fb, password, churn, readers, secs, start = sys.argv[1:8]
port, fb, churn, readers, secs, start = int(port), int(fb), int(churn), int(readers), float(secs), int(start)

def login(user):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    auth = base64.b64encode(f"{user}:{password}".encode()).decode()
    c.request("GET", "/api/login", headers={"Authorization": "Basic " + auth})
    r = c.getresponse()
    body = r.read()
    if r.status != 200:
        sys.exit(f"login {user}: {r.status} {body[:200]!r}")
    return json.loads(body)["token"]

lock = threading.Lock()
tally = {}      # (kind, status) -> answers
slowest = {}    # kind -> seconds
fivexx = []
end = time.monotonic() + secs

def note(kind, status, took, body):
    with lock:
        tally[(kind, status)] = tally.get((kind, status), 0) + 1
        slowest[kind] = max(slowest.get(kind, 0), took)
        if status >= 500 and len(fivexx) < 20:
            fivexx.append(f"{kind} {status} after {took:.2f} s: {body[:200]!r}")

def call(conn, kind, method, path, token):
    t = time.monotonic()
    try:
        conn[0].request(method, path, headers={"auth": token} if token else {})
        r = conn[0].getresponse()
        body = r.read()
        status = r.status
    except Exception as e:  # a dropped connection is a fault too
        conn[0] = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        status, body = 599, repr(e).encode()
    note(kind, status, time.monotonic() - t, body)
    return status

last = {}  # (volunteer, shift) -> on it, by its last answers

def churner(i, token):
    conn = [http.client.HTTPConnection("127.0.0.1", port, timeout=30)]
    on = {1: False, 2: False}
    turn = i
    while time.monotonic() < end:
        s = 1 + turn % 2
        turn += 1
        if not on[s]:
            st = call(conn, "sign-up", "GET", f"/api/shifts/{fb}/signup?shiftID={s}", token)
            if st in (202, 208):
                on[s] = True
        else:
            st = call(conn, "leave", "DELETE", f"/api/{fb}/shifts/{s}", token)
            if st in (200, 202):
                on[s] = False
    with lock:
        for s in (1, 2):
            last[(i, s)] = on[s]

def reader(i, token):
    conn = [http.client.HTTPConnection("127.0.0.1", port, timeout=30)]
    routes = [
        ("calendar", f"/api/{fb}/view_shifts?startTime={start - 86400}&endTime={start + 7 * 86400}"),
        ("month view", f"/api/{fb}/shifts/admin"),
        ("signed up", f"/api/shifts/{fb}/1/signedUp"),
        ("signed up", f"/api/shifts/{fb}/2/signedUp"),
        ("items", f"/api/{fb}/items"),
        ("health", "/healthCheck"),
    ]
    turn = i
    while time.monotonic() < end:
        kind, path = routes[turn % len(routes)]
        turn += 1
        call(conn, kind, "GET", path, token)

staff = login("bench")
tokens = [login(f"churn{i + 1}") for i in range(churn)]
threads = [threading.Thread(target=churner, args=(i, tokens[i])) for i in range(churn)]
threads += [threading.Thread(target=reader, args=(i, staff)) for i in range(readers)]
began = time.monotonic()
for t in threads:
    t.start()
for t in threads:
    t.join()
took = time.monotonic() - began
total = sum(tally.values())
print(f"{total} answers in {took:.0f} s ({total / took:.0f}/s)")
for kind in sorted({k for k, _ in tally}):
    parts = ", ".join(f"{st} x{n}" for (k, st), n in sorted(tally.items()) if k == kind)
    print(f"  {kind}: {parts}; slowest {slowest[kind]:.2f} s")
print("5xx: " + ("none" if not fivexx else "\n  " + "\n  ".join(fivexx)))
print("LAST " + json.dumps({f"{i + 1}:{s}": v for (i, s), v in last.items()}))
PY
grep -v '^LAST ' "$workdir/outcome"
# Each volunteer's rows as its last answers said.
python3 - "$(grep '^LAST ' "$workdir/outcome" | cut -c6-)" \
  "$(sql "$schema" -N -e "SELECT CONCAT(SUBSTRING(v.username, 6), ':', vs.idshift) FROM volunteer_shifts vs JOIN volunteer v ON v.id = vs.idvolunteer WHERE v.username LIKE 'churn%'" | tr '\n' ' ')" <<'PY'
import json, sys
said = json.loads(sys.argv[1])
rows = set(sys.argv[2].split())
wrong = [k for k, on in said.items() if on != (k in rows)]
print(f"rows as the last answers said: {len(said) - len(wrong)} of {len(said)}" + (f"; differing: {wrong}" if wrong else ""))
PY
