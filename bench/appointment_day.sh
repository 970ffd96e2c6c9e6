#!/usr/bin/env bash
# The desk's board of a busy day by tenant_route.sh's method: GET /api/:fb/appointments/day for
# today, 60 cards: 36 members of 36 households (24 of them with a linked cart in Redis, half online
# orders ready for pickup and half in-person carts), 24 guests (16 with a details row, 8 of those
# with a verified e-mail that a member's matches), of two types (generic and order pickup).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seed=$(mktemp)
carts=$(mktemp)
trap 'rm -f "$seed" "$carts"' EXIT
day=$(date -u +%F)
python3 - "$day" "$seed" "$carts" <<'PY'
import json, sys
day, seed_path, carts_path = sys.argv[1:4]
out = ["INSERT INTO featureFlags (foodbankID, name, value) VALUES (:fb, 'appointmentsEnabled', 1);"]
for tid, prefix, kind in ((1, 'A', 'generic'), (2, 'B', 'order_pickup')):
    out.append("INSERT INTO appointment_types (id, foodbankID, name, code_prefix, kind, duration_minutes, max_overlap, "
               f"scheduling_mode, max_advance_days, max_open_per_family, created_at, updated_at) VALUES ({tid}, :fb, "
               f"'Visit {prefix}', '{prefix}', '{kind}', 15, 4, 'fluid', 30, 5, UTC_TIMESTAMP(), UTC_TIMESTAMP());")
cmds = []
for i in range(60):
    tid = 2 if i % 2 else 1
    minute = 8 * 60 + i * 10
    start = f"{day} {minute // 60:02d}:{minute % 60:02d}:00"
    member = family = "NULL"
    cart = "NULL"
    if i < 36:
        family, member = str(1000 + i), str(5000 + i)
        out.append(f"INSERT INTO family (id, fbID, LastName) VALUES ({family}, :fb, 'Home {i}');")
        out.append(f"INSERT INTO members (id, FirstName, FamilyID, email) VALUES ({member}, 'Ann {i}', {family}, "
                   f"'member{i}@example.org');")
        if i < 24:
            guid = f"00000000-0000-4000-8000-{i:012d}"
            cart = f"'{guid}'"
            online = tid == 2
            c = {"cartGUID": guid, "memberID": int(member),
                 "member": {"id": int(member), "firstname": f"Ann {i}", "familyID": int(family)},
                 "items": [], "bags": 0, "created": f"{day}T07:00:00Z", "onlineOrder": online,
                 "status": 5 if online else 0, "lastUpdated": f"{day}T07:00:00Z", "appointmentID": 9000 + i}
            cmds.append(["SET", f"foodbank:{{carts::fb}}:{guid}", json.dumps(c), "EX", "86400"])
            cmds.append(["SADD", "foodbank:{carts::fb}:list", guid])
    out.append("INSERT INTO appointments (id, foodbankID, appointment_type_id, memberID, familyID, scheduled_at, end_at, "
               "local_date, status, booking_source, day_code, cart_uuid, created_at, updated_at) VALUES "
               f"({9000 + i}, :fb, {tid}, {member}, {family}, '{start}', DATE_ADD('{start}', INTERVAL 15 MINUTE), '{day}', "
               f"'{'checked_in' if i % 3 == 0 else 'scheduled'}', 'staff', 'A{i + 1}', {cart}, UTC_TIMESTAMP(), "
               "UTC_TIMESTAMP());")
    if 36 <= i < 52:
        email = f"'member{i - 36}@example.org'" if i < 44 else "NULL"
        out.append("INSERT INTO appointment_guest_details (appointment_id, neighbour_first_name, neighbour_last_name, "
                   f"verified_email, pending_bind_status) VALUES ({9000 + i}, 'Guest', '{i}', {email}, 'pending');")
open(seed_path, "w").write("\n".join(out) + "\n")
# redis-cli reads one command a line; the JSON is quoted for it.
with open(carts_path, "w") as f:
    for c in cmds:
        f.write(" ".join("'" + a.replace("'", "\\'") + "'" for a in c) + "\n")
PY
SEED_SQL=$seed SEED_REDIS=$carts ROUTE="/api/:fb/appointments/day?date=$day" "$root/bench/tenant_route.sh"
