# shellcheck shell=dash
# Shell functions of the systemd board's command loop (beside board-lib.sh):
# the service as its package installs it, under the real service manager.
unit=oxa.service

# The configuration of board-lib.sh's svc_config, with the CA in the
# service's own configuration folder (the sandbox's view of the files).
sd_config() {
  svc_config "$1" "${2:-Info}"
  cp /share/ca.pem /etc/Orbin/oxa/ca.pem
  sed -i 's|^ca_file = .*|ca_file = "/etc/Orbin/oxa/ca.pem"|' /etc/Orbin/oxa/app.toml
}

# The unit's state, one property a line.
sd_show() {
  systemctl show -p Type,WatchdogUSec,ActiveState,SubState,NRestarts,ExecMainStatus,MainPID,Result "$unit"
}
sd_prop() { systemctl show -p "$1" --value "$unit"; }

# Installs the package; prints dpkg's output.
sd_install() { DEBIAN_FRONTEND=noninteractive dpkg -i /share/tarsel.deb 2>&1; }

# Runs "systemctl $1" without waiting and samples ActiveState/SubState every
# 20 ms until the unit is active (or $2 s pass); prints each distinct state
# once, in order, then the main pid's start and the unit's active entry on
# CLOCK_MONOTONIC (us).
sd_watch() {
  systemctl "$1" --no-block "$unit"
  n=$(($2 * 50)) last=""
  while [ $n -gt 0 ]; do
    s=$(systemctl show -p ActiveState,SubState --value "$unit" | paste -sd/)
    [ "$s" != "$last" ] && { echo "$s"; last=$s; }
    [ "$s" = active/running ] && break
    usleep 20000
    n=$((n - 1))
  done
  echo "times $(sd_prop ExecMainStartTimestampMonotonic) $(sd_prop ActiveEnterTimestampMonotonic)"
  [ "$s" = active/running ]
}

# Waits at most $3 s until property $1 reads $2; prints the last value.
sd_wait() {
  n=$(($3 * 5))
  while :; do
    v=$(sd_prop "$1")
    [ "$v" = "$2" ] && break
    n=$((n - 1))
    [ $n -le 0 ] && break
    usleep 200000
  done
  echo "$v"
  [ "$v" = "$2" ]
}

# Points board-lib.sh's functions at the unit's main process.
sd_pid() { svc_pid=$(sd_prop MainPID); echo "$svc_pid"; }

# board-lib.sh's stop, through the service manager: prints the main status.
svc_stop() {
  systemctl stop "$unit"
  svc_pid=""
  sd_prop ExecMainStatus
}
