#!/usr/bin/env bash
# scripts/run-tests.sh on a small test project of its own: a passing test is not listed, a failing
# one and one that timed out are listed with their output, the count of finished tests is shown as they
# end, skipped tests are listed with GoogleTest's reason, the summary comes last, and the exit status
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
add_test(skips_why "/bin/sh" "-c" "printf '[ RUN      ] S.C\\nx.cpp:9: Skipped\\nport 6789 is taken\\nby another program\\n\\n[  SKIPPED ] S.C (0 ms)\\n'")
add_test(skips_silently "/bin/sh" "-c" "printf '[ RUN      ] S.D\\nx.cpp:9: Skipped\\n\\n[  SKIPPED ] S.D (0 ms)\\n'")
set_tests_properties(skips_why skips_silently PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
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
expect "ctest: 5/5 tests done, 2 failed, 2 skipped"
expect "  skips_why: port 6789 is taken by another program"
expect "  skips_silently: (skipped, no reason given)"
expect "60% tests passed, 2 tests failed out of 5"
expect "The following tests FAILED:"
expect "2 - loud_fail (Failed)"
expect "3 - too_slow (Timeout)"
# The summary's lines come last, where CI reads them.
summaryAt=$(grep -n 'tests failed out of' <<<"$out" | cut -d: -f1)
skipsAt=$(grep -n 'skips_why: ' <<<"$out" | cut -d: -f1)
[ "${summaryAt:-0}" -gt "${skipsAt:-0}" ] || { echo "the summary is not after the skipped tests"; fail=1; }
[ "$(tail -n 1 <<<"$out")" = "$(printf '\t  3 - too_slow (Timeout)')" ] || { echo "the summary is not last"; fail=1; }
refuse "quiet_pass"
refuse "pass-output-that-must-not-show"
refuse "Start "
[ "$status" -ne 0 ] || { echo "exit status 0 for a failed run"; fail=1; }
grep -qF "pass-output-that-must-not-show" "$dir/Testing/ctest-run.log" 2>/dev/null ||
  grep -qF "quiet_pass" "$dir/Testing/ctest-run.log" || { echo "the log lacks the passing test"; fail=1; }
[ $fail -eq 0 ] || { echo "--- what it printed:"; echo "$out"; }
exit $fail
