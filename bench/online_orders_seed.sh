# Shared by bench/pack_list.sh and bench/internal_cart_items.sh (sourced): the households, members and
# items of online carts, and the site's secret for the server tenant_route.sh starts.
#   online_seed <households> <items>   prints the rows: households 1..n ordering online (pickup only,
#                                      this month's points given, duplicate keys filled), a member
#                                      each, items 1..m orderable online
#   online_clear_carts                 removes the bench food bank's carts a former run left in Redis
# SITE_SECRET (the site's secret, given to the server as CLIENT_ORDER_INTERNAL_API_SECRET) and
# SITE_URL (the internal listener tenant_route.sh opens at its port + 19) are exported for the
# server, the preparation and wrk.
export SITE_SECRET=${SITE_SECRET:-bench-site-secret}
export CLIENT_ORDER_INTERNAL_API_SECRET=$SITE_SECRET
export SITE_URL="http://127.0.0.1:$((${BENCH_PORT:-18180} + 19))"
export BENCH_FB=4242  # bench/tenant_route.sh's food bank

online_seed() {
  echo "INSERT INTO family (id, fbID, LastName, MonthlyPoints, PointsAvailable, refreshDay, lastPointRefresh, lastResetPeriod,"
  echo "  lastNameNormalized, lastNameSoundex, addressNormalized, onlineOrdersEnabled, fulfillment_mode)"
  echo "  SELECT seq, :fb, 'Bench', 80, 1000000000, 1, UNIX_TIMESTAMP(), DATE_FORMAT(UTC_DATE(), '%Y%m01') + 0, '', '', '', 1,"
  echo "  'pickup_only' FROM seq_1_to_$1;"
  echo "INSERT INTO members (id, FirstName, FamilyID, firstNameNormalized) SELECT seq, 'Ada', seq, '' FROM seq_1_to_$1;"
  echo "INSERT INTO items (id, fbID, name, pointValue, availableOnline) SELECT seq, :fb, CONCAT('Item ', seq), 1, 1 FROM seq_1_to_$2;"
}

online_clear_carts() {
  redis-cli -h "${redisAddr%:*}" -p "${redisAddr##*:}" -n "${BENCH_REDIS_DB:-14}" --scan --pattern "foodbank:{carts:$BENCH_FB}:*" |
    xargs -r -n 500 redis-cli -h "${redisAddr%:*}" -p "${redisAddr##*:}" -n "${BENCH_REDIS_DB:-14}" DEL >/dev/null
}
