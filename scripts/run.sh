#!/usr/bin/env bash
# make run: ovl-statsd on a free loopback port, and OVLService installed as a service in a local
# OVL_ROOT, pointed at it through "server_url", run under the dispatcher in the foreground. Ctrl-C
# stops the service through its stop routine, and then the server.
set -euo pipefail
BUILD=${1:-build}
BIN=$(cd "$BUILD/bin" && pwd)
export OVL_ROOT=${OVL_ROOT:-$PWD/run-root}
mkdir -p "$OVL_ROOT"
DATA="$OVL_ROOT/ProgramData/Tavrin/ZEL/3.0"
ZEL_KEY='HKLM\SOFTWARE\Hollicore\ZEL\3.0'

if [ "$(id -u)" != 0 ]; then
  echo "make run: installing a service writes the machine registry, which needs root (try: sudo make run)" >&2
  exit 1
fi

# The statistics server: its own file in the root, ended with this script (and with its parent).
# The service uploads once the server has named applications and keys: the two of the README's
# examples, unless the root has a configuration already.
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
  >"$OVL_ROOT/statsd.out" 2>"$OVL_ROOT/statsd.err" &
STATSD=$!
trap 'kill "$STATSD" 2>/dev/null || true; wait "$STATSD" 2>/dev/null || true' EXIT
for _ in $(seq 1 300); do
  [ -s "$PORT_FILE" ] && break
  kill -0 "$STATSD" 2>/dev/null || { echo "make run: ovl-statsd did not start:" >&2; cat "$OVL_ROOT/statsd.err" >&2; exit 1; }
  sleep 0.05
done
[ -s "$PORT_FILE" ] || { echo "make run: ovl-statsd named no port" >&2; exit 1; }
STATSD_PORT=$(cat "$PORT_FILE")

"$BIN/OVLService" /Service
"$BIN/ovlctl" reg set "$ZEL_KEY" server_url REG_SZ "http://127.0.0.1:$STATSD_PORT"

echo "OVL_ROOT:       $OVL_ROOT"
echo "service:        OVLService (query it with: OVL_ROOT=$OVL_ROOT $BIN/ovlctl service query OVLService)"
echo "service log:    $DATA/zel_log.txt"
echo "trace database: $DATA/tavrin_zel.db"
echo "ovl-statsd:     http://127.0.0.1:$STATSD_PORT (applications in $CONFIG, received in $OVL_ROOT/statsd.db)"
echo "page:           http://127.0.0.1:$(cat "$PAGE_PORT_FILE")/   (what arrived, in a browser)"
echo "uploads:        OVL_ROOT=$OVL_ROOT $BIN/ovlctl statsd messages   (the first pass runs a minute after the start)"
echo "at a glance:    OVL_ROOT=$OVL_ROOT $BIN/ovlctl status"
echo "Ctrl-C stops the service, then ovl-statsd."
# Ctrl-C reaches OVLService as SIGINT, which its dispatcher turns into the stop request; the shell
# waits for it to finish, then stops the server.
set +e
"$BIN/OVLService"
status=$?
set -e
echo "OVLService ended with status $status"
exit $status
