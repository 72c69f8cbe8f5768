#!/usr/bin/env bash
# Builds and runs every test: the normal build, then AddressSanitizer +
# UndefinedBehaviorSanitizer, then the concurrency tests under ThreadSanitizer.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")"
jobs=$(nproc)

build() {  # folder, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

echo "== normal build"
build build
ctest --test-dir build -j"$jobs" --output-on-failure --no-tests=error

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DVARNEX_SANITIZE=address
# Outside clients load the module with dlopen and cannot host the sanitizer runtime.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure -LE clients --no-tests=ignore

echo "== ThreadSanitizer (concurrency tests)"
build build-tsan -DVARNEX_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j"$jobs" --output-on-failure -LE clients -R 'Concurrency|Thread' --no-tests=ignore
if command -v clang++ >/dev/null 2>&1; then
  echo "== libFuzzer targets, a short bounded run each"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVARNEX_FUZZ=ON -DVARNEX_WERROR=OFF >/dev/null
  cmake --build build-fuzz -j"$jobs" --target fuzzers
  # The targets run side by side, a few at a time, each for a bounded time.
  fuzz_one() {
    local name=$1 work
    work=$(mktemp -d)
    cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
    if ! VARNEX_ROOT=$work HOME=$work ASAN_OPTIONS=detect_leaks=1 \
      "build-fuzz/fuzz/$name" -max_total_time="${VARNEX_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 \
      -timeout=10 -print_final_stats=0 "$work" >"build-fuzz/$name.log" 2>&1; then
      echo "== fuzz target $name failed"; tail -40 "build-fuzz/$name.log"; rm -rf "$work"; return 1
    fi
    rm -rf "$work"
  }
  export -f fuzz_one
  names=()
  for f in fuzz/*_fuzz.cpp; do names+=("$(basename "$f" .cpp)"); done
  printf '%s\n' "${names[@]}" | xargs -P "$(( jobs > 1 ? jobs / 2 : 1 ))" -I{} bash -c 'fuzz_one "$1"' _ {}
fi
echo "== all tests passed"
