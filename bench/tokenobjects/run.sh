#!/usr/bin/env bash
# Runs tokenobjects on this build's software token beside SoftHSM2 (when
# installed), each token made fresh in a private folder on the same file
# system, so both pay the same for their durable writes.
# Usage: bash run.sh <build dir> [benchmark flags]
set -eu
build=$1
shift
. "$(dirname "$0")/../common/tokens.sh"
bench_tokens "$build" tokenobjects
"$build/bench/tokenobjects/tokenobjects" "${mods[@]}" "$@"
