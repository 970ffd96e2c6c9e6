#!/usr/bin/env bash
# The staff slot list of a busy day by tenant_route.sh's method: GET
# /api/:fb/appointments/types/:typeID/slots for tomorrow, a fluid 15-minute type open 08:00 to 20:00
# with room for four at a time and 120 open bookings that day (of it and of a second type), so that
# every start is checked against the day's booked ranges.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seed=$(mktemp)
trap 'rm -f "$seed"' EXIT
day=$(date -u -d tomorrow +%F)
python3 - "$day" >"$seed" <<'PY'
import sys
day = sys.argv[1]
out = ["INSERT INTO featureFlags (foodbankID, name, value) VALUES (:fb, 'appointmentsEnabled', 1);"]
for tid, prefix in ((1, 'A'), (2, 'B')):
    out.append("INSERT INTO appointment_types (id, foodbankID, name, code_prefix, kind, duration_minutes, max_overlap, "
               f"scheduling_mode, max_advance_days, max_open_per_family, created_at, updated_at) VALUES ({tid}, :fb, "
               f"'Visit {prefix}', '{prefix}', 'generic', 15, 4, 'fluid', 30, 5, UTC_TIMESTAMP(), UTC_TIMESTAMP());")
for d in range(7):
    out.append("INSERT INTO appointment_hours (foodbankID, appointment_type_id, day_of_week, start_time, end_time) "
               f"VALUES (:fb, NULL, {d}, '08:00:00', '20:00:00');")
for i in range(120):
    tid = 1 if i % 3 else 2
    minute = 8 * 60 + (i * 6) % (12 * 60 - 15)
    start = f"{day} {minute // 60:02d}:{minute % 60:02d}:00"
    out.append("INSERT INTO appointments (foodbankID, appointment_type_id, scheduled_at, end_at, local_date, status, "
               f"booking_source, day_code, created_at, updated_at) VALUES (:fb, {tid}, '{start}', "
               f"DATE_ADD('{start}', INTERVAL 15 MINUTE), '{day}', 'scheduled', 'staff', 'A{i + 1}', UTC_TIMESTAMP(), "
               "UTC_TIMESTAMP());")
print("\n".join(out))
PY
SEED_SQL=$seed ROUTE="/api/:fb/appointments/types/1/slots?date=$day" "$root/bench/tenant_route.sh"
