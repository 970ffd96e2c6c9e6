#!/usr/bin/env bash
# The HTTP/2 attacks against one server, one after another (bench/h2_attack.py writes the frames):
# SETTINGS and PING floods and a shut flow-control window from one connection, rapid reset from 8
# reconnecting ones, and an HPACK bomb. Beside each, a prober asks for /healthCheck and a signed-in
# GET (ROUTE, default /api/:fb/mealSetting) over HTTP/1.1 every 20 ms. Per attack: what ended it,
# the prober's p99 and worst time for both routes, the server's RSS before, its peak during the
# attack, and 10 s after. ATTACK_SECS (10) bounds each attack; ATTACKS picks some of them. The
# shapes past the bounds' edges: a one-byte window over 250 large answers (GET /api/:fb/items over
# ITEMS items, about 1.2 MiB), 250 streams of shared header entries that never send their bodies,
# a reader that stops for 40 s and then checks every frame it gets, and an address that stops
# attacking and is asked for again once a second (h2_attack.py says what each does).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
secs=${ATTACK_SECS:-10}
attacks=${ATTACKS:-settings ping zerowindow rapidreset hpack onewindow sharedheaders stall budget}
items=${ITEMS:-2700}
route=${ROUTE:-/api/:fb/mealSetting}
bench_db=${BENCH_REDIS_DB:-14}
schema=foodbank_bench_h2
fb=4242
port=${BENCH_PORT:-18280}

# shellcheck source=bench/stores.sh
source "$root/bench/stores.sh"
bench_server_bin
bench_fresh_schema "$schema"
bench_tenant "$schema" "$fb"
bench_items "$schema" "$fb" "$items"
workdir=$(mktemp -d)
bench_server_log
rcli -n "$bench_db" DEL foodbank:ratelimiter:globalLimit foodbank:ratelimiter:secondsPerLeak \
  foodbank:ratelimiter:127.0.0.1 foodbank:loginAttmptsIPAddresses:127.0.0.1 >/dev/null
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; rm -rf "$workdir"; sql -e "DROP DATABASE IF EXISTS $schema"' EXIT
path=${route//:fb/$fb}
big=/api/$fb/items

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }
# The server's CPU time so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }

# prober SECONDS TOKEN: p99 and worst milliseconds of both routes, on stdout.
prober() {
  python3 - "$port" "$path" "$2" "$1" <<'PY'
import http.client, sys, time
port, path, token, secs = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
times = {"health": [], "signed": []}
fails = 0
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
end = time.monotonic() + secs
while time.monotonic() < end:
    for name, p, h in (("health", "/healthCheck", {}), ("signed", path, {"auth": token})):
        t = time.monotonic()
        try:
            conn.request("GET", p, headers=h)
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                fails += 1
            times[name].append(time.monotonic() - t)
        except Exception:
            fails += 1
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    time.sleep(0.02)
def fig(v):
    v = sorted(v)
    return f"{1000 * v[len(v) * 99 // 100]:.1f} / {1000 * v[-1]:.1f}" if v else "-"
print(f"{fig(times['health'])} | {fig(times['signed'])} | {fails}")
PY
}

# One session for every server of the run (sessions live in the stores): logins are counted per
# address.
login() {
  for _ in 1 2 3 4 5; do
    token=$(bench_login "$port" 2>/dev/null) && [[ -n $token ]] && return 0
    sleep 1
  done
  echo "no session: $(curl -s -u "bench:$password" "http://127.0.0.1:$port/api/login")" >&2
  exit 1
}
token=

echo "| attack | outcome | /healthCheck p99 / max (ms) | signed-in p99 / max (ms) | prober failures | server CPU during it | RSS before | peak | 10 s after |"
echo "|---|---|---|---|---|---|---|---|---|"
for attack in $attacks; do
  # A fresh server per attack: one attack's address strikes do not meet the next.
  bench_start_server "$workdir" "$port" "$schema"
  for _ in $(seq 1 600); do
    curl -s -o /dev/null "http://127.0.0.1:$port/healthCheck" && break
    sleep 0.1
  done
  bench_allow_all "$schema" "$fb"
  [[ -n $token ]] || login
  before=$(rss_kib)
  peak=$before
  cpu0=$(cpu_ticks)
  t0=$(date +%s.%N)
  # The prober runs as long as the attack may.
  case $attack in
    onewindow | stall) target=$big ;;
    *) target=$path ;;
  esac
  case $attack in
    onewindow) long=$((secs > 60 ? secs : 60)) ;;
    sharedheaders) long=$((secs > 70 ? secs : 70)) ;;
    stall) long=80 ;;
    budget) long=$((secs + 90)) ;;
    *) long=$secs ;;
  esac
  prober "$((long + 2))" "$token" >"$workdir/probe" &
  probe=$!
  [[ $attack == budget ]] && given=$secs || given=$long
  python3 bench/h2_attack.py "$attack" "$port" "$target" "$token" "$given" >"$workdir/outcome" &
  attacker=$!
  while kill -0 "$attacker" 2>/dev/null; do
    now=$(rss_kib)
    ((now > peak)) && peak=$now
    sleep 0.05
  done
  cpu=$(awk -v a="$cpu0" -v b="$(cpu_ticks)" -v t0="$t0" -v t1="$(date +%s.%N)" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.2f s in %.1f s", (b - a) / hz, t1 - t0 }')
  wait "$probe"
  sleep 10
  after=$(rss_kib)
  echo "| $attack | $(cat "$workdir/outcome") | $(cat "$workdir/probe") | $cpu | $((before / 1024)) MiB | $((peak / 1024)) MiB | $((after / 1024)) MiB |"
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
done
