#!/usr/bin/env bash
# The cart scan's barcode lookups (getItemByBarcode_DB hitting; missing, then getBundleByBarcode_DB
# hitting) over 5,000 items and 200 bundles, from 1 and 16 threads, beside a SELECT 1 loop on the
# same read pool. Needs the local services (source .state/services.env first).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build-bench}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFB_BUILD_BENCH=ON -DFB_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-3}" --target barcode_lookup_bench
schema="bench_barcodes_$$"
port=$(sed -E 's/.*:([0-9]+).*/\1/' <<<"$OSTREVAN_DB_URL")
mysql_args=(-h 127.0.0.1 -P "$port" -u "$OSTREVAN_DB_USER" "-p$OSTREVAN_DB_PASS")
mariadb "${mysql_args[@]}" -e "CREATE DATABASE $schema"
trap 'mariadb "${mysql_args[@]}" -e "DROP DATABASE IF EXISTS $schema"' EXIT
for f in "$ROOT"/db/schema/*.sql; do mariadb "${mysql_args[@]}" "$schema" < "$f"; done
# The lookups read through the read pool; unless one is named, it is the main pool's server. Either
# way it reads the bench's schema (without it the pool fails to open and every read falls back).
export OSTREVAN_READ_DB_USER="${OSTREVAN_READ_DB_USER:-$OSTREVAN_DB_USER}"
export OSTREVAN_READ_DB_PASS="${OSTREVAN_READ_DB_PASS:-$OSTREVAN_DB_PASS}"
export OSTREVAN_READ_DB_URL="${OSTREVAN_READ_DB_URL:-$OSTREVAN_DB_URL}"
OSTREVAN_DB_SCHEMA="$schema" OSTREVAN_READ_DB_SCHEMA="$schema" "$BUILD/bench/barcode_lookup_bench" --benchmark_min_time=2 "$@"
