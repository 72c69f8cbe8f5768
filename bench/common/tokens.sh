# Sourced by the benchmarks' run scripts: makes a fresh software token of this
# build (label "bench", user PIN 12345678) in a private VARNEX_ROOT and, when
# SoftHSM2 is installed, a SoftHSM2 token beside it on the same file system,
# so both pay the same for their durable writes. Sets root (removed at exit)
# and mods, the --module arguments of both.
# Usage: bench_tokens <build dir> <name>
bench_tokens() {
  local build=$1 name=$2 softhsm
  root=$(mktemp -d "${TMPDIR:-/tmp}/$name-XXXXXX")
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/etc" "$root/tmp" "$root/var/cache" "$root/home" "$root/softhsm"
  export VARNEX_ROOT=$root HOME=$root/home
  printf '[GENERAL]\nPcscSlots = 0\nSoftwareSlots = 1\n' >"$root/etc/Varnex.conf"
  "$build/tools/vxprepare/vxprepare" --module "$build/src/libVarnex.so" --file "$root/home/bench.vxv" --slot 0 \
    --user-pin 12345678 --label "bench" >/dev/null
  mods=(--module "varnex=$build/src/libVarnex.so,bench,12345678")
  softhsm=$(ls /usr/lib/softhsm/libsofthsm2.so /usr/lib/*/softhsm/libsofthsm2.so 2>/dev/null | head -n1 || true)
  if [ -n "$softhsm" ] && command -v softhsm2-util >/dev/null; then
    printf 'directories.tokendir = %s/softhsm\nobjectstore.backend = file\n' "$root" >"$root/softhsm2.conf"
    export SOFTHSM2_CONF=$root/softhsm2.conf
    softhsm2-util --init-token --free --label bench --pin 12345678 --so-pin 87654321 >/dev/null
    mods+=(--module "softhsm=$softhsm,bench,12345678")
  fi
}
