#!/usr/bin/env bash
# The simulated cards as pkcs11-tool meets them: the simulated CardOS card
# (format5 and legacy layout) and the simulated Java Card applet each appear
# as the token of the "Simulation" slot, are formatted with an SO PIN and get
# a user PIN in one run (a simulated card lives as long as its process); the
# blank applet gives random bytes (a blank CardOS card, still in its
# manufacturing phase, has no GET CHALLENGE). A client that is not installed
# skips the test.
# Usage: bash simcard_test.sh <module path> <build dir>
set -u
module=$1
if ! command -v pkcs11-tool >/dev/null 2>&1; then echo "pkcs11-tool not installed: skipped"; exit 0; fi
root=$(mktemp -d "${TMPDIR:-/tmp}/varnex-sim-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/etc" "$root/tmp" "$root/var/cache/Varnex" "$root/home"
export VARNEX_ROOT=$root HOME=$root/home
fail=0
p11() { timeout 120 pkcs11-tool --module "$module" --slot 0 "$@"; }

run_card() { # name, SimVXJ, layout version
  local name=$1 vxj=$2 layout=$3 out
  printf '[GENERAL]\nPcscSlots = 0\nSoftwareSlots = 0\n[Simulate]\nSimVersion = 2504\nSimEPROM = 32768\nSimVXJ = %s\n[Init]\nLEGACY-FORMAT-VERSION = %s\n' \
    "$vxj" "$layout" >"$root/etc/Varnex.conf"
  out=$(timeout 60 pkcs11-tool --module "$module" -L 2>&1)
  if grep -q 'Slot 0 (0x0): Simulation' <<<"$out" && grep -q 'token state: *uninitialized' <<<"$out"; then
    echo "ok: $name: a blank card in the Simulation slot"
  else
    echo "$out"; echo "FAIL: $name: -L does not show the blank simulated card"; fail=1
  fi
  out=$(p11 --init-token --label "Sim $name" --so-pin 87654321 --init-pin --pin 123456 2>&1)
  if grep -q 'Token successfully initialized' <<<"$out" && grep -q 'User PIN successfully initialized' <<<"$out"; then
    echo "ok: $name: formatted with an SO PIN and a user PIN"
  else
    echo "$out"; echo "FAIL: $name: formatting"; fail=1
  fi
  if [ "$vxj" = 1 ]; then
    out=$(p11 --generate-random 32 2>/dev/null | wc -c)
    if [ "$out" -eq 32 ]; then echo "ok: $name: 32 random bytes"; else echo "FAIL: $name: random bytes ($out)"; fail=1; fi
  fi
}

run_card "CardOS format5" 0 5
run_card "CardOS legacy" 0 4
run_card "Java Card applet" 1 5
exit $fail
