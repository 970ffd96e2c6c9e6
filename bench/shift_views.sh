#!/usr/bin/env bash
# The shift calendar and the staff month view by tenant_route.sh's method: a week of the calendar
# with about 20 staffed shifts (GET /api/:fb/view_shifts), and the staff month view over three
# months of a food bank with that many shifts a week (GET /api/:fb/shifts/admin). Each shift has
# three volunteers in a volunteer group and one anonymous volunteer; the weekly shifts form series.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seed=$(mktemp)
trap 'rm -f "$seed"' EXIT
now=$(date +%s)
week=$(( now - now % 86400 ))
python3 - "$week" >"$seed" <<'PY'
import sys
week = int(sys.argv[1])
out = []
out.append("INSERT INTO volunteerGroup (id, fbID, Name, Description, ShiftAlerts) VALUES (900, :fb, 'Drivers', '', 1);")
for v in range(1, 31):
    out.append(f"INSERT INTO volunteer (FirstName, LastName, username, passwordHash, email, isActive) VALUES "
               f"('V{v}', 'Bench', 'benchvol{v}', 'x', 'v{v}@example.org', 1);")
out.append("INSERT INTO volunteer_foodbanks (volunteerID, foodbankID, aproved, pending) SELECT id, :fb, 1, 0 FROM volunteer WHERE username LIKE 'benchvol%';")
out.append("INSERT INTO volunteer_volunteerGroup (idGroup, idVolunteer) SELECT 900, id FROM volunteer WHERE username LIKE 'benchvol%';")
out.append("INSERT INTO anonymous_volunteers (foodbank_id, first_name, last_name) VALUES (:fb, 'Anna', 'Bench');")
for series in range(20):
    out.append(f"INSERT INTO shift_repeat_table (id, template_shift_id, repeatType) VALUES ({series + 1}, 0, 1);")
# Twenty shifts a week, from a month back to two months ahead.
for w in range(-5, 9):
    for i in range(20):
        start = week + w * 7 * 86400 + (i % 7) * 86400 + 8 * 3600 + (i // 7) * 3 * 3600
        out.append(f"INSERT INTO shifts (foodbankID, role, startUnix, endUnix, maxVolunteers, minVolunteers, repeat_id) "
                   f"VALUES (:fb, 'Role {i}', {start}, {start + 3 * 3600}, 6, 2, {i + 1});")
        out.append("SET @s = LAST_INSERT_ID();")
        for k in range(3):
            out.append(f"INSERT INTO volunteer_shifts (idshift, idvolunteer) SELECT @s, id FROM volunteer WHERE username = 'benchvol{(i + k * 7) % 30 + 1}';")
        out.append("INSERT INTO volunteer_shifts (idshift, idAnonymousVolunteer) SELECT @s, id FROM anonymous_volunteers LIMIT 1;")
print("\n".join(out))
PY
# VIEWS picks the runs ("calendar", "admin" or both, the default).
views=${VIEWS:-calendar admin}
if [[ " $views " == *" calendar "* ]]; then
  SEED_SQL=$seed ROUTE="/api/:fb/view_shifts?startTime=$((week - 1))&endTime=$((week + 7 * 86400))" "$root/bench/tenant_route.sh"
  export SKIP_BUILD=1
fi
if [[ " $views " == *" admin "* ]]; then
  SEED_SQL=$seed ROUTE="/api/:fb/shifts/admin" "$root/bench/tenant_route.sh"
fi
