#!/usr/bin/env bash
# Runs ctest in a build folder and prints only what a person needs: the failed tests with their
# output, and ctest's summary. The whole run is kept in <build>/Testing/ctest-run.log.
#   scripts/run-tests.sh BUILD [CTEST ARGS...]
set -uo pipefail
build=$1
shift
log="$build/Testing/ctest-run.log"
mkdir -p "$build/Testing"
echo "ctest: running the tests of $build (the whole run goes to $log)"
ctest --test-dir "$build" --output-on-failure "$@" >"$log" 2>&1
rc=$?
# A result line that is not "Passed" starts a failure; its output runs to the next test line.
awk '
  /^ *Start +[0-9]+: /                 { show = 0; next }
  /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /  { show = ($0 !~ / Passed /); if (show) print; next }
  /tests passed, .* tests failed out of/ { exit }
  show                                 { print }
' "$log"
# The summary: the pass count, the labels and times, and the list of failures.
sed -n '/tests passed, .* tests failed out of/,$p' "$log" | grep -v '^Errors while running CTest' || true
if [ $rc -ne 0 ] && ! grep -q 'tests failed out of' "$log"; then
  tail -n 20 "$log"  # ctest itself failed before it ran anything
fi
exit $rc
