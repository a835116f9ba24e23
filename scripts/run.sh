#!/usr/bin/env bash
# make run: ovl-statsd on a free loopback port, ovl-msgcenter registered for activation, and
# OVLService installed as a service in a local OVL_ROOT, pointed at the server through "server_url",
# run under the dispatcher in the foreground. Ctrl-C (or SIGTERM, or the terminal's end) stops the
# service through its stop routine, then the server and the message center: nothing is left running.
#   run.sh --check   only says whether a run of this root is going on (exit 1 if so)
#   run.sh BUILD     the run
set -euo pipefail
export OVL_ROOT=${OVL_ROOT:-$PWD/run-root}
ZEL_KEY='HKLM\SOFTWARE\Hollicore\ZEL\3.0'
BXN_KEY='HKLM\SOFTWARE\Hollicore\BXN\2.0'
LOCK="$OVL_ROOT/run.lock"

# Another run of the same root holds the lock for as long as it runs.
running() {
  [ -e "$LOCK" ] || return 1
  exec 8<"$LOCK"
  if flock -n 8; then
    flock -u 8
    exec 8<&-
    return 1
  fi
  exec 8<&-
  return 0
}
refuse() {
  echo "make run: a run of $OVL_ROOT is going on already (pid $(cat "$LOCK" 2>/dev/null || echo '?')); nothing changed." >&2
  echo "make run: stop it with Ctrl-C in its terminal first." >&2
  exit 1
}

if [ "${1:-}" = "--check" ]; then
  if running; then refuse; fi
  exit 0
fi

