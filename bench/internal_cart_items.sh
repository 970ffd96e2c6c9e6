#!/usr/bin/env bash
# The client ordering site's line writes (PUT /internal/order/carts/:cartGUID/items on the internal
# listener, behind the site's secret) beside the bound their own statement and command mix sets,
# through bench/tenant_route.sh (its schema, server, counts and cost figures; WRK_LISTENER=internal):
#   1 / (statements per request / SELECT 1 rate + commands per request / PING rate).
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
ONLINE_CARTS_FILE=$(mktemp)
export ONLINE_CARTS_FILE
trap 'rm -f "$seed" "$ONLINE_CARTS_FILE"' EXIT
online_seed "$conns" "$LINES" >"$seed"
online_clear_carts
CONNS=$conns THREADS=$conns ONLINE_CARTS=$conns SEED_SQL=$seed PREPARE=bench/online_orders_prepare.py \
  WRK_SCRIPT=bench/internal_cart_items.lua WRK_LISTENER=internal "$root/bench/tenant_route.sh"
