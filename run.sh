#!/usr/bin/env bash
# Installs what is missing, builds, and starts the host with its plug-in beside it.
# Parameters are handed to the program: "./run.sh exit" ends a host that is already running.
set -euo pipefail
cd "$(dirname "$0")"

scripts/deps.sh

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
BIN="$BUILD_DIR/bin"

# The reference plug-in is built beside the program, where the host loads it by its bare name.
# A file of that name that is not the reference plug-in (a test plug-in copied there by hand or
# by an older run.sh) is removed first: being newer than its sources, it would count as built.
PLUGIN="$BIN/libnpQuillPlugin.so"
if [ -f "$PLUGIN" ] && ! grep -q "Quill reference crypto plug-in" "$PLUGIN"; then
  echo "Replacing $PLUGIN, which is not the reference plug-in"
  rm -f "$PLUGIN"
fi
cmake --build "$BUILD_DIR" --target quill-plugin-host npQuillPlugin -j "$JOBS"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running with QT_QPA_PLATFORM=offscreen; questions to the user (new trusted"
  echo "domains) are declined at once and logged, since nobody could answer them."
  export QT_QPA_PLATFORM=offscreen
  export QUILL_HEADLESS=1
fi

# Where the servers listen: the INI beside the program wins over the per-user one.
INI="$BIN/quill-plugin-host.ini"
[ -f "$INI" ] || INI="${XDG_CONFIG_HOME:-$HOME/.config}/Quill/QuillPlugin/quill-plugin-host.ini"
ini_port() {  # section default
  local port=""
  [ -f "$INI" ] && port=$(awk -F= -v want="[$1]" '
      { sub(/\r$/, "") }
      /^\[/ { section = tolower($0); next }
      section == tolower(want) && tolower($1) ~ /^[ \t]*port[ \t]*$/ { gsub(/[ \t]/, "", $2); print $2; exit }' "$INI")
  case "$port" in ''|*[!0-9]*) echo "$2" ;; *) echo "$port" ;; esac
}
HTTP_PORT=$(ini_port Server_HTTP 11754)
HTTPS_PORT=$(ini_port Server_HTTPS 11755)
HOST_NAME=$(sed -n 's/^PluginHostName:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
HOST_NAME=${HOST_NAME:-localhost}

BIN_DIR=$(cd "$BIN" && pwd)
# The example page finds the host under these addresses; non-default ones go into its query.
PAGE_QUERY="auto=1"
[ "$HOST_NAME" = localhost ] || PAGE_QUERY="$PAGE_QUERY&host=$HOST_NAME"
[ "$HTTPS_PORT" = 11755 ] || PAGE_QUERY="$PAGE_QUERY&httpsPort=$HTTPS_PORT"
[ "$HTTP_PORT" = 11754 ] || PAGE_QUERY="$PAGE_QUERY&httpPort=$HTTP_PORT"

cat <<INFO
Quill Plugin Host with the reference plug-in
  program:  $BIN/quill-plugin-host
  plug-in:  $PLUGIN
  settings: $INI
  HTTP:     http://$HOST_NAME:$HTTP_PORT/
  HTTPS:    https://$HOST_NAME:$HTTPS_PORT/   (CA certificate: $BIN/ssl/ca.pem)
Try it from another terminal:
  curl -s http://$HOST_NAME:$HTTP_PORT/
  curl -s -H 'Origin: https://$HOST_NAME' --data '{"cmd":"about"}' http://$HOST_NAME:$HTTP_PORT/
  curl -s --cacert $BIN/ssl/ca.pem https://$HOST_NAME:$HTTPS_PORT/
The example bank page (examples/bank-page):
  1. Serve it on loopback from another terminal:
       python3 -m http.server 8000 --bind 127.0.0.1 --directory $PWD/examples/bank-page
  2. For HTTPS, let the browsers trust this build's development CA (then restart the browser;
     --remove takes it out again):
       $PWD/tools/trust-local-ca.sh --ca $BIN_DIR/ssl/ca.pem
     Without it the page falls back to HTTP; add https=0 to the query to skip HTTPS.
  3. Open http://$HOST_NAME:8000/?$PAGE_QUERY
     The origin $HOST_NAME is always trusted. A page from another origin (such as
     http://127.0.0.1:8000/) is asked about on its first request, or is refused without a
     display; list it under [Server] Domains= in the settings to trust it beforehand.
End it with Ctrl+C, the tray menu's "Выход", or: ./run.sh exit
INFO

exec "$BIN/quill-plugin-host" "$@"
