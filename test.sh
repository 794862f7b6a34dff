#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

scripts/deps.sh

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300

# ---- Sanitizer passes -----------------------------------------------------------------------
# CI runs them; QUILL_SKIP_SANITIZERS=1 skips them for a quick local run.
if [ "${QUILL_SKIP_SANITIZERS:-0}" = 1 ]; then
  echo "Sanitizer passes skipped (QUILL_SKIP_SANITIZERS=1)."
  exit 0
fi

# ThreadSanitizer on the servers, the plug-in bridge with the host controller, the library
# registry and the trusted-domain lists. Every test binary runs whole; the first report fails it.
TSAN_DIR=${TSAN_BUILD_DIR:-build-tsan}
TSAN_TESTS=(test_web test_host test_lib test_settings)
cmake -S . -B "$TSAN_DIR" -G Ninja -DQUILL_SANITIZE=thread -DQUILL_BUILD_APP=OFF \
  -DQUILL_BUILD_BENCH=OFF >/dev/null
cmake --build "$TSAN_DIR" -j "$JOBS" --target "${TSAN_TESTS[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
for t in "${TSAN_TESTS[@]}"; do
  echo "ThreadSanitizer: $t"
  QUILL_TEST_BIN="$PWD/$TSAN_DIR/bin" "$TSAN_DIR/tests/$t" --gtest_brief=1
done
unset TSAN_OPTIONS

# AddressSanitizer with UndefinedBehaviorSanitizer on the whole suite but the Qt application.
ASAN_DIR=${ASAN_BUILD_DIR:-build-asan}
cmake -S . -B "$ASAN_DIR" -G Ninja -DQUILL_SANITIZE=address -DQUILL_BUILD_APP=OFF \
  -DQUILL_BUILD_BENCH=OFF >/dev/null
cmake --build "$ASAN_DIR" -j "$JOBS"
# LeakSanitizer stops the process's threads to scan them, which some sandboxes (ptrace limits)
# forbid. A program that leaks on purpose tells whether it works here.
LEAKS=1
LSAN_PROBE="$ASAN_DIR/lsan_probe"
printf '#include <stdlib.h>\nvoid* volatile p;\nint main(void) { p = malloc(7); p = 0; return 0; }\n' |
  cc -x c - -fsanitize=address -o "$LSAN_PROBE"
LSAN_OUT=$(ASAN_OPTIONS=detect_leaks=1 "$LSAN_PROBE" 2>&1 || true)
if ! grep -q "detected memory leaks" <<< "$LSAN_OUT"; then
  LEAKS=0
  echo "LeakSanitizer cannot run in this environment (ptrace limits?): leak checking is off." >&2
fi
ASAN_BASE="detect_leaks=$LEAKS:strict_init_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1 ${UBSAN_OPTIONS:-}"
ASAN_OPTIONS="$ASAN_BASE ${ASAN_OPTIONS:-}" \
  ctest --test-dir "$ASAN_DIR" --output-on-failure -j "$JOBS" --timeout 300
