#!/usr/bin/env bash
# Installs every dependency (Debian, as root), builds libVarnex.so and shows it
# at work through pkcs11-tool with a private VARNEX_ROOT.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(build-essential cmake ninja-build pkg-config
  libssl-dev openssl libp11-kit-dev libpcsclite-dev pcscd vsmartcard-vpcd
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  opensc gnutls-bin libnss3-tools softhsm2 libengine-pkcs11-openssl
  clang libclang-rt-14-dev)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"

if [ "${VARNEX_SETUP_NO_DEMO:-0}" = "1" ]; then
  exit 0
fi

demo_root=$(mktemp -d /tmp/varnex-demo-XXXXXX)
trap 'rm -rf "$demo_root"' EXIT
mkdir -p "$demo_root/etc" "$demo_root/tmp" "$demo_root/var/cache" "$demo_root/home"
export VARNEX_ROOT="$demo_root" HOME="$demo_root/home"
module="$PWD/build/src/libVarnex.so"
# No PC/SC reader slots in the demonstration: the first soft slot is slot 0.
printf '[GENERAL]\nPcscSlots = 0\n' >"$demo_root/etc/Varnex.conf"

echo "== Varnex module loaded into pkcs11-tool (VARNEX_ROOT=$demo_root)"
pkcs11-tool --module "$module" -I || true

echo "== A software token file, made and formatted in soft slot 0"
build/tools/vxprepare/vxprepare --module "$module" --file "$HOME/demo.vxv" --slot 0 \
  --user-pin 12345678 --label "Demo token"
pkcs11-tool --module "$module" -L

echo "== An RSA-2048 key pair on the token, a signature, and OpenSSL checking it"
pkcs11-tool --module "$module" --slot 0 --login --pin 12345678 --keypairgen --key-type rsa:2048 \
  --id 01 --label demo-key
echo "signed by the Varnex software token" >"$demo_root/data.txt"
pkcs11-tool --module "$module" --slot 0 --login --pin 12345678 --sign -m SHA256-RSA-PKCS --id 01 \
  -i "$demo_root/data.txt" -o "$demo_root/sig.bin"
pkcs11-tool --module "$module" --slot 0 --read-object --type pubkey --id 01 -o "$demo_root/pub.der"
openssl pkey -pubin -inform DER -in "$demo_root/pub.der" -out "$demo_root/pub.pem"
openssl dgst -sha256 -verify "$demo_root/pub.pem" -signature "$demo_root/sig.bin" "$demo_root/data.txt"
