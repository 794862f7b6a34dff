#!/usr/bin/env bash
# The host's local servers against nginx, measured in the same run on this machine.
#
# Usage: bench/web/run_bench.sh [build-dir]     (default: build; configured with
#        QUILL_BUILD_BENCH=ON, targets bench_web_host and bench_web_client built)
#
# The host side is bench_web_host, the real plugin host in a folder of its own with the
# well-behaved test plug-in (the echo fixture; the reference plug-in when the tests were not
# built), the key store and an INI file on free ports. nginx runs as the current user with its
# own prefix and configuration in a temporary folder: one process, an HTTP and an HTTPS server
# on free 127.0.0.1 ports with the same development certificate, a fixed small body for GET /
# and POST /, no TLS session cache and no tickets. Every request uses a new connection
# ("Connection: close"); the client resumes no TLS session.
#
# Printed per case: requests per second of each server and their ratio, and the server CPU time
# per request (utime + stime of the server process from /proc/<pid>/stat); then POST / of the
# host with its log on against off. Each case is bounded by a request count and a time cap.
#
# Environment: BENCH_REQUESTS (plain cases, default 10000), BENCH_TLS_REQUESTS (default 1000),
# BENCH_THREADS (client threads, default 4), BENCH_SECONDS (cap per case, default 20).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
REQUESTS=${BENCH_REQUESTS:-10000}
TLS_REQUESTS=${BENCH_TLS_REQUESTS:-1000}
THREADS=${BENCH_THREADS:-4}
SECONDS_CAP=${BENCH_SECONDS:-20}

HOST_EXE=$BUILD/bin/bench_web_host
CLIENT=$BUILD/bin/bench_web_client
NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
for f in "$HOST_EXE" "$CLIENT" "$NGINX" "$BUILD/bin/ssl/SSL_PrivateKey.pem" "$BUILD/tls-dev/server.pem"; do
  [ -e "$f" ] || { echo "missing: $f (build the bench targets; nginx installed?)" >&2; exit 1; }
done
if [ -f "$BUILD/tests/fixtures/echo/libnpQuillPlugin.so" ]; then
  PLUGIN=$BUILD/tests/fixtures/echo/libnpQuillPlugin.so; PLUGIN_KIND="echo test plug-in"
else
  PLUGIN=$BUILD/bin/libnpQuillPlugin.so; PLUGIN_KIND="reference plug-in"
fi
BODY='{"cmd":"about"}'
ORIGIN=http://localhost
TICKS=$(getconf CLK_TCK)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quill_bench_web.XXXXXX")
HOST_PID=""; NGINX_PID=""
cleanup() {
  [ -n "$HOST_PID" ] && kill "$HOST_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { "$CLIENT" --free-port; }

# CPU time of a process so far, in clock ticks (utime + stime).
cpu_ticks() {
  local stat; stat=$(cat "/proc/$1/stat"); stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo $(( ${12} + ${13} ))
}

# run_case <pid> <port> <requests> <client args...>: prints "<rps> <cpu us per request> <errors>"
run_case() {
  local pid=$1 port=$2 n=$3; shift 3
  local before after out
  before=$(cpu_ticks "$pid")
  out=$("$CLIENT" --port "$port" --requests "$n" --threads "$THREADS" --seconds "$SECONDS_CAP" "$@" || true)
  after=$(cpu_ticks "$pid")
  awk -v out="$out" -v b="$before" -v a="$after" -v t="$TICKS" 'BEGIN {
    split(out, f, /[ =]/); done = f[2]; errors = f[4]; rps = f[8];
    printf "%s %.1f %s\n", rps, (done > 0 ? (a - b) * 1e6 / t / done : 0), errors }'
}

wait_ready() {  # <port> [--tls]
  for _ in $(seq 100); do
    "$CLIENT" --port "$@" --requests 1 --threads 1 --seconds 2 >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "server on port $1 did not answer" >&2; return 1
}

# ---- The host -----------------------------------------------------------------------------------
HOST_DIR=$WORK/host
mkdir -p "$HOST_DIR/log" "$HOST_DIR/tmp"
cp "$HOST_EXE" "$HOST_DIR/"
cp "$PLUGIN" "$HOST_DIR/libnpQuillPlugin.so"
cp -a "$BUILD/bin/ssl" "$HOST_DIR/ssl"
HOST_HTTP=$(free_port); HOST_HTTPS=$(free_port)

start_host() {  # <log on: 1|0>
  {
    printf '[Server_HTTP]\nPort=%s\n[Server_HTTPS]\nPort=%s\n[Server]\nProxyMonitor=0\n' "$HOST_HTTP" "$HOST_HTTPS"
    [ "$1" = 1 ] && printf '[Log]\nFileName=%s/log/host.log\n' "$HOST_DIR"
  } > "$HOST_DIR/bench_web_host.ini"
  rm -f "$WORK/host.in"; mkfifo "$WORK/host.in"
  TMPDIR=$HOST_DIR/tmp XDG_CONFIG_HOME=$HOST_DIR/config "$HOST_DIR/bench_web_host" \
    < "$WORK/host.in" > "$WORK/host.out" 2>&1 &
  HOST_PID=$!
  exec 3> "$WORK/host.in"
  for _ in $(seq 100); do grep -q '^READY' "$WORK/host.out" && break; grep -q '^FAILED' "$WORK/host.out" && break; sleep 0.1; done
  grep -q '^READY' "$WORK/host.out" || { cat "$WORK/host.out" >&2; echo "host did not start" >&2; exit 1; }
  wait_ready "$HOST_HTTP"; wait_ready "$HOST_HTTPS" --tls
}

