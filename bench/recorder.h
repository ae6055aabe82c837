// A console reporter that also keeps each benchmark's wall and CPU time per iteration (ns),
// by its function name and, for a benchmark with arguments, "/" and the arguments
// ("BM_FromDB/10000"): the median when the run was repeated, else the single run's. Runs
// that failed are left out.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace qv::bench {

class Recorder : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real = 0, cpu = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if ((r.run_type != Run::RT_Iteration && !median) || r.iterations <= 0 || r.error_occurred) {
        continue;
      }
      const auto n = static_cast<double>(r.iterations);
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      times[name] = {r.real_accumulated_time * 1e9 / n, r.cpu_accumulated_time * 1e9 / n};
    }
  }
  std::map<std::string, Times> times;
};

}  // namespace qv::bench
