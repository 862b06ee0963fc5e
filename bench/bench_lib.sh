# Shared by the benchmark scripts: starting the dev daemon of a build folder on its own
# socket, timing commands, medians. Sourced, not run.

# build_targets BUILD_DIR TARGET...: builds quietly, shows the output when it fails.
build_targets() {
  local build=$1 log
  shift
  if ! log=$(cmake --build "$build" --target "$@" 2>&1); then
    echo "$log" >&2
    exit 1
  fi
}

# start_daemon BUILD_DIR: builds nothing; starts BUILD_DIR/quillmoor-helperd, which binds
# the socket compiled into that build, and sets DAEMON_PID and SOCKET.
start_daemon() {
  local build=$1 dir group
  dir=$(sed -n 's/^QUILLMOOR_SOCKET_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
  group=$(sed -n 's/^QUILLMOOR_APP_GROUP:[A-Z]*=//p' "$build/CMakeCache.txt")
  SOCKET="$dir/$group.helper.sock"
  "$build/quillmoor-helperd" &
  DAEMON_PID=$!
  trap stop_daemon EXIT
  for _ in $(seq 100); do
    if "$build/quillmoorctl" --socket "$SOCKET" raw 08000000ffffffff >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$DAEMON_PID" 2>/dev/null || { echo "the daemon did not start (is another one on $SOCKET?)" >&2; exit 1; }
    sleep 0.05
  done
  echo "the daemon does not answer on $SOCKET" >&2
  exit 1
}

stop_daemon() {
  if [[ -n ${DAEMON_PID:-} ]]; then
    kill "$DAEMON_PID" 2>/dev/null || true
    wait "$DAEMON_PID" 2>/dev/null || true
    DAEMON_PID=
  fi
}

# elapsed_ms COMMAND...: runs the command with its output discarded, prints milliseconds.
elapsed_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

# median NUMBERS...
median() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# daemon_kib FIELD: VmRSS or VmHWM of the daemon, in KiB.
daemon_kib() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$DAEMON_PID/status"; }

# read_children_cpu: sets CHILDREN_CPU_MS to the user plus system time of the shell's
# finished children so far. Not to be called in a subshell, whose children are its own.
read_children_cpu() {
  local out
  out=$(mktemp)
  times >"$out"
  CHILDREN_CPU_MS=$(awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%d", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000
  }' "$out")
  rm -f "$out"
}

# daemon_cpu_ms: user plus system time of the daemon so far.
daemon_cpu_ms() {
  awk -v hz="$(getconf CLK_TCK)" '{printf "%d", ($14 + $15) * 1000 / hz}' "/proc/$DAEMON_PID/stat"
}
