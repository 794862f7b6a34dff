#!/usr/bin/env bash
# tools/trust-local-ca.sh against throw-away NSS databases and a throw-away home folder.
# Usage: trust_local_ca_test.sh <path of trust-local-ca.sh>. Exit 77 (skipped) without certutil.
set -euo pipefail

script=$1
command -v certutil >/dev/null 2>&1 || { echo "certutil not installed: skipped"; exit 77; }
command -v openssl >/dev/null 2>&1 || { echo "openssl not installed: skipped"; exit 77; }

readonly NICK="Quill Plugin Host Development CA"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# make_ca <file> <subject> [extra openssl req arguments...]
make_ca() {
  local out=$1 subj=$2
  shift 2
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$out.key" -out "$out" -subj "$subj" "$@" 2>/dev/null
}
make_ca "$tmp/dev.pem" "/CN=$NICK" -addext "basicConstraints=critical,CA:TRUE"
make_ca "$tmp/dev2.pem" "/CN=$NICK" -addext "basicConstraints=critical,CA:TRUE"
make_ca "$tmp/other.pem" "/CN=Some Other Root CA" -addext "basicConstraints=critical,CA:TRUE"
make_ca "$tmp/lookalike.pem" "/O=Somebody/CN=$NICK" -addext "basicConstraints=critical,CA:TRUE"
make_ca "$tmp/notca.pem" "/CN=$NICK" -addext "basicConstraints=critical,CA:FALSE"

fingerprint() { openssl x509 -noout -fingerprint -sha256 -in "$1"; }
# The fingerprints of every certificate under our nickname in a database, one a line.
stored() {
  rm -f "$tmp"/part* "$tmp/pem"
  certutil -L -d "sql:$1" -n "$NICK" -a >"$tmp/pem" 2>/dev/null || true
  [ -s "$tmp/pem" ] || return 0
  csplit -s -z -f "$tmp/part" "$tmp/pem" '/-----BEGIN CERTIFICATE-----/' '{*}'
  for p in "$tmp"/part*; do openssl x509 -noout -fingerprint -sha256 -in "$p"; done
  rm -f "$tmp"/part* "$tmp/pem"
}
trust_of() { certutil -L -d "sql:$1" | awk -v n="$NICK" 'index($0, n) == 1 { print $NF }'; }

expect_only_dev() {  # <db> <ca file> <what>
  local got
  got=$(stored "$1")
  [ "$got" = "$(fingerprint "$2")" ] || fail "$3: expected exactly $2 in $1, found: ${got:-nothing}"
}

# ---- Import into a given database ------------------------------------------------------------
db="$tmp/db"
"$script" --ca "$tmp/dev.pem" --nssdb "$db" >/dev/null || fail "first import failed"
[ -f "$db/cert9.db" ] || fail "the database was not created"
expect_only_dev "$db" "$tmp/dev.pem" "first import"
[ "$(trust_of "$db")" = "C,," ] || fail "trust flags are '$(trust_of "$db")', not C,,"

out=$("$script" --ca "$tmp/dev.pem" --nssdb "$db") || fail "second import failed"
expect_only_dev "$db" "$tmp/dev.pem" "second import"
grep -q "already trusted" <<<"$out" || fail "second import did not say it was already there: $out"

# ---- Certificates that are not the development CA are refused ---------------------------------
for bad in other lookalike notca; do
  if "$script" --ca "$tmp/$bad.pem" --nssdb "$db" >/dev/null 2>&1; then fail "$bad.pem was accepted"; fi
  expect_only_dev "$db" "$tmp/dev.pem" "after refusing $bad.pem"
done
if "$script" --ca "$tmp/missing.pem" --nssdb "$db" >/dev/null 2>&1; then fail "a missing file was accepted"; fi
if "$script" --bogus >/dev/null 2>&1; then fail "an unknown option was accepted"; fi

# ---- The CA of another build replaces the old one -------------------------------------------
"$script" --ca "$tmp/dev2.pem" --nssdb "$db" >/dev/null || fail "import of a second development CA failed"
expect_only_dev "$db" "$tmp/dev2.pem" "replacement"

# ---- Removal, twice ---------------------------------------------------------------------------
"$script" --remove --nssdb "$db" >/dev/null || fail "removal failed"
[ -z "$(stored "$db")" ] || fail "the CA is still there after --remove"
"$script" --remove --nssdb "$db" >/dev/null || fail "a second removal failed"
"$script" --remove --nssdb "$tmp/nothing-here" >/dev/null || fail "removal from a missing database failed"
[ ! -e "$tmp/nothing-here" ] || fail "--remove created a database"

# ---- The browsers' databases under HOME --------------------------------------------------------
home="$tmp/home"
profile="$home/.mozilla/firefox/abcd1234.default-release"
bare_profile="$home/.mozilla/firefox/empty.profile"
mkdir -p "$profile" "$bare_profile"
certutil -N -d "sql:$profile" --empty-password
HOME=$home "$script" --ca "$tmp/dev.pem" >/dev/null || fail "import into the home databases failed"
expect_only_dev "$home/.pki/nssdb" "$tmp/dev.pem" "Chromium database"
expect_only_dev "$profile" "$tmp/dev.pem" "Firefox profile"
[ ! -e "$bare_profile/cert9.db" ] || fail "a profile without a database got one"
[ "$(stat -c %a "$home/.pki/nssdb")" = "700" ] || fail "the new Chromium database folder is not 0700"
HOME=$home "$script" --remove >/dev/null || fail "removal from the home databases failed"
[ -z "$(stored "$home/.pki/nssdb")" ] || fail "still in the Chromium database after --remove"
[ -z "$(stored "$profile")" ] || fail "still in the Firefox profile after --remove"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "trust-local-ca: all checks passed"
