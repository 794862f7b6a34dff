#!/usr/bin/env bash
# Builds the request-reading fuzzer with clang (libFuzzer + AddressSanitizer + UBSan) into
# build-fuzz (or $FUZZ_BUILD_DIR) and, with "run [seconds]", runs it for that long (default 60).
#   fuzz/build.sh            build only
#   fuzz/build.sh run 300    build, then fuzz for 300 s
# Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
JOBS=${JOBS:-2}
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g -O1"

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD/lib" -G Ninja \
  -DQUILL_BUILD_APP=OFF -DQUILL_BUILD_BENCH=OFF -DQUILL_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" >/dev/null
cmake --build "$BUILD/lib" --target quill_web -j "$JOBS"

LIBS=()
for sub in web proxy settings lib log util platform; do
  LIBS+=("$BUILD/lib/src/$sub/libquill_$sub.a")
done
HOST_NAME=$(grep '^PluginHostName:' "$BUILD/lib/CMakeCache.txt" | cut -d= -f2-)
clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -g -O1 \
  -I"$ROOT/src" -I"$ROOT/plugin/include" -DQUILL_PLUGIN_HOST_NAME="\"${HOST_NAME:-localhost}\"" \
  "$ROOT/fuzz/request_fuzzer.cpp" "${LIBS[@]}" -lssl -lcrypto -lpthread -ldl \
  -o "$BUILD/request_fuzzer"
echo "Built $BUILD/request_fuzzer"

if [ "${1:-}" = "run" ]; then
  SECONDS_TO_RUN=${2:-60}
  mkdir -p "$BUILD/corpus"
  # A few seeds: the shapes of request the server knows.
  printf 'GET / HTTP/1.1\r\nHost: x\r\n\r\n' >"$BUILD/corpus/get"
  printf 'GET /\r\n' >"$BUILD/corpus/two_words"
  printf 'POST / HTTP/1.0\r\nOrigin: https://trusted.example\r\nContent-Length: 5\r\n\r\nhello' >"$BUILD/corpus/post"
  printf 'OPTIONS * HTTP/1.1\r\nreferer: http://localhost:8080/x\r\n\r\n' >"$BUILD/corpus/options"
  "$BUILD/request_fuzzer" "$BUILD/corpus" -max_total_time="$SECONDS_TO_RUN" -max_len=16384 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
fi
