#!/usr/bin/env bash
# Checkouts through the route (GET /api/:fb/cart/checkout/:cartID), each of another prepared cart
# of another household, beside the bound their own statement and command mix sets, through
# bench/tenant_route.sh (its schema, server, session and counts) with the write statements priced by
# its write loop (WRITE_LOOP=on):
#   1 / (other statements / SELECT 1 rate + writes / single-row INSERT rate + commands / PING rate).
# A cart holds five lines, three of them tracked items (stock moved and logged by the checkout).
# Two runs: first each cart's tracked items are its own, then every cart holds the same three, so
# the checkouts queue on those items' rows; the difference is what shared tracked items cost.
# The carts are prepared by bench/cart_checkout_prepare.py: one shopped through the routes, the others
# copies of its stored value. CARTS (20000) carts a run: more than a run checks out.
# ORDER_TAGS (on; off leaves them out) adds three automatic order tags that every checkout evaluates
# before it answers: one on a household field (one household read), one "always" and one on the
# order's lines (one line read), their instances inserted together.
# The bound the goal names is the pool-size replay bound (tenant_route.sh's REPLAY=pool, the default
# here): the statements of the same load replayed over the server's own connections, so the main
# pool's over its ten. The bound priced at the full concurrency (SELECT 1, the INSERT loop and PING
# at 64 connections each) is still printed beside it as "bound for that mix".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
carts=${CARTS:-20000}
fb=4242  # bench/tenant_route.sh's food bank
bench_db=${BENCH_REDIS_DB:-14}
if [[ -z ${OSTREVAN_DB_URL:-} || -z ${redisAddr:-} ]]; then
  scripts/services start >/dev/null
  # shellcheck disable=SC1091
  source .state/services.env
fi
export THREADS=${THREADS:-4} CART_COUNT=$carts
seed=$(mktemp)
CART_GUIDS_FILE=$(mktemp)
CART_CURSOR_FILE=$(mktemp)
export CART_GUIDS_FILE CART_CURSOR_FILE
trap 'rm -f "$seed" "$CART_GUIDS_FILE" "$CART_CURSOR_FILE"' EXIT

for shared in no yes; do
  # Households 1 (the shopped cart's), 2 (the probe's) and one per cart, with balances that never
  # run out and this month's points already given; items 1-3 tracked, 4-5 not, each with a code;
  # each cart's own copies of 1-3 when they are not shared.
  {
    # The duplicate-matching keys are filled and hold nothing to match on: the start-up backfill has
    # nothing to do, and the recomputation each checkout starts costs its statements without candidates.
    echo "INSERT INTO family (id, fbID, LastName, MonthlyPoints, PointsAvailable, refreshDay, lastPointRefresh, lastResetPeriod,"
    echo "  lastNameNormalized, lastNameSoundex, addressNormalized)"
    echo "  SELECT seq, :fb, 'Bench', 80, 1000000000, 1, UNIX_TIMESTAMP(), DATE_FORMAT(UTC_DATE(), '%Y%m01') + 0, '', '', '' FROM seq_1_to_$((carts + 2));"
    echo "INSERT INTO members (id, FirstName, FamilyID, firstNameNormalized) SELECT seq, 'Ada', seq, '' FROM seq_1_to_$((carts + 2));"
    echo "INSERT INTO items (id, fbID, name, pointValue, currentInventory, autoTrackInventory)"
    echo "  SELECT seq, :fb, CONCAT('Item ', seq), 1, 1000000000, seq <= 3 FROM seq_1_to_5;"
    echo "INSERT INTO item_barcodes (item_id, barcode) SELECT seq, CONCAT('CK-', seq) FROM seq_1_to_5;"
    [[ $shared == yes ]] || echo "INSERT INTO items (id, fbID, name, pointValue, currentInventory, autoTrackInventory)
  SELECT seq, :fb, CONCAT('Item ', seq), 1, 1000000000, 1 FROM seq_1001_to_$((1000 + 3 * (carts + 1) + 3));"
    if [[ ${ORDER_TAGS:-on} == on ]]; then echo "INSERT INTO tags (foodbankID, entityType, name, color, autoApply, ruleField, ruleOperator, ruleValue) VALUES
  (:fb, 'order', 'Household', '#112233', 1, 'family.familySize', '>=', '0'),
  (:fb, 'order', 'Every', '#112233', 1, NULL, 'always', NULL),
  (:fb, 'order', 'Lines', '#112233', 1, 'order.itemCount', '>=', '1');"; fi
  } >"$seed"
  # A run's leftover carts would keep the next server's start-up cleaner busy during the measurement.
  redis-cli -h "${redisAddr%:*}" -p "${redisAddr##*:}" -n "$bench_db" --scan --pattern "foodbank:{carts:$fb}:*" |
    xargs -r -n 500 redis-cli -h "${redisAddr%:*}" -p "${redisAddr##*:}" -n "$bench_db" DEL >/dev/null
  echo 0 >"$CART_CURSOR_FILE"
  probe=$(python3 -c 'import uuid; print(uuid.uuid4())')
  echo "== tracked items shared by every cart: $shared"
  CART_SHARED=$shared CART_PROBE_GUID=$probe SEED_SQL=$seed PREPARE=bench/cart_checkout_prepare.py \
    WRK_SCRIPT=bench/cart_checkout.lua ROUTE=/api/:fb/cart/checkout/$probe ROUTE_STATUS=202 WRITE_LOOP=on REPLAY=${REPLAY:-pool} \
    bench/tenant_route.sh
done
