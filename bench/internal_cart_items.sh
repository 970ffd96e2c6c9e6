#!/usr/bin/env bash
# The client ordering site's line writes (PUT /internal/order/carts/:cartGUID/items on the internal
# listener, behind the site's secret) through bench/tenant_route.sh (its schema, server, counts, cost
# figures and bounds; INTERNAL_SECRET sends to the internal listener with the secret as bearer), with
# the replay bound (REPLAY=on) of one such write: the probe, a PUT of LINES lines into a copy of the
# first cart (ROUTE_METHOD, ROUTE_BODY).
# Each connection (one wrk thread each) replaces the LINES (20) lines of an open online cart of its
# own (bench/internal_cart_items.lua), made by the site's routes first (bench/online_orders_prepare.py),
# so no two connections wait for one cart's lock.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
conns=${CONNS:-64}
export LINES=${LINES:-20}
if [[ -z ${OSTREVAN_DB_URL:-} || -z ${redisAddr:-} ]]; then
  scripts/services start >/dev/null
  # shellcheck disable=SC1091
  source .state/services.env
fi
# shellcheck source=bench/online_orders_seed.sh
source "$root/bench/online_orders_seed.sh"
seed=$(mktemp)
body=$(mktemp)
ONLINE_CARTS_FILE=$(mktemp)
export ONLINE_CARTS_FILE
trap 'rm -f "$seed" "$body" "$ONLINE_CARTS_FILE"' EXIT
online_seed "$conns" "$LINES" >"$seed"
python3 -c 'import json, sys; n = int(sys.argv[2])
print(json.dumps({"fbID": int(sys.argv[1]), "memberID": 1, "items": [{"itemID": i, "qty": 2} for i in range(1, n + 1)]}))' \
  "$BENCH_FB" "$LINES" >"$body"
probe=$(python3 -c 'import uuid; print(uuid.uuid4())')
online_clear_carts
CONNS=$conns THREADS=$conns ONLINE_CARTS=$conns ONLINE_PROBE_GUID=$probe SEED_SQL=$seed PREPARE=bench/online_orders_prepare.py \
  INTERNAL_SECRET=$SITE_SECRET REPLAY=${REPLAY:-on} ROUTE=/internal/order/carts/$probe/items ROUTE_METHOD=PUT ROUTE_BODY=$body \
  WRK_SCRIPT=bench/internal_cart_items.lua "$root/bench/tenant_route.sh"
