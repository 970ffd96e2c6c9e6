#!/usr/bin/env bash
# The partner portal's catalogue read: GET /internal/partner/catalog for an approved agency that
# sees 60 listings over 30 items (each item's base unit and a case of 6), by tenant_route.sh's
# method on the internal service API with its bearer secret. Every item has a base-unit lot and a
# case lot; half the base units have a keep-floor override and the cases a name default; prices
# come from a global rule, a rule for the requester and pair rules for ten of the cases, so each
# answer resolves floors and three scopes of price for every entry. The run also prints the replay
# bound (REPLAY=on): the request's statements and Redis commands replayed at the same concurrency.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
items=${ITEMS:-30}
agency=7001
seed=$(mktemp)
trap 'rm -f "$seed"' EXIT
python3 - "$items" "$agency" >"$seed" <<'PY'
import sys
items, agency = int(sys.argv[1]), int(sys.argv[2])
out = [
    "INSERT INTO featureFlags (foodbankID, name, value) VALUES (:fb, 'communityPartnerPortalRequesterEnabled', 1);",
    "UPDATE foodbank SET near_expired_window_days = 0 WHERE id = :fb;",
    f"INSERT INTO requester_donor_link (id, foodbank_id, requester_type, requester_id, requester_display_name, "
    f"requester_email, status) VALUES (1, :fb, 'agency_org', {agency}, 'Bench Agency', 'agency@example.org', 'APPROVED');",
    "INSERT INTO community_partner_portal_keep_floor_name_default (foodbank_id, pack_name, keep_floor) VALUES (:fb, 'Case', 2);",
    "INSERT INTO community_partner_price_rule (foodbank_id, is_free, price, currency_id) VALUES (:fb, 0, 1.00, 1);",
    f"INSERT INTO community_partner_price_rule (foodbank_id, requester_type, requester_id, is_free, price, currency_id) "
    f"VALUES (:fb, 'agency_org', {agency}, 0, 0.75, 1);",
]
listing = 0
for i in range(1, items + 1):
    pack = 1000 + i
    out.append(f"INSERT INTO items (id, fbID, name, currentInventory) VALUES ({i}, :fb, 'Item {i:02d}', 160);")
    out.append(f"INSERT INTO pack_definitions (id, fbID, item_id, name, base_factor) VALUES ({pack}, :fb, {i}, 'Case', 6);")
    out.append(f"INSERT INTO inventory (itemID, FoodBankID, qty, expire_date, pack_unit_id) VALUES ({i}, :fb, 100, 0, NULL);")
    out.append(f"INSERT INTO inventory (itemID, FoodBankID, qty, expire_date, pack_unit_id) VALUES ({i}, :fb, 10, 0, {pack});")
    if i % 2 == 0:
        out.append(f"INSERT INTO community_partner_portal_keep_floor_override (foodbank_id, item_id, pack_definition_id, "
                   f"keep_floor) VALUES (:fb, {i}, 0, 20);")
    if i <= 10:
        out.append(f"INSERT INTO community_partner_price_rule (foodbank_id, pack_definition_id, requester_type, requester_id, "
                   f"is_free, price, currency_id) VALUES (:fb, {pack}, 'agency_org', {agency}, 0, 4.50, 1);")
    for unit in (0, pack):
        listing += 1
        out.append(f"INSERT INTO community_partner_product_listing (id, foodbank_id, item_id, pack_definition_id, active) "
                   f"VALUES ({listing}, :fb, {i}, {unit}, 1);")
        out.append(f"INSERT INTO community_partner_product_visibility_global (foodbank_id, listing_id) VALUES (:fb, {listing});")
print("\n".join(out))
PY
secret=${INTERNAL_SECRET:-bench-partner-secret-$RANDOM}
INTERNAL_SECRET=$secret REPLAY=${REPLAY:-on} SEED_SQL=$seed \
  ROUTE="/internal/partner/catalog?requester_type=agency_org&requester_id=$agency&link_id=1" "$root/bench/tenant_route.sh"
