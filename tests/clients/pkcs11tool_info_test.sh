#!/usr/bin/env bash
# pkcs11-tool (OpenSC) loads the module: -I shows the module's information,
# -L lists its slots, and threads that initialise, list and finalise at the
# same time run clean ten times in a row.
# Usage: bash pkcs11tool_info_test.sh <module path> <build dir>
set -u
module=$1
if ! command -v pkcs11-tool >/dev/null 2>&1; then
  echo "pkcs11-tool not installed: skipped"
  exit 0
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/varnex-p11tool-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/etc" "$root/tmp" "$root/var/cache" "$root/home"
export VARNEX_ROOT=$root HOME=$root/home
fail=0

out=$(timeout 60 pkcs11-tool --module "$module" -I 2>&1)
rc=$?
echo "$out"
# pkcs11-tool looks for a slot with a token after every action and ends with 1
# when none holds one (as with any module on a machine without tokens); that
# is the only failure accepted here.
if [ $rc -ne 0 ] && ! { [ $rc -eq 1 ] && grep -qF "No slot with a token was found." <<<"$out"; }; then
  echo "FAIL: -I exited with $rc"; fail=1
fi
for want in "Cryptoki version 2.1" "Manufacturer     Talvor Ltd." "Library          Varnex PKCS#11 (ver 5.0)"; do
  if ! grep -qF "$want" <<<"$out"; then echo "FAIL: -I output lacks '$want'"; fail=1; fi
done

out=$(timeout 60 pkcs11-tool --module "$module" -L 2>&1)
rc=$?
if [ $rc -ne 0 ]; then echo "$out"; echo "FAIL: -L exited with $rc"; fail=1; fi
if ! grep -q "^Slot 0 (0x0)" <<<"$out"; then echo "$out"; echo "FAIL: -L shows no slot 0"; fail=1; fi

for i in $(seq 1 10); do
  out=$(timeout 120 pkcs11-tool --module "$module" --test-threads ILGISLT0 --test-threads ILGISLT0 -I 2>&1)
  rc=$?
  # No token is present, so the tool itself ends with 1; anything from a
  # signal (crash, abort, hang killed by timeout) is a failure.
  if [ $rc -ne 0 ] && [ $rc -ne 1 ]; then echo "$out"; echo "FAIL: run $i exited with $rc"; fail=1; break; fi
  inits=$(grep -c "C_Initialize  returned CKR_OK" <<<"$out")
  if [ "$inits" -ne 2 ]; then echo "$out"; echo "FAIL: run $i: $inits thread initialisations succeeded"; fail=1; break; fi
  if [ "$(grep -c 'returning rv = 0' <<<"$out")" -ne 2 ]; then echo "$out"; echo "FAIL: run $i: a thread failed"; fail=1; break; fi
  if ! grep -qF "Manufacturer     Talvor Ltd." <<<"$out"; then echo "$out"; echo "FAIL: run $i: no module information"; fail=1; break; fi
done
[ $fail -eq 0 ] && echo "PASS"
exit $fail
