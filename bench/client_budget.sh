#!/usr/bin/env bash
# What one client can make the server hold, and whether the minimum rate judges what it takes:
#   1. readers: HTTP/1.1 readers of the item list (GET /api/:fb/items over ITEMS items, about 7.6 MB)
#      at 150 B/s to 16 KiB/s through receive buffers of 2 KiB to the kernel's own, one answer or
#      eight pipelined, for READER_SECS (150) each, side by side: kept or closed, and when;
#   2. h2: one address's h2c connections trickling, each case "SHAPE:CONNECTIONS:PERIOD" of H2_CASES
#      (default headers:100:20 onewindow:100:20 headers:1:5 onewindow:1:5): header blocks of a
#      megabyte each that never send their bodies but a byte per stream every PERIOD seconds, or a
#      one-byte window over 13 large answers per connection that grows by a byte per stream every
#      PERIOD seconds, for TRICKLE_SECS (150): when the streams ended, the server's memory before,
#      at its peak and 30 s after the clients closed;
#   3. h1many: H1_CONNS (500) HTTP/1.1 connections of one address asking for the item list ten
#      times at once and reading 32 bytes every 5 s, for TRICKLE_SECS, with the same figures.
# A fresh server for each phase and case (default settings; SERVER_BIN measures another build).
# PHASES picks some of them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
items=${ITEMS:-16500}
reader_secs=${READER_SECS:-150}
trickle_secs=${TRICKLE_SECS:-150}
h1_conns=${H1_CONNS:-500}
h2_cases=${H2_CASES:-headers:100:20 onewindow:100:20 headers:1:5 onewindow:1:5}
phases=${PHASES:-readers h2 h1many}
bench_db=${BENCH_REDIS_DB:-14}
port=${BENCH_PORT:-18280}
schema=foodbank_bench_budget_$port
fb=4242

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"
bench_server_bin
bench_server_log
workdir=$(mktemp -d)
server=
trap 'bench_stop_server; rm -rf "$workdir"; sql -e "DROP DATABASE IF EXISTS $schema"' EXIT

bench_fresh_schema "$schema"
bench_tenant "$schema" "$fb"
bench_items "$schema" "$fb" "$items"
big=/api/$fb/items
token=
fresh_server() {
  bench_stop_server
  rcli -n "$bench_db" DEL foodbank:ratelimiter:globalLimit foodbank:ratelimiter:secondsPerLeak \
    foodbank:ratelimiter:127.0.0.1 foodbank:loginAttmptsIPAddresses:127.0.0.1 >/dev/null
  bench_start_server "$workdir" "$port" "$schema"
  bench_allow_all "$schema" "$fb"
  [[ -n $token ]] || token=$(bench_login "$port")
}
fresh_server
size=$(curl -s -H "auth: $token" "http://127.0.0.1:$port$big" | wc -c)
echo "server $server_bin; GET $big answers $size bytes"

for phase in $phases; do
  case $phase in
    readers)
      echo
      echo "| pace | receive buffer | answers at once | outcome ($reader_secs s) | read |"
      echo "|---|---|---|---|---|"
      fresh_server
      python3 bench/trickle_clients.py readers "$port" "$big" "$big" "$token" "$reader_secs"
      ;;
    h2)
      echo
      echo "| shape | connections | period | streams ended | memory before | peak | 30 s after the close |"
      echo "|---|---|---|---|---|---|---|"
      for c in $h2_cases; do
        IFS=: read -r shape conns every <<<"$c"
        fresh_server
        python3 bench/trickle_clients.py h2 "$shape" "$conns" "$every" "$port" "$big" "$token" "$trickle_secs" "$server"
      done
      ;;
    h1many)
      echo
      echo "| clients | connections | outcome | memory before | peak | 30 s after the close |"
      echo "|---|---|---|---|---|---|"
      fresh_server
      python3 bench/trickle_clients.py h1many "$h1_conns" "$port" "$big" "$token" "$trickle_secs" "$server"
      ;;
    *) echo "unknown phase $phase" >&2 ;;
  esac
done
