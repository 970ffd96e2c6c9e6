# Sourced by the benchmarks: what one server process spends per request over a measured window.
#   cost_begin PID     before the load starts
#   cost_end PID N     after it ended, N requests answered; sets cost_line (one line of figures)
#                      and cost_cpu_us, cost_sys_share, cost_syscalls, cost_switches
# CPU time is the process's user + system time from /proc/PID/stat (all its threads). System calls
# and context switches come from perf stat's software events when perf can count them here;
# otherwise the context switches are summed over /proc/PID/task/*/status and the system calls are
# counted by strace -c -f in a separate window of COST_STRACE_SECS (strace slows the server, so that
# window's requests are counted apart and it does not touch the CPU or req/s figures).

cost_tick=$(getconf CLK_TCK)
cost_perf=
if perf stat -x, -e raw_syscalls:sys_enter,context-switches true 2>&1 | grep -q '^[0-9]*,,raw_syscalls'; then
  cost_perf=1
fi

cost_cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12, $13 }' "/proc/$1/stat"; }
cost_proc_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print s + 0 }'
}

cost_begin() {
  cost_pid=$1
  read -r cost_u0 cost_s0 < <(cost_cpu_ticks "$cost_pid")
  cost_out=$(mktemp)
  cost_perf_pid=
  if [[ -n $cost_perf ]]; then
    perf stat -x, -o "$cost_out" -e raw_syscalls:sys_enter,context-switches -p "$cost_pid" >/dev/null 2>&1 &
    cost_perf_pid=$!
    sleep 0.2  # perf attaches to every thread before the load starts
  else
    cost_sw0=$(cost_proc_switches "$cost_pid")
  fi
}

# cost_strace_window PID URL ARGS...: syscalls per request from strace -c -f over a short wrk run.
cost_strace_window() {
  local pid=$1
  shift
  local secs=${COST_STRACE_SECS:-3} f
  f=$(mktemp)
  strace -c -f -q -o "$f" -p "$pid" &
  local st=$!
  sleep 0.5
  local n
  n=$(wrk -d"${secs}s" "$@" | awk '/requests in/ {print $1}')
  kill -INT "$st" 2>/dev/null || true
  wait "$st" 2>/dev/null || true
  awk -v n="$n" '/^[0-9. ]+total$/ { printf "%.1f", $3 / n }' "$f"
  rm -f "$f"
}

# cost_strace_summary PID ARGS...: the system calls per request by name (strace -c -f over a short
# wrk run with ARGS), for finding where they come from. Set STRACE_SUMMARY=1 in the benchmarks.
cost_strace_summary() {
  local pid=$1
  shift
  local f n st tool=strace names=(recvfrom sendto recvmsg sendmsg poll ppoll futex epoll_wait epoll_ctl read write
    timerfd_settime setsockopt fcntl ioctl sched_yield madvise mmap munmap)
  f=$(mktemp)
  if [[ -n $cost_perf ]]; then
    tool=perf
    local ev=()
    for c in "${names[@]}"; do ev+=(-e "syscalls:sys_enter_$c"); done
    perf stat -x, -o "$f" "${ev[@]}" -p "$pid" >/dev/null 2>&1 &
  else
    strace -c -f -q -o "$f" -p "$pid" &
  fi
  st=$!
  sleep 0.5
  n=$(wrk -d"${COST_STRACE_SECS:-3}s" "$@" | awk '/requests in/ {print $1}')
  kill -INT "$st" 2>/dev/null || true
  wait "$st" 2>/dev/null || true
  echo "system calls per request by name ($n requests, $tool):"
  if [[ -n $cost_perf ]]; then
    awk -F, -v n="$n" '$3 ~ /^syscalls:sys_enter_/ { sub(/^syscalls:sys_enter_/, "", $3); if ($1 > 0) printf "  %-16s %6.2f\n", $3, $1 / n }' "$f" | sort -k2 -rn
  else
    awk -v n="$n" '$1 ~ /^[0-9.]+$/ && NF >= 5 { if ($NF != "total") printf "  %-16s %6.2f\n", $NF, $4 / n }' "$f" | sort -k2 -rn | head -12
  fi
  rm -f "$f"
}

cost_end() {
  local pid=$1 n=$2 u1 s1
  read -r u1 s1 < <(cost_cpu_ticks "$pid")
  local du=$((u1 - cost_u0)) ds=$((s1 - cost_s0))
  cost_cpu_us=$(awk -v u="$du" -v s="$ds" -v t="$cost_tick" -v n="$n" 'BEGIN { printf "%.0f", (u + s) * 1e6 / t / n }')
  cost_sys_share=$(awk -v u="$du" -v s="$ds" 'BEGIN { printf "%.0f%%", (u + s) ? 100 * s / (u + s) : 0 }')
  if [[ -n $cost_perf_pid ]]; then
    kill -INT "$cost_perf_pid" 2>/dev/null || true
    wait "$cost_perf_pid" 2>/dev/null || true
    cost_syscalls=$(awk -F, -v n="$n" '$3 == "raw_syscalls:sys_enter" { printf "%.1f", $1 / n }' "$cost_out")
    cost_switches=$(awk -F, -v n="$n" '$3 == "context-switches" { printf "%.1f", $1 / n }' "$cost_out")
  else
    cost_switches=$(awk -v a="$cost_sw0" -v b="$(cost_proc_switches "$pid")" -v n="$n" 'BEGIN { printf "%.1f", (b - a) / n }')
    cost_syscalls="see strace window"
  fi
  rm -f "$cost_out"
  cost_line="server CPU ${cost_cpu_us} µs/request (${cost_sys_share} in the kernel), ${cost_syscalls} system calls, ${cost_switches} context switches per request"
}
