# shellcheck shell=dash
# Shell functions of the emulated board's guest, called by the host through
# the command loop of /init. Output lines are read by board/driver.py.
mock=/sys/kernel/debug/gpio-mockup/gpiochip1
svc_dir=/tmp/svc
svc_pid=""

# The level of line $1 as gpio-mockup reports it (an output's value while it is
# requested, an input's pull).
mock_get() { cat "$mock/$1"; }
mock_set() { echo "$2" >"$mock/$1"; }

# Centiseconds since boot.
uptime_cs() { read -r up _ </proc/uptime; echo "${up%.*}${up#*.}"; }

# Waits until line $1 reads $2, at most $3 ms (by the clock: a fork costs
# tens of ms on the emulated systemd board); prints the level last read.
wait_mock() {
  end=$(($(uptime_cs) + $3 / 10))
  while :; do
    read -r v <"$mock/$1"
    [ "$v" = "$2" ] && break
    [ "$(uptime_cs)" -ge "$end" ] && break
    usleep 5000
  done
  echo "$v"
  [ "$v" = "$2" ]
}

# The global number of line 0 of the mock chip, as the trace events name lines.
mock_base() {
  sed -n 's/^gpiochip1: GPIOs \([0-9]*\)-.*/\1/p' /sys/kernel/debug/gpio
}

# The trace of GPIO values from byte $1 on (the host keeps its place).
trace_from() { tail -c +"$(($1 + 1))" /tmp/gpio.trace; }

# Writes the service's configuration: events service on the host at port $1.
svc_config() {
  mkdir -p /etc/Orbin/oxa "$svc_dir"
  cat >/etc/Orbin/oxa/app.toml <<EOF
[log]
mode = ["file"]
level = "${2:-Info}"

[events]
url = "https://10.0.2.2:$1/api/v1/events"
ca_file = "/share/ca.pem"

[controller]
antipassback_code = "#PASSBCK#"
entry_input = "exit_button"
EOF
}

# The value of one sample of the service's metrics (GET /metrics on the local
# API), e.g. metric 'tarsel_passages_without_grant_total'; empty when absent.
metric() {
  { curl -s http://127.0.0.1:46846/metrics 2>/dev/null ||
    wget -qO- http://127.0.0.1:46846/metrics 2>/dev/null; } |
    grep -F "$1 " | grep -v '^#' | head -n 1 | awk '{print $NF}'
}

# How many entries of the service's log (error.log, the link to today's
# file) have the message $1.
log_count() {
  grep -c "\"message\":\"$1\"" /var/log/Orbin/oxa/error.log 2>/dev/null || true
}

# Starts the service as the service manager would (a notify socket of ours
# records its readiness); prints its process id.
svc_start() {
  rm -f /tmp/start.ns /tmp/notify.out
  [ -n "$notify_pid" ] || {
    probe notify /run/notify.sock /tmp/notify.out </dev/null >/dev/null 2>&1 &
    notify_pid=$!
    usleep 100000
  }
  cd "$svc_dir" || return 1
  NOTIFY_SOCKET=/run/notify.sock probe start /tmp/start.ns /usr/bin/tarsel run \
    </dev/null >/tmp/tarsel.out 2>&1 &
  svc_pid=$!
  cd /
  echo "$svc_pid"
}

# Waits at most $1 s for READY=1; prints "start READY_NS-START_NS" in ns.
svc_wait_ready() {
  n=$(($1 * 20))
  while [ $n -gt 0 ]; do
    if grep -q '^ready' /tmp/notify.out 2>/dev/null; then
      read -r s </tmp/start.ns
      r=$(sed -n 's/^ready //p' /tmp/notify.out | head -n 1)
      echo "$((r - s))"
      return 0
    fi
    kill -0 "$svc_pid" 2>/dev/null || { echo "service ended"; return 1; }
    usleep 50000
    n=$((n - 1))
  done
  echo "no READY=1"
  return 1
}

# Sends SIGTERM and waits for the end (SIGKILL after $1 s); prints the status.
svc_stop() {
  kill -TERM "$svc_pid"
  (sleep "${1:-20}"; kill -KILL "$svc_pid" 2>/dev/null) </dev/null >/dev/null 2>&1 &
  w=$!
  wait "$svc_pid"
  rc=$?
  kill "$w" 2>/dev/null
  svc_pid=""
  echo "$rc"
}

# The value in KiB of field $2 ("VmRSS", "VmHWM", ...) of /proc/$1/status, and
# of field $2 ("Anonymous", ...) of /proc/$1/smaps_rollup.
status_kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\).*/\1/p" "/proc/$1/status"; }
rollup_kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\).*/\1/p" "/proc/$1/smaps_rollup"; }

