// A console reporter of Google Benchmark that also keeps each run's rate by
// benchmark name, for the ratios the benchmarks print at the end: a "ratio"
// counter where a run has one, else its items per second.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      auto it = r.counters.find("ratio");
      if (it == r.counters.end()) it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = double(it->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The rate of the first benchmark whose name starts with prefix; 0 if none.
  double rate(const std::string& prefix) const {
    for (const auto& [name, value] : rates)
      if (name.rfind(prefix, 0) == 0) return value;
    return 0;
  }
  std::map<std::string, double> rates;
};

}  // namespace bench
