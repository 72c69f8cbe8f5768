#!/usr/bin/env bash
# pkcs11-tool (OpenSC) lists the module's slots: -L shows the configured
# reader and soft slots in slot ID order, none for the module's virtual token,
# each empty; --list-token-slots shows none of them.
# Usage: bash pkcs11tool_list_test.sh <module path> <build dir>
set -u
module=$1
if ! command -v pkcs11-tool >/dev/null 2>&1; then
  echo "pkcs11-tool not installed: skipped"
  exit 0
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/varnex-p11list-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/etc" "$root/tmp" "$root/var/cache" "$root/home"
export VARNEX_ROOT=$root HOME=$root/home
fail=0

# Two reader slots and three soft slots from the machine file.
printf '[GENERAL]\nPcscSlots = 2\nSoftwareSlots = 3\n' >"$root/etc/Varnex.conf"

out=$(timeout 60 pkcs11-tool --module "$module" -L 2>&1)
rc=$?
echo "$out"
if [ $rc -ne 0 ]; then echo "FAIL: -L exited with $rc"; fail=1; fi
# Slots 0..4 in order and nothing more: the virtual token has no slot.
ids=$(grep -o '^Slot [0-9]* (0x[0-9a-f]*)' <<<"$out" | tr '\n' ' ')
if [ "$ids" != "Slot 0 (0x0) Slot 1 (0x1) Slot 2 (0x2) Slot 3 (0x3) Slot 4 (0x4) " ]; then
  echo "FAIL: -L lists '$ids'"; fail=1
fi
if grep -qP '\x00' <<<"$out"; then echo "FAIL: a zero byte in the listing"; fail=1; fi
empties=$(grep -c '^  (empty)$' <<<"$out")
if [ "$empties" -ne 5 ]; then echo "FAIL: want 5 empty slots, got $empties"; fail=1; fi

# No slot holds a token: the tool says so and ends with 1.
out=$(timeout 60 pkcs11-tool --module "$module" --list-token-slots 2>&1)
rc=$?
if [ $rc -ne 0 ] && ! { [ $rc -eq 1 ] && grep -qF "No slots." <<<"$out"; }; then
  echo "$out"; echo "FAIL: --list-token-slots exited with $rc"; fail=1
fi
if grep -q '^Slot [0-9]' <<<"$out"; then echo "$out"; echo "FAIL: an empty slot is listed as holding a token"; fail=1; fi

# Without soft slots only the reader slots stay.
printf '[GENERAL]\nPcscSlots = 2\nSoftwareSlots = 0\n' >"$root/etc/Varnex.conf"
out=$(timeout 60 pkcs11-tool --module "$module" -L 2>&1)
slots=$(grep -c '^Slot [0-9]' <<<"$out")
if [ "$slots" -ne 2 ]; then echo "$out"; echo "FAIL: SoftwareSlots 0 lists $slots slots"; fail=1; fi

[ $fail -eq 0 ] && echo "PASS"
exit $fail
