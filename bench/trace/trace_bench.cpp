// A traced function with tracing off, beside the same function without trace
// calls. BM_TraceOffRatio times both in one run, interleaved, and reports
// traced / plain as the counter "ratio" (target: at most 1.02).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "TOOL/log.h"
#include "TOOL/trace.h"

namespace {

// A small piece of work of the size of a typical module function body.
inline uint32_t body(const uint8_t* p, size_t n, uint32_t seed) {
  uint32_t h = 2166136261u ^ seed;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

__attribute__((noinline)) uint32_t plainWork(const uint8_t* p, size_t n, uint32_t seed) {
  return body(p, n, seed);
}

__attribute__((noinline)) uint32_t tracedWork(const uint8_t* p, size_t n, uint32_t seed) {
  vx::Trace t("BENCH.trace", "tracedWork");
  t.num("n", n).hex("seed", seed).buf("data", p, n).enter();
  uint32_t h = body(p, n, seed);
  t.hex("hash", h);
  return t.leave(h);
}

uint8_t data[128];

void prepare() {
  static bool done = false;
  if (done) return;
  for (size_t i = 0; i < sizeof data; ++i) data[i] = uint8_t(i * 7 + 1);
  log_Init();  // no configuration file: tracing stays off
  done = true;
}

void BM_Plain(benchmark::State& state) {
  prepare();
  uint32_t seed = 0;
  for (auto _ : state) benchmark::DoNotOptimize(seed = plainWork(data, sizeof data, seed));
}
BENCHMARK(BM_Plain);

void BM_TracedOff(benchmark::State& state) {
  prepare();
  uint32_t seed = 0;
  for (auto _ : state) benchmark::DoNotOptimize(seed = tracedWork(data, sizeof data, seed));
}
BENCHMARK(BM_TracedOff);

template <class F>
double timeLoop(F f, int calls) {
  uint32_t seed = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(seed = f(data, sizeof data, seed));
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

// Both variants in one run: the best of many short interleaved rounds of
// each, so that frequency changes and other load hit both alike.
void BM_TraceOffRatio(benchmark::State& state) {
  prepare();
  constexpr int kCalls = 20000;
  double bestPlain = 1e30, bestTraced = 1e30;
  for (auto _ : state) {
    bestPlain = std::min(bestPlain, timeLoop(plainWork, kCalls));
    bestTraced = std::min(bestTraced, timeLoop(tracedWork, kCalls));
  }
  state.counters["plain_ns"] = bestPlain;
  state.counters["traced_ns"] = bestTraced;
  state.counters["ratio"] = bestTraced / bestPlain;
}
BENCHMARK(BM_TraceOffRatio)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
