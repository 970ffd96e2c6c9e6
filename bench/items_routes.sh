#!/usr/bin/env bash
# GET items and GET items/barcodes through bench/tenant_route.sh, over a catalogue of ITEMS items
# (default 60, above the 50 at which the list loads barcodes in one query; 50 measures the
# item-by-item path), each with two barcodes, one item group and one lot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
items=${ITEMS:-60}
seed=$(mktemp)
trap 'rm -f "$seed"' EXIT
{
  echo "INSERT INTO itemGroups (id, fbID, Name) VALUES (1, :fb, 'Bench group');"
  for i in $(seq 1 "$items"); do
    echo "INSERT INTO items (id, fbID, name, currentInventory, autoTrackInventory) VALUES ($i, :fb, 'Item $i', 10, 1);"
    echo "INSERT INTO item_barcodes (item_id, barcode) VALUES ($i, 'A$i'), ($i, 'B$i');"
    echo "INSERT INTO item_itemGroups_JoinTable (itemID, itemGroupID) VALUES ($i, 1);"
    echo "INSERT INTO inventory (location, qty, itemID, FoodBankID) VALUES ('Shelf', 5, $i, :fb);"
  done
} >"$seed"
for route in /api/:fb/items /api/:fb/items/barcodes; do
  SEED_SQL=$seed ROUTE=$route "$root/bench/tenant_route.sh"
  export SKIP_BUILD=1
done