stop_host() {
  echo stop >&3; exec 3>&-
  wait "$HOST_PID" || true
  HOST_PID=""
}

# ---- nginx --------------------------------------------------------------------------------------
NG=$WORK/nginx
mkdir -p "$NG/logs" "$NG/tmp"
chmod 700 "$NG"
# nginx gets the key decrypted (the stored one needs the legacy provider); it stays in the
# temporary folder, readable by its owner only, and goes with it.
( umask 077; openssl pkey -in "$BUILD/bin/ssl/SSL_PrivateKey.pem" -passin "file:$BUILD/bin/ssl/SSL_PrivateKey.pass" \
    -provider legacy -provider default -out "$NG/key.pem" )
NGINX_HTTP=$(free_port); NGINX_HTTPS=$(free_port)
cat > "$NG/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $NG/nginx.pid;
error_log $NG/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $NG/tmp/body;
  proxy_temp_path $NG/tmp/proxy;
  fastcgi_temp_path $NG/tmp/fastcgi;
  uwsgi_temp_path $NG/tmp/uwsgi;
  scgi_temp_path $NG/tmp/scgi;
  default_type text/plain;
  server {
    listen 127.0.0.1:$NGINX_HTTP;
    location / { return 200 "ok\n"; }
  }
  server {
    listen 127.0.0.1:$NGINX_HTTPS ssl;
    ssl_certificate $BUILD/tls-dev/server.pem;
    ssl_certificate_key $NG/key.pem;
    ssl_session_cache off;
    ssl_session_tickets off;
    location / { return 200 "ok\n"; }
  }
}
CONF
"$NGINX" -p "$NG/" -c "$NG/nginx.conf" -e "$NG/logs/error.log" &
NGINX_PID=$!
wait_ready "$NGINX_HTTP"; wait_ready "$NGINX_HTTPS" --tls

# ---- Cases --------------------------------------------------------------------------------------
start_host 0
declare -A R
for side in host nginx; do
  if [ $side = host ]; then pid=$HOST_PID; http=$HOST_HTTP; https=$HOST_HTTPS
  else pid=$NGINX_PID; http=$NGINX_HTTP; https=$NGINX_HTTPS; fi
  # Warm-up: first connections, first handshakes.
  "$CLIENT" --port "$http" --requests 50 --threads "$THREADS" >/dev/null || true
  "$CLIENT" --port "$https" --tls --requests 20 --threads "$THREADS" >/dev/null || true
  R[$side.get]=$(run_case "$pid" "$http" "$REQUESTS" --origin "$ORIGIN")
  R[$side.post]=$(run_case "$pid" "$http" "$REQUESTS" --origin "$ORIGIN" --post "$BODY")
  R[$side.tls]=$(run_case "$pid" "$https" "$TLS_REQUESTS" --tls --origin "$ORIGIN")
done
stop_host
start_host 1
"$CLIENT" --port "$HOST_HTTP" --requests 50 --threads "$THREADS" --origin "$ORIGIN" --post "$BODY" >/dev/null || true
R[host.post_log]=$(run_case "$HOST_PID" "$HOST_HTTP" "$REQUESTS" --origin "$ORIGIN" --post "$BODY")
stop_host

# ---- Report -------------------------------------------------------------------------------------
echo "Local servers: Quill Plugin Host ($PLUGIN_KIND) vs $("$NGINX" -v 2>&1 | sed 's/^nginx version: //')"
echo "Every request on a new connection; $THREADS client threads; TLS without session resumption;"
echo "$(nproc) CPU(s); server CPU = utime + stime of the server process per request."
printf '%-12s %9s %11s %11s %11s %13s %13s %10s\n' case requests "host req/s" "nginx req/s" "host/nginx" \
  "host CPU us" "nginx CPU us" "CPU ratio"
for c in get:"GET /":$REQUESTS post:"POST /":$REQUESTS tls:"HTTPS GET /":$TLS_REQUESTS; do
  key=${c%%:*}; rest=${c#*:}; name=${rest%%:*}; n=${rest##*:}
  read -r hr hc he <<< "${R[host.$key]}"
  read -r nr nc ne <<< "${R[nginx.$key]}"
  awk -v name="$name" -v n="$n" -v hr="$hr" -v nr="$nr" -v hc="$hc" -v nc="$nc" 'BEGIN {
    printf "%-12s %9d %11.1f %11.1f %11.2f %13.1f %13.1f %10.2f\n", name, n, hr, nr,
      (nr > 0 ? hr / nr : 0), hc, nc, (nc > 0 ? hc / nc : 0) }'
  [ "$he" = 0 ] && [ "$ne" = 0 ] || echo "  (failed requests: host $he, nginx $ne)"
done
read -r lr lc le <<< "${R[host.post_log]}"
read -r or oc oe <<< "${R[host.post]}"
awk -v lr="$lr" -v off="$or" -v lc="$lc" -v oc="$oc" 'BEGIN {
  printf "POST / with the host log on vs off: %.1f vs %.1f req/s (on/off %.2f); CPU %.1f vs %.1f us/req\n",
    lr, off, (off > 0 ? lr / off : 0), lc, oc }'
[ "$le" = 0 ] || echo "  (failed requests with the log on: $le)"
