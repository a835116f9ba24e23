#!/usr/bin/env bash
# scripts/run-tests.sh on a small test project of its own: a passing test is not listed, a failing
# one and one that timed out are listed with their output, the summary follows, and the exit status
# is ctest's. Usage: test_run_tests.sh <source folder> <scratch folder>
set -u
src=$1
dir=$2/run-tests-case
rm -rf "$dir" && mkdir -p "$dir"
cat >"$dir/CTestTestfile.cmake" <<'CASES'
add_test(quiet_pass "/bin/sh" "-c" "echo pass-output-that-must-not-show")
add_test(loud_fail "/bin/sh" "-c" "echo first failure line; echo second failure line; exit 3")
add_test(too_slow "/bin/sh" "-c" "echo slow-output; sleep 30")
set_tests_properties(too_slow PROPERTIES TIMEOUT 1)
CASES
out=$("$src/scripts/run-tests.sh" "$dir" -j3)
status=$?
fail=0
expect() { grep -qF -- "$1" <<<"$out" || { echo "missing: $1"; fail=1; }; }
refuse() { ! grep -qF -- "$1" <<<"$out" || { echo "should not show: $1"; fail=1; }; }
expect "Test #2: loud_fail"
expect "first failure line"
expect "second failure line"
expect "Test #3: too_slow"
expect "slow-output"
expect "33% tests passed, 2 tests failed out of 3"
expect "The following tests FAILED:"
expect "2 - loud_fail (Failed)"
expect "3 - too_slow (Timeout)"
refuse "quiet_pass"
refuse "pass-output-that-must-not-show"
refuse "Start "
[ "$status" -ne 0 ] || { echo "exit status 0 for a failed run"; fail=1; }
grep -qF "pass-output-that-must-not-show" "$dir/Testing/ctest-run.log" 2>/dev/null ||
  grep -qF "quiet_pass" "$dir/Testing/ctest-run.log" || { echo "the log lacks the passing test"; fail=1; }
[ $fail -eq 0 ] || { echo "--- what it printed:"; echo "$out"; }
exit $fail
