#!/usr/bin/env bash
# The software token end to end, as a new user would use it, with outside
# clients only once the token file exists (made and formatted by vxprepare):
# pkcs11-tool makes an RSA-2048 key pair, lists it and signs with
# SHA256-RSA-PKCS; openssl verifies with the exported public key; OpenSSL
# signs through the module with the pkcs11 engine; NSS modutil/certutil list
# the key; pkcs11-tool --test passes; p11tool lists the objects; a certificate
# written with pkcs11-tool reads back identical; everything survives into
# later processes. A client that is not installed skips its step.
# Usage: bash softtoken_e2e_test.sh <module path> <build dir>
set -u
module=$1
build=$2
prep=$build/tools/vxprepare/vxprepare
if ! command -v pkcs11-tool >/dev/null 2>&1; then echo "pkcs11-tool not installed: skipped"; exit 0; fi
if [ ! -x "$prep" ]; then echo "vxprepare not built: skipped"; exit 0; fi
root=$(mktemp -d "${TMPDIR:-/tmp}/varnex-e2e-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/etc" "$root/tmp" "$root/var/cache" "$root/home"
export VARNEX_ROOT=$root HOME=$root/home
printf '[GENERAL]\nPcscSlots = 0\nSoftwareSlots = 2\n' >"$root/etc/Varnex.conf"
fail=0
pin=12345678
p11() { timeout 120 pkcs11-tool --module "$module" --slot 0 "$@"; }
check() { # name, then the command
  local name=$1; shift
  local out
  if out=$("$@" 2>&1); then echo "ok: $name"; else echo "$out"; echo "FAIL: $name"; fail=1; fi
}
cd "$root" || exit 1

# The token file, formatted with a user PIN in soft slot 0.
check "vxprepare makes and formats the token file" \
  "$prep" --module "$module" --file "$root/home/token.vxv" --slot 0 --user-pin $pin --label "E2E token"
out=$(timeout 60 pkcs11-tool --module "$module" -L 2>&1)
if ! grep -q 'token label *: E2E token' <<<"$out" || ! grep -q 'PIN initialized' <<<"$out"; then
  echo "$out"; echo "FAIL: -L does not show the formatted token"; fail=1
fi

check "key pair generation" p11 --login --pin $pin --keypairgen --key-type rsa:2048 --id 01 --label key1
out=$(p11 --login --pin $pin -O 2>&1)
if ! grep -q 'Private Key Object; RSA' <<<"$out" || ! grep -q 'Public Key Object; RSA 2048 bits' <<<"$out"; then
  echo "$out"; echo "FAIL: the key pair is not listed"; fail=1
fi

echo "data to be signed" >data.txt
check "signing with SHA256-RSA-PKCS" p11 --login --pin $pin --sign -m SHA256-RSA-PKCS --id 01 -i data.txt -o sig.bin
check "public key export" p11 --read-object --type pubkey --id 01 -o pub.der
check "public key conversion" openssl pkey -pubin -inform DER -in pub.der -out pub.pem
check "openssl verifies the signature" openssl dgst -sha256 -verify pub.pem -signature sig.bin data.txt

engine=$(ls /usr/lib/*/engines-3/pkcs11.so 2>/dev/null | head -n1)
if [ -n "$engine" ]; then
  cat >engine.cnf <<CNF
openssl_conf = oc
[oc]
engines = es
[es]
pkcs11 = p11
[p11]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $module
init = 0
CNF
  openssl dgst -sha256 -binary data.txt >hash.bin
  check "openssl signs through the pkcs11 engine" env OPENSSL_CONF="$root/engine.cnf" timeout 120 openssl pkeyutl \
    -engine pkcs11 -keyform engine -inkey "pkcs11:token=E2E%20token;id=%01;type=private;pin-value=$pin" \
    -sign -in hash.bin -pkeyopt digest:sha256 -out esig.bin
  check "the engine's signature verifies" openssl pkeyutl -verify -pubin -inkey pub.pem -in hash.bin \
    -sigfile esig.bin -pkeyopt digest:sha256
else
  echo "libengine-pkcs11-openssl not installed: engine step skipped"
fi

if command -v modutil >/dev/null 2>&1 && command -v certutil >/dev/null 2>&1; then
  mkdir -p nss
  check "NSS database" certutil -N -d "sql:$root/nss" --empty-password
  check "modutil -add" sh -c "echo | timeout 60 modutil -dbdir 'sql:$root/nss' -add varnex -libfile '$module' -force"
  echo $pin >pin.txt
  out=$(timeout 60 certutil -K -d "sql:$root/nss" -h "E2E token" -f pin.txt 2>&1)
  if ! grep -q 'rsa .*key1' <<<"$out"; then echo "$out"; echo "FAIL: certutil -K does not list key1"; fail=1; fi
else
  echo "NSS tools not installed: NSS step skipped"
fi

out=$(p11 --test --login --pin $pin 2>&1)
rc=$?
if [ $rc -ne 0 ] || ! grep -q 'No errors' <<<"$out"; then echo "$out"; echo "FAIL: pkcs11-tool --test ($rc)"; fail=1; fi

if command -v p11tool >/dev/null 2>&1; then
  out=$(timeout 60 p11tool --provider "$module" --list-all "pkcs11:token=E2E%20token" --login --set-pin $pin 2>&1)
  if ! grep -q 'type=private' <<<"$out" || ! grep -q 'type=public' <<<"$out"; then
    echo "$out"; echo "FAIL: p11tool --list-all"; fail=1
  fi
else
  echo "p11tool not installed: p11tool step skipped"
fi

openssl req -x509 -newkey rsa:2048 -nodes -keyout certkey.pem -subj /CN=e2e -days 2 -outform DER -out cert.der \
  >/dev/null 2>&1
check "certificate write" p11 --login --pin $pin --write-object cert.der --type cert --id 02 --label cert1
check "certificate read" p11 --read-object --type cert --id 02 -o back.der
if ! cmp -s cert.der back.der; then echo "FAIL: the certificate read back differs"; fail=1; fi

# A later process still sees everything.
out=$(p11 --login --pin $pin -O 2>&1)
for want in 'Private Key Object; RSA' 'Public Key Object; RSA 2048 bits' 'Certificate Object; type = X.509 cert'; do
  if ! grep -qF "$want" <<<"$out"; then echo "$out"; echo "FAIL: '$want' missing in a new process"; fail=1; fi
done
[ $fail -eq 0 ] && echo "PASS"
exit $fail
