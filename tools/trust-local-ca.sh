#!/usr/bin/env bash
# Makes the browsers of this user trust the HTTPS server of a development build of the
# Quill Plugin Host, or stops them trusting it (--remove).
#
# The build creates its own CA when no packager certificates are given and puts its certificate
# into <build>/bin/ssl/ca.pem (its private key is deleted right after signing the server
# certificate). This script imports that certificate, and only that kind of certificate, into
# the NSS databases the browsers read: Chromium's ~/.pki/nssdb (created when missing) and the
# cert9.db of every Firefox profile under ~/.mozilla/firefox/. Restart the browser afterwards.
#
# Usage: tools/trust-local-ca.sh [--ca FILE] [--nssdb DIR]... [--remove]
#   --ca FILE    the CA certificate (default: $QUILL_BUILD_DIR/bin/ssl/ca.pem, with
#                QUILL_BUILD_DIR defaulting to the build/ folder of this repository)
#   --nssdb DIR  work on this NSS database folder instead of the browsers' ones (repeatable;
#                created when missing, except for --remove)
#   --remove     take the development CA out again (every certificate under its nickname)
#
# Running it twice changes nothing. A CA of another build of the same name (each build folder
# makes its own) is replaced, so that only one development CA is trusted at a time.
set -euo pipefail

readonly NICKNAME="Quill Plugin Host Development CA"
# The whole subject of the development CA, as cmake/QuillTls.cmake creates it.
readonly EXPECTED_SUBJECT="CN=Quill Plugin Host Development CA"
readonly TRUST="C,,"

die() {
  echo "trust-local-ca: $*" >&2
  exit 1
}

usage() {
  sed -n '11,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}

repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ca_file=""
remove=0
dbs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ca)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      ca_file=$2
      shift 2
      ;;
    --ca=*)
      ca_file=${1#--ca=}
      shift
      ;;
    --nssdb)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      dbs+=("$2")
      shift 2
      ;;
    --nssdb=*)
      dbs+=("${1#--nssdb=}")
      shift
      ;;
    --remove)
      remove=1
      shift
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      echo "trust-local-ca: unknown argument: $1" >&2
      usage >&2
      exit 2
      ;;
  esac
done

command -v certutil >/dev/null 2>&1 || die "certutil not found (Debian: apt-get install libnss3-tools)"

explicit_dbs=${#dbs[@]}
if [ "$explicit_dbs" -eq 0 ]; then
  [ -n "${HOME:-}" ] || die "HOME is not set"
  dbs+=("$HOME/.pki/nssdb")
  for profile in "$HOME"/.mozilla/firefox/*/; do
    [ -f "${profile}cert9.db" ] && dbs+=("${profile%/}")
  done
fi

# True when the database folder holds an NSS sql database.
has_db() { [ -f "$1/cert9.db" ]; }

# The number of certificates stored under our nickname (bounded).
count_ours() {
  certutil -L -d "sql:$1" -n "$NICKNAME" -a 2>/dev/null | grep -c -- "-----BEGIN CERTIFICATE-----" || true
}

remove_from() {
  local db=$1 removed=0
  if ! has_db "$db"; then
    echo "No NSS database in $db"
    return 0
  fi
  # Several certificates may share the nickname; each delete takes one.
  while [ "$removed" -lt 50 ] && certutil -L -d "sql:$db" -n "$NICKNAME" >/dev/null 2>&1; do
    certutil -D -d "sql:$db" -n "$NICKNAME" || die "cannot remove the CA from $db"
    removed=$((removed + 1))
  done
  if [ "$removed" -gt 0 ]; then
    echo "Removed the development CA from $db"
  else
    echo "The development CA was not in $db"
  fi
}

if [ "$remove" -eq 1 ]; then
  for db in "${dbs[@]}"; do remove_from "$db"; done
  exit 0
fi

# ---- Import ---------------------------------------------------------------------------------

command -v openssl >/dev/null 2>&1 || die "openssl not found"
if [ -z "$ca_file" ]; then
  ca_file="${QUILL_BUILD_DIR:-$repo_dir/build}/bin/ssl/ca.pem"
fi
[ -f "$ca_file" ] || die "no CA certificate at $ca_file (build the project first, or give --ca FILE)"

subject=$(openssl x509 -in "$ca_file" -noout -subject -nameopt RFC2253 2>/dev/null) ||
  die "$ca_file is not a PEM certificate"
issuer=$(openssl x509 -in "$ca_file" -noout -issuer -nameopt RFC2253 2>/dev/null) ||
  die "$ca_file is not a PEM certificate"
subject=${subject#subject=}
issuer=${issuer#issuer=}
# Only the build's own development CA: a packager's or anybody else's CA is not this tool's
# business, and trusting it for every web site would be far more than the host needs.
[ "$subject" = "$EXPECTED_SUBJECT" ] ||
  die "refusing $ca_file: its subject is \"$subject\", not the development CA \"$EXPECTED_SUBJECT\""
[ "$issuer" = "$subject" ] || die "refusing $ca_file: it is not a self-signed CA certificate"
openssl x509 -in "$ca_file" -noout -ext basicConstraints 2>/dev/null | grep -q "CA:TRUE" ||
  die "refusing $ca_file: it is not a CA certificate"
openssl verify -CAfile "$ca_file" "$ca_file" >/dev/null 2>&1 ||
  die "refusing $ca_file: its signature or validity does not check out"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Exactly the certificate checked above, whatever else the file may hold.
openssl x509 -in "$ca_file" -outform DER -out "$work/ca.der"
fingerprint=$(openssl x509 -in "$ca_file" -noout -fingerprint -sha256)

import_into() {
  local db=$1
  if ! has_db "$db"; then
    mkdir -p -m 700 "$db"
    certutil -N -d "sql:$db" --empty-password || die "cannot create an NSS database in $db"
    echo "Created an NSS database in $db"
  fi
  if [ "$(count_ours "$db")" -eq 1 ]; then
    local present
    present=$(certutil -L -d "sql:$db" -n "$NICKNAME" -a 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null || true)
    if [ "$present" = "$fingerprint" ]; then
      # Same certificate: make sure of the trust flags only.
      certutil -M -d "sql:$db" -n "$NICKNAME" -t "$TRUST" || die "cannot set the trust in $db"
      echo "The development CA is already trusted in $db"
      return 0
    fi
  fi
  local removed=0
  while [ "$removed" -lt 50 ] && certutil -L -d "sql:$db" -n "$NICKNAME" >/dev/null 2>&1; do
    certutil -D -d "sql:$db" -n "$NICKNAME" || die "cannot remove an older development CA from $db"
    removed=$((removed + 1))
  done
  [ "$removed" -eq 0 ] || echo "Replaced an older development CA in $db"
  certutil -A -d "sql:$db" -n "$NICKNAME" -t "$TRUST" -i "$work/ca.der" || die "cannot import the CA into $db"
  echo "Trusted the development CA in $db"
}

for db in "${dbs[@]}"; do import_into "$db"; done
echo "Restart the browser for the change to take effect."
