#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sets everything up, builds Quillet and runs every test: once as built
# normally (with Debian's build flags, and the Debian package checked by
# lintian), once with AddressSanitizer and UndefinedBehaviorSanitizer, then
# fuzzes the settings file reader. Build output is shown only when a step
# fails; each phase prints its summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
fuzz_seconds=${QUILLET_FUZZ_SECONDS:-120}

cat <<INTRO
Quillet's tests, in four phases:
  1. build and run the whole suite normally (window tests offscreen, the
     installed tree, the Debian package and lintian);
  2. build the program alone with Make, as a packager does, and install it;
  3. build and run the suite again with the address and undefined-behaviour
     sanitizers;
  4. fuzz the settings file reader for ${fuzz_seconds} s.
On a fresh 2-core machine this takes roughly 15 to 30 minutes, most of it
building twice; with the builds already done, about 5.
INTRO

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a step with its output in a log, shown only when the step fails.
quiet() {
  local what=$1; shift
  if ! "$@" >"$work/step.log" 2>&1; then
    cat "$work/step.log"
    echo "== failed: $what" >&2
    exit 1
  fi
}

# The tests ctest did not run, each with the reason the test gave
# (GoogleTest's "Skipped" line and the message after it), from its JUnit report.
skip_reasons() {
  awk '
    function unxml(t) {
      gsub(/&lt;/, "<", t); gsub(/&gt;/, ">", t); gsub(/&quot;/, "\"", t); gsub(/&apos;/, "\047", t)
      gsub(/&amp;/, "\\&", t); return t
    }
    /<testcase / { skipped = ($0 ~ /status="notrun"/); match($0, /name="[^"]*"/)
                   name = unxml(substr($0, RSTART + 6, RLENGTH - 7)); said = 0; next_is_reason = 0 }
    skipped && next_is_reason { print "  " name ": " unxml($0); said = 1; next_is_reason = 0; next }
    skipped && /: Skipped$/ { next_is_reason = 1 }
    skipped && /<\/testcase>/ && !said { print "  " name ": (no reason given)"; said = 1 }
  ' "$1"
}

# ctest with every test's output on failure; on success only its summary
# and the tests that were skipped, with why.
run_tests() {
  local dir=$1
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure --output-junit "$work/junit.xml" \
      >"$work/ctest.log" 2>&1; then
    cat "$work/ctest.log"
    echo "== failed: tests in $dir" >&2
    exit 1
  fi
  sed -n '/tests passed/,/^$/p' "$work/ctest.log"
  local skipped
  skipped=$(skip_reasons "$work/junit.xml")
  if [ -n "$skipped" ]; then
    echo "Skipped, and why:"
    echo "$skipped"
  fi
}

SECONDS=0
quiet "installing what is needed (scripts/setup.sh --tests)" "$root/scripts/setup.sh" --tests
export QT_QPA_PLATFORM=offscreen

echo "== build and test (normal)"
quiet "building build/test-normal" "$root/scripts/build.sh" "$root/build/test-normal"
run_tests "$root/build/test-normal"

# A packager's build: Make, as Debian's dh uses, and no tests; it installs.
echo "== build with Make, without the tests, and install"
quiet "building build/make-plain with Make" cmake -S "$root" -B "$root/build/make-plain" -G "Unix Makefiles" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
quiet "building build/make-plain with Make" cmake --build "$root/build/make-plain" --parallel "$jobs"
quiet "installing build/make-plain" env DESTDIR="$work/installed" cmake --install "$root/build/make-plain" --prefix /usr
echo "$(find "$work/installed" -type f | wc -l) files installed"

echo "== build and test (address and undefined-behaviour sanitizers)"
quiet "building build/test-sanitize" "$root/scripts/build.sh" "$root/build/test-sanitize" -DQUILLET_SANITIZE=ON
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_tests "$root/build/test-sanitize"

echo "== fuzz the settings file reader (libFuzzer, ${fuzz_seconds} s)"
CC=clang CXX=clang++ quiet "building build/test-fuzz" "$root/scripts/build.sh" "$root/build/test-fuzz" -DQUILLET_FUZZ=ON
mkdir "$work/corpus"
cp "$root"/tests/fuzz/corpus/* "$work/corpus/"
if ! ASAN_OPTIONS="halt_on_error=1" "$root/build/test-fuzz/tests/fuzz/registry_text_fuzz" \
    -max_total_time="$fuzz_seconds" -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" >"$work/fuzz.log" 2>&1; then
  cat "$work/fuzz.log"
  echo "The fuzzer found a failing input; it is kept as $root/build/fuzz-crash"
  cp "$work"/crash-* "$root/build/fuzz-crash" 2>/dev/null || true
  exit 1
fi
tail -n 6 "$work/fuzz.log"

echo "== all tests passed ($((SECONDS / 60)) min $((SECONDS % 60)) s)"
