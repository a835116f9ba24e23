#!/usr/bin/env bash
# make run: OVLService installed as a service in a local OVL_ROOT and run under the dispatcher in the
# foreground. Ctrl-C stops it through its stop routine.
set -euo pipefail
BUILD=${1:-build}
BIN=$(cd "$BUILD/bin" && pwd)
export OVL_ROOT=${OVL_ROOT:-$PWD/run-root}
mkdir -p "$OVL_ROOT"
DATA="$OVL_ROOT/ProgramData/Tavrin/ZEL/3.0"

if [ "$(id -u)" != 0 ]; then
  echo "make run: installing a service writes the machine registry, which needs root (try: sudo make run)" >&2
  exit 1
fi

echo "OVL_ROOT:       $OVL_ROOT"
"$BIN/OVLService" /Service
echo "service:        OVLService (query it with: OVL_ROOT=$OVL_ROOT $BIN/ovlctl service query OVLService)"
echo "service log:    $DATA/zel_log.txt"
echo "trace database: $DATA/tavrin_zel.db"
echo "Ctrl-C stops the service."
# Ctrl-C reaches OVLService as SIGINT, which its dispatcher turns into the stop request; the shell
# waits for it to finish.
set +e
"$BIN/OVLService"
status=$?
set -e
echo "OVLService ended with status $status"
exit $status
