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

echo "== fuzz the settings file reader (libFuzzer, bounded time)"
CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build/test-fuzz" -DQUILLET_FUZZ=ON
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp "$root"/tests/fuzz/corpus/* "$work/corpus/"
if ! ASAN_OPTIONS="halt_on_error=1" "$root/build/test-fuzz/tests/fuzz/registry_text_fuzz" \
    -max_total_time="${QUILLET_FUZZ_SECONDS:-120}" -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" >"$work/fuzz.log" 2>&1; then
  cat "$work/fuzz.log"
  echo "The fuzzer found a failing input; it is kept as $root/build/fuzz-crash"
  cp "$work"/crash-* "$root/build/fuzz-crash" 2>/dev/null || true
  exit 1
fi
tail -n 6 "$work/fuzz.log"

echo "== all tests passed"