BUILD=${1:-build}
BIN=$(cd "$BUILD/bin" && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "make run: installing a service writes the machine registry, which needs root (try: sudo make run)" >&2
  exit 1
fi
mkdir -p "$OVL_ROOT"
exec 9>>"$LOCK"
flock -n 9 || refuse
echo $$ >"$LOCK"
DATA="$OVL_ROOT/ProgramData/Tavrin/ZEL/3.0"
MC_PID="$OVL_ROOT/msgcenter/ovl-msgcenter.pid"

STATSD=""
HELPER=""
WATCHER=""
ME=$(id -u)
MC_EXE=$(readlink -f "$BIN/ovl-msgcenter")
# Whether pid runs the program exe as make run's user (and, with "root", in this root): a pid that
# outlived its process may name anyone's by now.
ours() {
  local pid=$1 exe=$2 running uids
  running=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  # A program rebuilt while it ran is still the one this run built.
  [ "$running" = "$exe" ] || [ "$running" = "$exe (deleted)" ] || return 1
  uids=$(awk '$1 == "Uid:" { print $2, $3 }' "/proc/$pid/status" 2>/dev/null) || return 1
  [ "$uids" = "$ME $ME" ] || return 1
  [ "${3:-}" != root ] || grep -qzxF "OVL_ROOT=$OVL_ROOT" "/proc/$pid/environ" 2>/dev/null
}
# Ends pid while it is ours (TERM, then KILL after ten seconds); says so when it is not.
stop_ours() {
  local pid=$1 what=$2
  shift 2
  [[ $pid =~ ^[1-9][0-9]*$ ]] && kill -0 "$pid" 2>/dev/null || return 0
  if ! ours "$pid" "$@"; then
    echo "make run: $what names pid $pid, which is not $1 run by uid $ME${2:+ in $OVL_ROOT}; left alone." >&2
    return 0
  fi
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do ours "$pid" "$@" || return 0; sleep 0.1; done
  if ours "$pid" "$@"; then kill -KILL "$pid" 2>/dev/null || true; fi
}
# A child of this script is its own only while it is a running job: once reaped, its pid is free.
stop_child() {
  local pid=$1
  [ -n "$pid" ] && jobs -rp | grep -qxF "$pid" || return 0
  stop_ours "$@"
  wait "$pid" 2>/dev/null || true
}
stop_msgcenter() {
  # Started by activation, it is no child of this script: found by its pid file.
  stop_ours "$(cat "$MC_PID" 2>/dev/null || true)" "$MC_PID" "$MC_EXE" root
}
cleanup() {
  stop_child "$HELPER" "the helper's job" "$(readlink /proc/$$/exe)"
  stop_child "$WATCHER" "the terminal watcher's job" "$(readlink /proc/$$/exe)"
  stop_msgcenter
  stop_child "$STATSD" "ovl-statsd's job" "$(readlink -f "$BIN/ovl-statsd")"
}
trap cleanup EXIT
# A message center left behind by a run that was killed outright.
stop_msgcenter

# The statistics server: its own file in the root, ended with this script (and with its parent).
# The service uploads once the server has named applications and keys: the two of the README's
# examples, unless the root has a configuration already. It keeps its files (the database, the
# admin token statsd.db.token that `ovlctl statsd` reads, the port files) only in a folder no
# other user can write.
chmod go-w "$OVL_ROOT"
PORT_FILE="$OVL_ROOT/statsd.port"
PAGE_PORT_FILE="$OVL_ROOT/statsd.page.port"
CONFIG="$OVL_ROOT/statsd.json"
[ -f "$CONFIG" ] || cat >"$CONFIG" <<'JSON'
{"apps": [{"name": "MyApp", "id": 1, "start": true, "key": "0123456789abcdef"},
          {"name": "M", "id": 2, "start": true}],
 "post": {"start": true, "period": 60}, "time_offset": 0}
JSON
rm -f "$PORT_FILE"
"$BIN/ovl-statsd" --admin --port-file "$PORT_FILE" --page-port-file "$PAGE_PORT_FILE" --db "$OVL_ROOT/statsd.db" --config "$CONFIG" --exit-with-parent \
  >"$OVL_ROOT/statsd.out" 2>"$OVL_ROOT/statsd.err" 9>&- &
STATSD=$!
for _ in $(seq 1 300); do
  [ -s "$PORT_FILE" ] && break
  kill -0 "$STATSD" 2>/dev/null || { echo "make run: ovl-statsd did not start:" >&2; cat "$OVL_ROOT/statsd.err" >&2; exit 1; }
  sleep 0.05
done
[ -s "$PORT_FILE" ] || { echo "make run: ovl-statsd named no port" >&2; exit 1; }
STATSD_PORT=$(cat "$PORT_FILE")

# The message center: registered, so that the service's first start of its bridge starts it. Its
# port stays what the registry holds; without one, 6688 or the next port nothing listens on.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
MC_PORT=$("$BIN/ovlctl" reg query "$BXN_KEY" port 2>/dev/null || true)
if [ -z "$MC_PORT" ]; then
  MC_PORT=6688
  while port_taken "$MC_PORT"; do MC_PORT=$((MC_PORT + 2)); done
  "$BIN/ovlctl" reg set "$BXN_KEY" port REG_DWORD "$MC_PORT"
fi
# With its fault calls, so that `ovlctl msgcenter fault` can be tried on this run (as root).
"$BIN/ovl-msgcenter" -RegServer --faults

"$BIN/OVLService" /Service
"$BIN/ovlctl" reg set "$ZEL_KEY" server_url REG_SZ "http://127.0.0.1:$STATSD_PORT"

B=$BIN
case "$BIN" in "$PWD"/*) B=${BIN#"$PWD"/} ;; esac
cat <<EOF_INFO
OVL_ROOT:        $OVL_ROOT
service log:     $DATA/zel_log.txt
trace database:  $DATA/tavrin_zel.db
ovl-statsd:      http://127.0.0.1:$STATSD_PORT (applications in $CONFIG, received in $OVL_ROOT/statsd.db,
                 admin token in $OVL_ROOT/statsd.db.token)
page:            http://127.0.0.1:$(cat "$PAGE_PORT_FILE")/   (what arrived, in a browser; message texts only with the token)
ovl-msgcenter:   127.0.0.1:$MC_PORT (started by the service; documents it received in $OVL_ROOT/msgcenter/received.jsonl)
Ctrl-C stops the service, then ovl-statsd and ovl-msgcenter.
EOF_INFO

# Once the service runs: its loopback port and the commands to try, from another terminal.
(
  for _ in $(seq 1 600); do
    "$BIN/ovlctl" service query OVLService 2>/dev/null | grep -q 'State: RUNNING' && break
    sleep 0.1
  done
  LOG_PORT=""
  for _ in $(seq 1 100); do
    LOG_PORT=$("$BIN/ovlctl" reg query "$ZEL_KEY" port 2>/dev/null || true)
    [ -n "$LOG_PORT" ] && break
    sleep 0.1
  done
  cat <<EOF_TRY
OVLService runs; loopback log port: 127.0.0.1:${LOG_PORT:-?}
Try, from another terminal in $PWD (as root):
  export OVL_ROOT=$OVL_ROOT
  H=\$($B/ovlctl trace init MyApp 1.0); $B/ovlctl trace event \$H 3; $B/ovlctl trace action \$H Click ok
  $B/ovlctl send '{"msg_type":10,"appid":"","log_type":3,"appname":"M","appversion":""}'
  $B/ovlctl statsd messages                  # what ovl-statsd received (the first pass runs a minute after the start)
  $B/ovlctl status                           # the service at a glance: what waits, the last upload
  $B/ovlctl msgcenter push ZEL 105 \$($B/ovlctl cipher encrypt '{"msg_type": "102", "start": "true", "period": "0"}')
                                             # a POST strategy with period 0: an upload pass at once
EOF_TRY
) 9>&- &
HELPER=$!

# Ctrl-C reaches OVLService as SIGINT, which its dispatcher turns into the stop request. However the
# run is asked to end (Ctrl-C, SIGTERM, SIGHUP when its terminal goes away, each maybe to this shell
# alone), the service is asked to stop too and waited for; then the trap stops the others. The
# service runs as a job so that a signal wakes the wait at once.
# A terminal that goes away sends SIGHUP to its session's leader alone. When that is make (make run
# as a tmux window's or script's command), which waits for its children without passing the signal
# on, nobody else hears of it: the run looks once a second whether it still has its terminal.
if { : </dev/tty; } 2>/dev/null; then
  # It says so once and stays until the cleanup ends it, like the run's other jobs.
  (
    told=""
    while sleep 1; do
      [ -n "$told" ] || { : </dev/tty; } 2>/dev/null || { kill -HUP $$; told=1; }
    done
  ) >/dev/null 2>&1 9>&- &
  WATCHER=$!
fi
SERVICE=""
STOPPING=""
stop_service() {
  # Without a terminal, a line written to it would fail and end the cleanup half way.
  if [ "$1" = HUP ]; then exec >/dev/null 2>&1; fi
  STOPPING=1
  [ -n "$SERVICE" ] && kill -TERM "$SERVICE" 2>/dev/null || true
}
for sig in HUP INT TERM; do trap "stop_service $sig" "$sig"; done
set +e
"$BIN/OVLService" 9>&- &
SERVICE=$!
# A signal that came before the service's pid was known.
[ -z "$STOPPING" ] || kill -TERM "$SERVICE" 2>/dev/null
while :; do
  wait "$SERVICE"
  status=$?
  # Above 128 with the service still there: a trapped signal woke the wait; the service is stopping.
  [ "$status" -gt 128 ] && kill -0 "$SERVICE" 2>/dev/null || break
done
set -e
echo "OVLService ended with status $status"
exit $status
