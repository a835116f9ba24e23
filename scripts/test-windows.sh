#!/usr/bin/env bash
# test-windows.sh BUILD: runs the Windows build's unit tests under wine, in a fresh wine prefix
# under BUILD, each program's GoogleTest summary printed, then the service's trial
# (scripts/win-service-trial.sh). Exit status 0 when everything passed.
set -uo pipefail
build=$(cd "$1" && pwd)
export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
start=$(date +%s)
wineboot -i >/dev/null 2>&1
wineserver -w
echo "wine prefix ready in $(( $(date +%s) - start )) s ($(wine --version))"
failed=0
while read -r t; do
  [ -n "$t" ] || continue
  log=$build/test-$t.log
  t0=$(date +%s)
  (cd "$build/bin" && timeout 600 wine "$t.exe" --gtest_color=no >"$log" 2>&1)
  rc=$?
  summary=$(grep -E '^\[  (PASSED|FAILED|SKIPPED) +\] [0-9]' "$log" | tr '\n' ' ')
  echo "$t: ${summary:-no summary} ($(( $(date +%s) - t0 )) s)"
  if [ $rc -ne 0 ]; then
    failed=1
    grep -E '^\[  FAILED  \]|Failure|error' "$log" | head -40
  fi
done <"$build/windows-tests.txt"
wineserver -k 2>/dev/null || true
wineserver -w
"$(dirname "$0")/win-service-trial.sh" "$build" || failed=1
exit $failed
