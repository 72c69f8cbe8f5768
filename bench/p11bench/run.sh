#!/usr/bin/env bash
# Runs p11bench on this build's software token beside SoftHSM2 (when
# installed) and OpenSSL, each token made fresh in a private folder.
# Usage: bash run.sh <build dir> [benchmark flags]
set -eu
build=$1
shift
. "$(dirname "$0")/../common/tokens.sh"
bench_tokens "$build" p11bench
"$build/bench/p11bench/p11bench" "${mods[@]}" "$@"
