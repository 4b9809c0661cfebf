// The signature store with 200,000 small signatures (a backup of that many files, or half of
// them restored beside): heap bytes its index holds per signature, and the time of a put, a
// look-up that finds the record and checks it, a look-up of a path it lacks, and a drop.
// Files go to $QB_BENCH_DIR, else a new folder under /tmp.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchRun.h"
#include "client/jobs/CSigStore.h"
#include "trace/Trace.h"

using QuilletBackup_Client::CSigStore;

namespace {

constexpr int kSigs = 200000;

std::string PathOf(int i) { return "/home/user/projects/p" + std::to_string(i / 400) + "/file_" + std::to_string(i) + ".dat"; }

// The signature of a 4 KiB file: the stream's header and two blocks of sums.
const std::string kSig(12 + 2 * 12, 's');

struct Store {
  std::string folder;
  std::unique_ptr<CSigStore> store;
  size_t heapBytes = 0;
};

Store& Filled() {
  static Store filled = [] {
    Store s;
    s.folder = qb::bench::MakeRunFolder("/tmp", "sigstore_bench");
    const size_t before = mallinfo2().uordblks;
    s.store = std::make_unique<CSigStore>(s.folder + "/" + CSigStore::kFileName);
    for (int i = 0; i < kSigs; ++i) s.store->PutSig(PathOf(i), kSig);
    s.heapBytes = mallinfo2().uordblks - before;
    return s;
  }();
  return filled;
}

void BM_HeapBytesPerSig(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(&Filled());
  state.counters["sigs"] = static_cast<double>(Filled().store->SigCount());
  state.counters["heap_bytes_per_sig"] = static_cast<double>(Filled().heapBytes) / kSigs;
}
BENCHMARK(BM_HeapBytesPerSig)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GetSig(benchmark::State& state) {
  CSigStore& store = *Filled().store;
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) paths.push_back(PathOf(i * 197 % kSigs));
  std::string bytes;
  size_t n = 0;
  for (auto _ : state) {
    if (!store.GetSig(paths[n++ % paths.size()], bytes)) state.SkipWithError("signature missing");
  }
}
BENCHMARK(BM_GetSig);

void BM_HasSigMissing(benchmark::State& state) {
  CSigStore& store = *Filled().store;
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) paths.push_back(PathOf(kSigs + i));
  size_t n = 0;
  for (auto _ : state) {
    if (store.HasSig(paths[n++ % paths.size()])) state.SkipWithError("unexpected signature");
  }
}
BENCHMARK(BM_HasSigMissing);

// Puts a signature and drops it again, so the index keeps its size.
void BM_PutAndDrop(benchmark::State& state) {
  CSigStore& store = *Filled().store;
  int i = 0;
  for (auto _ : state) {
    const std::string path = PathOf(kSigs + 1000 + i++ % 1000);
    if (!store.PutSig(path, kSig) || !store.DropSig(path)) state.SkipWithError("put or drop failed");
  }
}
BENCHMARK(BM_PutAndDrop);

}  // namespace

int main(int argc, char** argv) {
  // The store is measured, not the trace log.
  tbdSetDebugLevel(TB_ERROR);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Store& filled = Filled();
  filled.store.reset();
  std::filesystem::remove_all(filled.folder);
  return 0;
}
