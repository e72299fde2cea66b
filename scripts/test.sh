#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite; then builds with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the unit tests again. The
# sanitizer tree runs even when a test of the plain tree failed; the exit status is
# non-zero when either tree had a failing test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
bash "$here/scripts/install-deps.sh"

failed=()

# The plain tree without debug information, the sanitizer tree with line tables (for the
# file and line in its reports): full debug information would double the build time. Both
# trees parse GoogleTest and the runtime once, in the tests' shared precompiled header.
# The tests and benchmarks are asked for by name: a tree configured without them before keeps
# its cached choice otherwise, and ctest would find nothing to run.
bash "$here/scripts/build.sh" "$here/build" -DKAVRI_TESTS=ON -DKAVRI_BENCH=ON -DKAVRI_DEBUG_INFO=-g0 -DKAVRI_TEST_PCH=ON
if ! (cd "$here/build" && ctest -j "$jobs" --no-tests=error --output-on-failure --timeout 600); then
  failed+=("the plain tree")
fi

df -h "$here" | tail -n 1 | awk '{print "[test] disk: " $4 " free after the plain tree"}'

if [ "${KAVRI_SKIP_SANITIZE:-0}" != "1" ]; then
  # On CI the plain tree is not built again: its objects and libraries give their room to the
  # sanitizer tree, which needs about as much again (its test artefacts stay).
  if [ "${CI:-}" = "true" ]; then
    find "$here/build" -type f \( -name '*.o' -o -name '*.a' -o -name '*.gch' \) -delete
  fi
  # Only the unit test binaries: the integration tests are not run in this tree.
  KAVRI_BUILD_TARGET=kavri_unit_tests bash "$here/scripts/build.sh" "$here/build-asan" -DKAVRI_SANITIZE=ON -DKAVRI_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
    -DKAVRI_DEBUG_INFO=-g1 -DKAVRI_TEST_PCH=ON
  if ! (cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     LSAN_OPTIONS="suppressions=$here/tests/support/sanitizers/lsan.supp:print_suppressions=0" \
     ctest -j "$jobs" -L unit --output-on-failure --timeout 600); then
    failed+=("the sanitizer tree")
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "[test] failing tests in ${failed[*]}" >&2
  exit 1
fi
