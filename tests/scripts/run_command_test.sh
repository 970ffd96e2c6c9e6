#!/usr/bin/env bash
# The README's run command as a newcomer types it: `scripts/run` from the checkout's root, with a
# shell's bare environment and none of the server's settings. It checks the dependencies, starts
# (or finds) the local services, applies its defaults and starts the server, whose two HTTP
# listeners must answer /healthCheck with 200; then the server is stopped.
#
# FB_RUN_BINARY (set by CMake) names the server binary of this build, so that scripts/run skips its
# own release build. FB_SERVICES_PORT_OFFSET (from .state/services.env) is that of the running
# services; the listener defaults follow it (8080 and 8081 at offset 0).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# Services already running in this checkout keep their offset: another one would make scripts/run
# start a second set over their pid files.
if [[ -z ${FB_SERVICES_PORT_OFFSET:-} && -f $ROOT/.state/services.env ]]; then
  FB_SERVICES_PORT_OFFSET="$(sed -n 's/^export FB_SERVICES_PORT_OFFSET=//p' "$ROOT/.state/services.env")"
fi
OFF="${FB_SERVICES_PORT_OFFSET:-0}"
PUBLIC=$((8080 + OFF))
INTERNAL=$((8081 + OFF))
TIMEOUT="${FB_RUN_TEST_TIMEOUT:-120}"

fail() {
  printf 'run_command_test: FAIL: %s\n' "$*" >&2
  if [[ -s ${LOG:-} ]]; then
    echo "---- scripts/run output ----" >&2
    tail -n 60 "$LOG" >&2
  fi
  exit 1
}

[[ -n ${FB_RUN_BINARY:-} && -x $FB_RUN_BINARY ]] || fail "FB_RUN_BINARY does not name the built server"

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in "$PUBLIC" "$INTERNAL" $((8099 + OFF)); do
  # Another program's health check would answer for ours.
  port_busy "$p" && fail "port $p is taken before the start"
done

LOG="$(mktemp)"
# The sanitizers' options (a sanitizer build's suppressions) are the test run's, not the server's settings.
sanitizer_env=()
for v in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  [[ -n ${!v:-} ]] && sanitizer_env+=("$v=${!v}")
done
# setsid: the script and the server it becomes are one process group of their own, stopped together.
env -i PATH="$PATH" HOME="${HOME:-/root}" LANG=C.UTF-8 "${sanitizer_env[@]}" \
  FB_RUN_BINARY="$FB_RUN_BINARY" FB_SERVICES_PORT_OFFSET="$OFF" \
  setsid "$ROOT/scripts/run" >"$LOG" 2>&1 </dev/null &
PID=$!
stop() {
  kill -TERM -- "-$PID" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$PID" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$PID" 2>/dev/null || true
  return 1
}
trap 'stop || true; rm -f "$LOG"' EXIT

health() { [[ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$1/healthCheck")" == 200 ]]; }
up=0
for ((i = 0; i < TIMEOUT * 5; i++)); do
  kill -0 "$PID" 2>/dev/null || fail "scripts/run ended before the server answered"
  if health "$PUBLIC" && health "$INTERNAL"; then
    up=1
    break
  fi
  sleep 0.2
done
[[ $up -eq 1 ]] || fail "no /healthCheck 200 on :$PUBLIC and :$INTERNAL within ${TIMEOUT}s"
grep -q "using the built binary" "$LOG" || fail "scripts/run did not use FB_RUN_BINARY"

stop || fail "the server did not stop within 10s of SIGTERM"
# A sanitizer report from the server fails the test, as it does for the suites' servers.
if grep -a -q -E 'ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer' "$LOG"; then
  fail "the server reported a sanitizer error"
fi
trap 'rm -f "$LOG"' EXIT
echo "run_command_test: PASS (public :$PUBLIC and internal :$INTERNAL answered 200)"
