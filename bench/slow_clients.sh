#!/usr/bin/env bash
# HTTP/1.1 clients that hold the server's memory and connections, and whether it lets them go:
#   1. SLOW (500) connections ask for a signed-in answer of about 1.2 MiB (GET /api/:fb/items over
#      ITEMS items), read its first 16 KiB and then nothing: the minimum rate closes them (the write bound, if off);
#   2. IDLE (5,000) keep-alive connections ask for /healthCheck, read the answer and send nothing
#      more: the idle bound closes them;
#   3. TRICKLE (500) connections each ask for the large answer ten times at once and read 32 bytes
#      every 5 s, and BODIES (1,000) send a POST that declares a body and 3 bytes of it every 10 s:
#      the minimum rate closes them (FB_HTTP_MIN_BYTES_PER_SECOND, FB_HTTP_RATE_WINDOW_MS);
#   4. a mixed load of MIXED_SECS (300) seconds: wrk on /healthCheck (24 connections), on a small
#      signed-in route (24) and on the large answer (4) at once, after 10 s of the same to warm up.
# For each: when the server closed the connections (counted with ss on its port) and its memory
# (anonymous, resident or swapped out: what the allocator holds) before, at the peak, and after
# (10 s after the close; 10 and 30 s after the load). SLOW=0, IDLE=0, TRICKLE=0 or BODIES=0 leaves a phase out,
# MIXED_SECS=0 the load. During the load the memory is printed every SAMPLE_SECS (60); with
# MALLOC_STATS=1 the allocator's per-arena figures (malloc_stats, through gdb) go to the server's
# log before and after it. SERVER_BIN measures another build; the bounds' settings
# (FB_HTTP_WRITE_STALL_MS, FB_HTTP_IDLE_MS, FB_HTTP_MIN_BYTES_PER_SECOND, ...) pass through to the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
slow=${SLOW:-500}
idle=${IDLE:-5000}
trickle=${TRICKLE:-500}
bodies=${BODIES:-1000}
items=${ITEMS:-2700}
mixed_secs=${MIXED_SECS:-300}
sample_secs=${SAMPLE_SECS:-60}
bench_db=${BENCH_REDIS_DB:-14}
port=${BENCH_PORT:-18280}
schema=foodbank_bench_slow_$port
fb=4242

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"
bench_server_bin
bench_server_log

workdir=$(mktemp -d)
server=
trap 'bench_stop_server; rm -rf "$workdir"' EXIT

bench_fresh_schema "$schema"
bench_tenant "$schema" "$fb"
bench_items "$schema" "$fb" "$items"

bench_start_server "$workdir" "$port" "$schema"
bench_allow_all "$schema" "$fb"
token=$(bench_login "$port")
big=/api/$fb/items
size=$(curl -s -H "auth: $token" "http://127.0.0.1:$port$big" | wc -c)
echo "server $server_bin; GET $big answers $size bytes"
rss() { awk '/^(RssAnon|VmSwap):/ {kib += $2} END {printf "%.0f", kib / 1024}' "/proc/$server/status"; }
vmrss() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$server/status"; }
malloc_stats() {
  [[ -n ${MALLOC_STATS:-} ]] || return 0
  echo "--- malloc_stats, $1" >>"$server_log"
  gdb -p "$server" -batch -ex 'call (void) malloc_stats()' >/dev/null 2>&1 || true
}
echo "memory at start: $(rss) MiB"

((slow == 0)) || python3 "$root/bench/slow_clients.py" slow --pid "$server" --port "$port" --path "$big" \
  --header "auth: $token" --conns "$slow" --limit 180 || true
((idle == 0)) || python3 "$root/bench/slow_clients.py" idle --pid "$server" --port "$port" --path /healthCheck \
  --conns "$idle" --limit 240 || true
((trickle == 0)) || python3 "$root/bench/slow_clients.py" trickle --pid "$server" --port "$port" --path "$big" \
  --header "auth: $token" --conns "$trickle" --limit 120 || true
((bodies == 0)) || python3 "$root/bench/slow_clients.py" body --pid "$server" --port "$port" --path /api/login \
  --conns "$bodies" --limit 120 || true
((mixed_secs > 0)) || exit 0

# The mixed load, from a fresh server.
bench_stop_server
bench_start_server "$workdir" "$port" "$schema"
# Warmed up first (the pools open their connections, and their buffers grow to the largest
# answer): that is the size the load should come back to.
mix() {
  wrk -t2 -c24 -d"$1s" "http://127.0.0.1:$port/healthCheck" >"$workdir/wrk1" &
  local a=$!
  wrk -t2 -c24 -d"$1s" -H "auth: $token" "http://127.0.0.1:$port/api/$fb/mealSetting" >"$workdir/wrk2" &
  local b=$!
  wrk -t1 -c4 -d"$1s" -H "auth: $token" "http://127.0.0.1:$port$big" >"$workdir/wrk3" &
  local c=$!
  local t=0
  while kill -0 "$a" 2>/dev/null || kill -0 "$b" 2>/dev/null || kill -0 "$c" 2>/dev/null; do
    r=$(rss)
    ((r > peak)) && peak=$r
    sleep 1
    ((++t % sample_secs)) || echo "  ${t} s: memory $r MiB (VmRSS $(vmrss) MiB)"
  done
  wait "$a" "$b" "$c" || true
}
peak=0
mix 10
sleep 10
before=$(rss)
vm_before=$(vmrss)
peak=$before
malloc_stats "warmed"
mix "$mixed_secs"
sleep 10
after10=$(rss)
vm_after10=$(vmrss)
sleep 20
after30=$(rss)
vm_after30=$(vmrss)
malloc_stats "30 s after the load"
for f in wrk1 wrk2 wrk3; do awk '/Requests\/sec/ {printf "%s ", $2}' "$workdir/$f"; done
echo "req/s (health, small signed-in, large)"
awk -v b="$before" -v p="$peak" -v a="$after10" -v c="$after30" -v s="$mixed_secs" 'BEGIN {
  printf "mixed load %ds: memory before %d MiB, peak %d MiB, 10 s after %d MiB (%+.0f%%), 30 s after %d MiB (%+.0f%%)\n",
    s, b, p, a, 100 * (a - b) / b, c, 100 * (c - b) / b }'
awk -v b="$vm_before" -v a="$vm_after10" -v c="$vm_after30" 'BEGIN {
  printf "VmRSS: before %d MiB, 10 s after %d MiB (%+.0f%%), 30 s after %d MiB (%+.0f%%)\n", b, a, 100 * (a - b) / b, c, 100 * (c - b) / b }'