# The memory of process $1, in KiB, and what it maps: "RSS ANONYMOUS PEAK
# SHARED_OBJECTS THREADS", the shared objects being the distinct files of its
# maps with ".so" in their path, the loader included.
mem_of() {
  libs=$(awk '$6 ~ /\.so/ { print $6 }' "/proc/$1/maps" | sort -u | wc -l)
  threads=$(ls "/proc/$1/task" | wc -l)
  echo "$(status_kib "$1" VmRSS) $(rollup_kib "$1" Anonymous) $(status_kib "$1" VmHWM) $libs $threads"
}

# The TLS floor program (tls-floor: plain OpenSSL, one POST of /tmp/access.json
# per line read, resuming its last session) against the events service at
# port $1, $2 exchanges; prints "EXCHANGES_ANSWERED RSS ANONYMOUS" (KiB) of
# the program after them, while it still runs.
floor_mem() {
  rm -f /tmp/floor.in /tmp/floor.out
  mkfifo /tmp/floor.in
  tls-floor --url "https://10.0.2.2:$1/api/v1/events/access" --ca /share/ca.pem \
    --body /tmp/access.json --resume </tmp/floor.in >/tmp/floor.out 2>&1 &
  fp=$!
  exec 4>/tmp/floor.in
  i=0
  while [ $i -lt "$2" ]; do echo go >&4; i=$((i + 1)); done
  n=1200
  while [ "$(wc -l </tmp/floor.out)" -lt "$2" ] && [ $n -gt 0 ] && kill -0 "$fp" 2>/dev/null; do
    usleep 100000
    n=$((n - 1))
  done
  rss=$(status_kib "$fp" VmRSS)
  anon=$(rollup_kib "$fp" Anonymous)
  exec 4>&-
  wait "$fp"
  echo "$(grep -vc '^fail' /tmp/floor.out) ${rss:-0} ${anon:-0}"
}

# The tty device (ttyUSBn) of the reader at USB port path $1, if plugged in.
tty_at() {
  for t in /sys/class/tty/ttyUSB*; do
    [ -e "$t/device" ] || continue
    d=$(readlink -f "$t/device")
    [ "$(cat "$d/../../devpath" 2>/dev/null)" = "$1" ] && { echo "${t##*/}"; return 0; }
  done
  return 1
}

# Waits at most $2 s until the service holds the reader at port path $1 open.
wait_open() {
  n=$(($2 * 10))
  while [ $n -gt 0 ]; do
    if t=$(tty_at "$1"); then
      for fd in /proc/"$svc_pid"/fd/*; do
        [ "$(readlink "$fd")" = "/dev/$t" ] && { echo "$t"; return 0; }
      done
    fi
    usleep 100000
    n=$((n - 1))
  done
  echo "not open"
  return 1
}

# Waits at most $2 s until no reader is plugged in at port path $1.
wait_gone() {
  n=$(($2 * 10))
  while [ $n -gt 0 ]; do
    tty_at "$1" >/dev/null || return 0
    usleep 100000
    n=$((n - 1))
  done
  return 1
}

# One POST by curl on a fresh connection: prints the time until the TLS
# handshake was done and the whole time, in s.
curl_post() {
  curl -s -o /dev/null -w '%{time_appconnect} %{time_total}\n' --cacert /share/ca.pem \
    -H 'Content-Type: application/json' --data-binary @"$2" "https://10.0.2.2:$1/api/v1/events/access"
}

# Waits at most $1 s until readers are plugged in at 1.2 and 1.4; prints their ttys.
wait_readers() {
  n=$(($1 * 10))
  while [ $n -gt 0 ]; do
    tty_at 1.2 >/dev/null && tty_at 1.4 >/dev/null && break
    usleep 100000
    n=$((n - 1))
  done
  echo "1.2=$(tty_at 1.2) 1.4=$(tty_at 1.4)"
  tty_at 1.2 >/dev/null && tty_at 1.4 >/dev/null
}

# Inputs of the mock chip idle high, as the board's pulled-up inputs do; every
# value the kernel's GPIO layer sets goes to /tmp/gpio.trace with
# CLOCK_MONOTONIC time stamps.
mock_setup() {
  for line in 69 70 73; do echo 1 >"$mock/$line"; done
  t=/sys/kernel/tracing
  echo mono >$t/trace_clock
  echo 1 >$t/events/gpio/gpio_value/enable
  echo 1 >$t/events/gpio/gpio_direction/enable
  cat $t/trace_pipe >/tmp/gpio.trace &
}

# The device of the virtio port named $1.
port_of() {
  for p in /sys/class/virtio-ports/*; do
    [ "$(cat "$p/name" 2>/dev/null)" = "$1" ] && { echo "/dev/${p##*/}"; return 0; }
  done
  return 1
}

# The command loop on the virtio port "ctl": each line from the host is run by
# this shell and answered with its output and a last line "@@END <status>".
ctl_loop() {
  ctl=$(port_of ctl) || { say "no control port"; return 1; }
  # A virtio port opens once only: one descriptor for all three streams.
  exec 3<>"$ctl"
  exec <&3 >&3 2>&3 3>&-
  echo "@@BOOTED"
  while IFS= read -r line; do
    eval "$line"
    printf '\n@@END %d\n' "$?"
  done
}
