#!/usr/bin/env bash
# The staff pack list (GET /api/:fb/packing) through bench/tenant_route.sh (its schema, server,
# session, counts, cost figures and bounds), with the replay bound (REPLAY=on): one request's
# statements and Redis commands replayed by a minimal client at the same concurrency.
# ORDERS (60) online orders, each of a household of its own with five lines, made and submitted by
# the client ordering site's routes (bench/online_orders_prepare.py); the first half linked to a
# pickup appointment today or in the next three days, so that with a packing lead of one day the
# answer holds orders due now and later, each decorated with its appointment.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
orders=${ORDERS:-60}
if [[ -z ${OSTREVAN_DB_URL:-} || -z ${redisAddr:-} ]]; then
  scripts/services start >/dev/null
  # shellcheck disable=SC1091
  source .state/services.env
fi
# shellcheck source=bench/online_orders_seed.sh
source "$root/bench/online_orders_seed.sh"
seed=$(mktemp)
trap 'rm -f "$seed"' EXIT
{
  online_seed "$orders" 5
  echo "INSERT INTO featureFlags (foodbankID, name, value) VALUES (:fb, 'appointmentsEnabled', 1);"
  echo "INSERT INTO appointment_types (id, foodbankID, name, code_prefix, kind, uses_cart, visible_to_clients, duration_minutes,"
  echo "  max_overlap, scheduling_mode, min_notice_minutes, max_advance_days, max_open_per_family, is_active, created_at, updated_at)"
  echo "  VALUES (1, :fb, 'Pickup', 'P', 'order_pickup', 1, 1, 30, 1, 'fluid', 0, 30, 5, 1, UTC_TIMESTAMP(), UTC_TIMESTAMP());"
  echo "INSERT INTO foodbank_appointment_settings (foodbankID, pickup_appointment_mode, delivery_appointment_mode,"
  echo "  ordering_gate_enabled, packing_lead_days, created_at, updated_at)"
  echo "  VALUES (:fb, 'optional', 'never', 0, 1, UTC_TIMESTAMP(), UTC_TIMESTAMP());"
  echo "INSERT INTO appointments (id, foodbankID, appointment_type_id, memberID, familyID, scheduled_at, end_at, local_date,"
  echo "  status, booking_source, day_code, created_at, updated_at)"
  echo "  SELECT seq, :fb, 1, seq, seq, UTC_DATE() + INTERVAL seq % 4 DAY + INTERVAL 12 HOUR,"
  echo "  UTC_DATE() + INTERVAL seq % 4 DAY + INTERVAL 750 MINUTE, UTC_DATE() + INTERVAL seq % 4 DAY, 'scheduled', 'client',"
  echo "  CONCAT('B', seq), UTC_TIMESTAMP(), UTC_TIMESTAMP() FROM seq_1_to_$((orders / 2));"
} >"$seed"
online_clear_carts
ONLINE_CARTS=$orders LINES=5 ONLINE_SUBMIT=yes ONLINE_WITH_APPOINTMENT=$((orders / 2)) SEED_SQL=$seed \
  PREPARE=bench/online_orders_prepare.py REPLAY=${REPLAY:-on} ROUTE=/api/:fb/packing "$root/bench/tenant_route.sh"
