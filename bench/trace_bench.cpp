// Cost of a filtered-out trace call and throughput of lines written to the log file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "trace/Trace.h"

static void BM_FilteredOut(benchmark::State& state) {
  // Registered before the loop, so only the call that state 0 filters out is timed.
  int cat = tbdRegisterCategory("bench.off");
  tbdSetCategoryState(cat, 0);
  for (auto _ : state) benchmark::DoNotOptimize(tbdprintf(TbCode(TB_INFO, cat), "never %d\n", 1));
}
BENCHMARK(BM_FilteredOut);

static void BM_LinesToFile(benchmark::State& state) {
  char dir[] = "/tmp/qbbench.XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string log = std::string(dir) + "/bench.log";
  tbdSetOutputFile(log.c_str(), 0, 64ull << 20);
  tbdSetBuffering(1);
  int64_t i = 0;
  for (auto _ : state) tbdprintf(TB_INFO, "CBench::Line number %lld of the run\n", static_cast<long long>(++i));
  // Buffering ends and the output is detached before the files are removed, so later trace lines
  // don't go to them.
  tbdSetBuffering(0);
  tbdSetOutputFile(nullptr, 0, 0);
  unlink(log.c_str());
  std::string roll = std::string(dir) + "/bench2.log";
  // rmdir takes only an empty folder, so a bench2.log has to go too; where there is none, unlink
  // fails and the result is ignored.
  unlink(roll.c_str());
  rmdir(dir);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinesToFile);

BENCHMARK_MAIN();
