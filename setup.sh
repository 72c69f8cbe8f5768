#!/usr/bin/env bash
# Installs every dependency (Debian, as root), builds libVarnex.so and shows it
# at work through pkcs11-tool with a private VARNEX_ROOT.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(build-essential cmake ninja-build pkg-config
  libssl-dev openssl libp11-kit-dev libpcsclite-dev pcscd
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
mkdir -p "$demo_root/etc" "$demo_root/home"
echo "== Varnex module loaded into pkcs11-tool (VARNEX_ROOT=$demo_root)"
VARNEX_ROOT="$demo_root" HOME="$demo_root/home" pkcs11-tool --module "$PWD/build/src/libVarnex.so" -I
VARNEX_ROOT="$demo_root" HOME="$demo_root/home" pkcs11-tool --module "$PWD/build/src/libVarnex.so" -L || true
if [ -x build/tools/vxdemo ]; then
  VARNEX_ROOT="$demo_root" HOME="$demo_root/home" build/tools/vxdemo "$PWD/build/src/libVarnex.so" "$demo_root"
fi
rm -rf "$demo_root"
