#!/usr/bin/env bash
# Runs ctest in a build folder and prints what a person needs: a running count while the tests run,
# each failed test with its output as soon as it ends, each skipped test with its reason, and ctest's
# summary as the last lines. The whole run is kept in <build>/Testing/ctest-run.log.
#   scripts/run-tests.sh BUILD [CTEST ARGS...]
set -uo pipefail
build=$1
shift
log="$build/Testing/ctest-run.log"
mkdir -p "$build/Testing"
echo "ctest: running the tests of $build (the whole run goes to $log)"

# Reads ctest's output as it comes. On a terminal the count is one line rewritten in place; elsewhere
# (CI, a pipe) a count line is printed at every twentieth of the tests.
follow() {
  local tty=0 done=0 total=0 failed=0 skipped=0 show=0 step=1 summary=0 counted=0 line
  [ -t 1 ] && tty=1
  local result='^ *([0-9]+)/([0-9]+) Test +#[0-9]+: +([^ ]+) '
  while IFS= read -r line; do
    [ $summary -eq 1 ] && continue
    if [[ $line =~ tests\ passed,\ .*\ tests\ failed\ out\ of ]]; then
      summary=1
      continue
    fi
    if [[ $line =~ ^\ *Start\ +[0-9]+: ]]; then
      show=0
      continue
    fi
    if [[ $line =~ $result ]]; then
      done=${BASH_REMATCH[1]}
      total=${BASH_REMATCH[2]}
      local name=${BASH_REMATCH[3]}
      show=0
      if [[ $line == *" Passed "* ]]; then
        :
      elif [[ $line == *"***Skipped"* || $line == *"(Disabled)"* ]]; then
        skipped=$((skipped + 1))
      else
        failed=$((failed + 1))
        show=1
        [ $tty -eq 1 ] && printf '\r\033[K'
        printf '%s\n' "$line"
      fi
      if [ $tty -eq 1 ]; then
        # Cut to the width of a terminal: a line that wraps is not rewritten in place.
        printf '\r\033[K%.79s' "[$done/$total] $failed failed, $skipped skipped: $name"
      elif [ $show -eq 0 ]; then
        # After a failure its output comes first; the next count line counts it.
        step=$(( total >= 20 ? total / 20 : 1 ))
        if [ $((done % step)) -eq 0 ] || [ "$done" -eq "$total" ]; then
          printf 'ctest: %s/%s tests done, %s failed, %s skipped\n' "$done" "$total" "$failed" "$skipped"
          counted=$done
        fi
      fi
      continue
    fi
    if [ $show -eq 1 ]; then
      [ $tty -eq 1 ] && printf '\r\033[K'
      printf '%s\n' "$line"
    fi
  done
  if [ "$total" -gt 0 ] && { [ $tty -eq 1 ] || [ $counted -ne "$done" ]; }; then
    [ $tty -eq 1 ] && printf '\r\033[K'
    printf 'ctest: %s/%s tests done, %s failed, %s skipped\n' "$done" "$total" "$failed" "$skipped"
  fi
  return 0
}

ctest --test-dir "$build" --output-on-failure "$@" 2>&1 | tee "$log" | follow
rc=${PIPESTATUS[0]}

# Skipped tests with their reasons: ctest's summary names them, and its own log of the run holds each
# test's output, where GoogleTest writes the reason on the lines after "Skipped".
skips=$(sed -n '/^The following tests did not run:/,/^$/p' "$log" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(.*\))$/\1\t\2/p')
if [ -n "$skips" ]; then
  echo "ctest: $(wc -l <<<"$skips") tests did not run:"
  reasons=$(awk '
    /^[0-9]+\/[0-9]+ Test: / { name = substr($0, index($0, ": ") + 2); output = inside = 0; next }
    /^Output:$/              { output = 1; next }
    /^<end of output>$/      { output = inside = 0; next }
    !output                  { next }
    /: Skipped$/             { inside = 1; next }
    /^\[  SKIPPED \]/        { inside = 0; next }
    inside && NF             { sep = (name in r) ? " " : ""; r[name] = r[name] sep $0 }
    END                      { for (n in r) print n "\t" r[n] }
  ' "$build/Testing/Temporary/LastTest.log" 2>/dev/null)
  while IFS=$'\t' read -r name kind; do
    reason=$(awk -F'\t' -v n="$name" '$1 == n { print $2; exit }' <<<"$reasons")
    [ -n "$reason" ] || reason="(${kind,,}, no reason given)"
    echo "  $name: $reason"
  done <<<"$skips"
fi

# The summary: the pass count, the labels and times, and the lists of skipped and failed tests.
echo
sed -n '/tests passed, .* tests failed out of/,$p' "$log" | grep -v '^Errors while running CTest' || true
if [ $rc -ne 0 ] && ! grep -q 'tests failed out of' "$log"; then
  tail -n 20 "$log"  # ctest itself failed before it ran anything
fi
exit $rc
