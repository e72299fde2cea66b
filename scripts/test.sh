#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite; then builds with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the unit tests again. The
# sanitizer tree runs even when a test of the plain tree failed; the exit status is
# non-zero when either tree had a failing test.
#
# A test that fails in the full parallel run is run once more on its own, at low load. One
# that passes then still counts as passed, but its name is printed at the end as having
# failed under load, so it is seen and mended; one that fails again fails the run.
#
# The sanitizer tree has a time budget (KAVRI_TEST_BUDGET_MIN, 75 minutes from the start by
# default): on a machine too slow to build it in time it is left out, and the end of the
# output says so.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
started="$(date +%s)"
budget_s=$(( ${KAVRI_TEST_BUDGET_MIN:-75} * 60 ))
bash "$here/scripts/install-deps.sh"

failed=()
flaky=()
notes=()

elapsed_min() { echo $(( ($(date +%s) - started) / 60 )); }

# Runs ctest in a tree; on failure runs the failed tests again one at a time.
# $1 tree, $2 tree's name, rest: ctest arguments.
run_tree() {
  local tree="$1" name="$2"; shift 2
  if (cd "$tree" && ctest -j "$jobs" --output-on-failure --timeout 600 "$@"); then
    return 0
  fi
  local log="$tree/Testing/Temporary/LastTestsFailed.log"
  if [ ! -s "$log" ]; then
    failed+=("$name (ctest found nothing to run or stopped)")
    return 0
  fi
  local first; first="$(sed 's/^[0-9]*://' "$log" | tr '\n' ' ')"
  echo "[test] failed in $name under load, run again alone: $first" >&2
  if (cd "$tree" && ctest -j 1 --rerun-failed --output-on-failure --timeout 600 "$@"); then
    flaky+=("$name: $first")
  else
    failed+=("$name: $(sed 's/^[0-9]*://' "$log" | tr '\n' ' ')")
  fi
}

# The plain tree without debug information, the sanitizer tree with line tables (for the
# file and line in its reports): full debug information would double the build time. Both
# trees parse GoogleTest and the runtime once, in the tests' shared precompiled header.
# The tests and benchmarks are asked for by name: a tree configured without them before keeps
# its cached choice otherwise, and ctest would find nothing to run.
bash "$here/scripts/build.sh" "$here/build" -DKAVRI_TESTS=ON -DKAVRI_BENCH=ON -DKAVRI_DEBUG_INFO=-g0 -DKAVRI_TEST_PCH=ON
echo "[test] plain tree built after $(elapsed_min) min"
run_tree "$here/build" "the plain tree" --no-tests=error
echo "[test] plain tree tested after $(elapsed_min) min"

df -h "$here" | tail -n 1 | awk '{print "[test] disk: " $4 " free after the plain tree"}'

if [ "${KAVRI_SKIP_SANITIZE:-0}" != "1" ]; then
  # The sanitizer tree takes about as long again as the plain tree: start it only with at
  # least half the budget left, and give up its build when too little is left for its tests.
  left=$(( budget_s - ($(date +%s) - started) ))
  if [ "$left" -lt $(( budget_s / 2 )) ]; then
    notes+=("the sanitizer tree was left out: the plain tree took $(elapsed_min) of the ${KAVRI_TEST_BUDGET_MIN:-75} minutes")
  else
    # On CI, or wherever the disk is short, the plain tree is not built again: its objects and
    # libraries give their room to the sanitizer tree (its test artefacts stay).
    free_gb="$(df -P -BG "$here" | awk 'NR==2 {sub("G","",$4); print $4}')"
    if [ "${CI:-}" = "true" ] || [ "$free_gb" -lt 60 ]; then
      find "$here/build" -type f \( -name '*.o' -o -name '*.a' -o -name '*.gch' \) -delete
      df -h "$here" | tail -n 1 | awk '{print "[test] disk: " $4 " free for the sanitizer tree"}'
    fi
    # Only the unit test binaries: the integration tests are not run in this tree.
    rc=0
    KAVRI_BUILD_TARGET=kavri_unit_tests timeout "$(( left - 1200 ))" bash "$here/scripts/build.sh" "$here/build-asan" \
      -DKAVRI_SANITIZE=ON -DKAVRI_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DKAVRI_DEBUG_INFO=-g1 -DKAVRI_TEST_PCH=ON || rc=$?
    if [ "$rc" = 124 ]; then
      notes+=("the sanitizer tree was left out: its build did not end in time to leave 20 minutes for its tests")
    elif [ "$rc" != 0 ]; then
      failed+=("the sanitizer tree (build)")
    else
      echo "[test] sanitizer tree built after $(elapsed_min) min"
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        LSAN_OPTIONS="suppressions=$here/tests/support/sanitizers/lsan.supp:print_suppressions=0"
      run_tree "$here/build-asan" "the sanitizer tree" -L unit
    fi
  fi
fi

echo "[test] done after $(elapsed_min) min"
for n in "${notes[@]}"; do echo "[test] note: $n" >&2; done
for f in "${flaky[@]}"; do echo "[test] failed under load, passed alone: $f" >&2; done
if [ ${#failed[@]} -gt 0 ]; then
  for f in "${failed[@]}"; do echo "[test] failing tests in $f" >&2; done
  exit 1
fi
