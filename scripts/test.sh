#!/usr/bin/env bash
# Sets everything up, builds Quillet and runs every test: once as built
# normally, once with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/setup.sh"
export QT_QPA_PLATFORM=offscreen

echo "== build and test (normal)"
"$root/scripts/build.sh" "$root/build/test-normal"
ctest --test-dir "$root/build/test-normal" -j "$jobs" --output-on-failure

echo "== build and test (address and undefined-behaviour sanitizers)"
"$root/scripts/build.sh" "$root/build/test-sanitize" -DQUILLET_SANITIZE=ON
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$root/build/test-sanitize" -j "$jobs" --output-on-failure

echo "== all tests passed"
