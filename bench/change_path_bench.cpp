// The service's change path without the kernel: change records from a fake monitor in this
// process through the driver manager (port, read and dispatch threads), the driver-event
// manager (filters, rules) and the settling cache, with 100,000 files in the catalogue.
// Reports records per second and heap allocations per record (counted by this program's
// operator new), for writes to catalogued files and for creations of new ones, and the cost
// of the settling turn that follows. Runs under a temporary QB_ROOT of its own.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/Roots.h"
#include "service/CTestOptions.h"
#include "service/FakeMonitor.h"
#include "service/MonitorTestSupport.h"
#include "service/QBMMgr.h"
#include "service/ServiceHost.h"
#include "support/TempDir.h"
#include "trace/Trace.h"

namespace {
// All allocations, and those of the service's read and dispatch threads (named "QBDrv...").
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_pathAllocations{0};
}  // namespace

// Counting replaces the allocator, which the address sanitizer keeps to itself: a sanitized
// build reports no allocation figure.
#ifndef __SANITIZE_ADDRESS__
namespace {
constexpr bool kCountsAllocations = true;

bool OnChangePathThread() {
  thread_local int onPath = -1;
  if (onPath < 0) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    onPath = std::strncmp(name, "QBDrv", 5) == 0 ? 1 : 0;
  }
  return onPath == 1;
}

void* Allocate(size_t size, size_t alignment = 0) {
  ++g_allocations;
  if (OnChangePathThread()) ++g_pathAllocations;
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, std::align_val_t alignment) { return Allocate(size, static_cast<size_t>(alignment)); }
void* operator new[](size_t size, std::align_val_t alignment) { return Allocate(size, static_cast<size_t>(alignment)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
#else
namespace {
constexpr bool kCountsAllocations = false;
}  // namespace
#endif

namespace {

constexpr int kCatalogued = 100000;
constexpr int kWrittenFiles = 1000;
constexpr int kRecordsPerRun = 200000;
constexpr uint64_t kStep = 1000;

std::string g_root;

struct Bench {
  qb::test::ServiceHost host;
  qb::test::FakeMonitor monitor;
  std::unique_ptr<qb::test::CountingManager> manager;
  uint32_t sequence = 1;
  int created = 0;
};
Bench* g_bench = nullptr;

// Queues the records while the monitor holds them back, then lets them go in steps smaller
// than the service's record pool (more at once would only measure how fast the pool overflows)
// and times how long the path takes to deliver them all; the allocations are counted meanwhile.
void Run(benchmark::State& state, std::vector<qb::test::RecordBytes>& records) {
  Bench& b = *g_bench;
  const uint64_t first = b.monitor.Released();
  b.monitor.SetReleaseLimit(first);
  for (qb::test::RecordBytes& record : records) b.monitor.Queue(record);
  const uint64_t delivered = b.manager->Records();
  const uint64_t allocations = g_allocations.load();
  const uint64_t pathAllocations = g_pathAllocations.load();
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t done = 0; done < records.size();) {
    done = std::min<uint64_t>(done + kStep, records.size());
    b.monitor.SetReleaseLimit(first + done);
    while (b.manager->Records() < delivered + done) std::this_thread::yield();
  }
  state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (kCountsAllocations) {
    const auto perRecord = [&](uint64_t now, uint64_t before) {
      return static_cast<double>(now - before) / static_cast<double>(records.size());
    };
    // The fake monitor's own work in this process counts in the first figure only.
    state.counters["allocs_per_record"] = perRecord(g_allocations.load(), allocations);
    state.counters["service_allocs_per_record"] = perRecord(g_pathAllocations.load(), pathAllocations);
  }
}

void Settle(benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  g_bench->manager->GetCache().DoWork();
  state.counters["turn_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_WritesToCatalogedFiles(benchmark::State& state) {
  Bench& b = *g_bench;
  std::vector<qb::test::RecordBytes> records;
  for (auto _ : state) {
    state.PauseTiming();
    records.clear();
    for (int i = 0; i < kRecordsPerRun; ++i) {
      qb::test::RecordFields fields;
      fields.type = qb::driver::kSmrModified;
      fields.sequence = b.sequence++;
      fields.file = g_root + "written/file" + std::to_string(i % kWrittenFiles) + ".txt";
      records.push_back(qb::test::MakeRecord(fields));
    }
    state.ResumeTiming();
    Run(state, records);
    Settle(state);
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerRun);
}
BENCHMARK(BM_WritesToCatalogedFiles)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CreationsOfNewFiles(benchmark::State& state) {
  Bench& b = *g_bench;
  std::vector<qb::test::RecordBytes> records;
  for (auto _ : state) {
    records.clear();
    for (int i = 0; i < kRecordsPerRun; ++i) {
      qb::test::RecordFields fields;
      fields.type = qb::driver::kSmrCreated;
      fields.sequence = b.sequence++;
      fields.file = g_root + "new/d" + std::to_string(b.created / 1000) + "/f" + std::to_string(b.created) + ".txt";
      ++b.created;
      records.push_back(qb::test::MakeRecord(fields));
    }
    Run(state, records);
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerRun);
}
BENCHMARK(BM_CreationsOfNewFiles)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char templ[] = "/tmp/qbchangebench.XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const std::string work = templ;
  setenv("QB_ROOT", work.c_str(), 1);
  g_root = qb::platform::UnderRoot("/data/");
  tbdSetCategoryState(0, 0);  // no trace lines in the measurements
  CTestOptions::Instance().Set(kTestNoTrace, 1);
  int rc = 1;
  {
    Bench bench;
    g_bench = &bench;
    std::string why;
    if (!bench.host.Start(g_root, nullptr, why)) {
      std::printf("change_path_bench: %s\n", why.c_str());
    } else {
      CFileList* list = g_fileList.Get();
      qb::platform::MakeDirs(g_root + "written", 0755);
      for (int i = 0; i < kWrittenFiles; ++i) {
        const std::string path = g_root + "written/file" + std::to_string(i) + ".txt";
        qb::test::WriteTextFile(path, "some text\n");
        list->AddItem(path, 0);
      }
      for (int i = kWrittenFiles; i < kCatalogued; ++i) {
        list->AddItem(g_root + "kept/f" + std::to_string(i / 1000) + "/n" + std::to_string(i) + ".odt", 0);
      }
      bench.monitor.SetLogPolls(false);
      bench.monitor.SetAttached({g_root.substr(0, g_root.size() - 1)});
      QBMMgrOptions options;
      options.driver = qb::test::FakeMonitorOptions();
      options.settleIntervalMs = 0;
      if (bench.monitor.Open() != 0) {
        std::printf("change_path_bench: the fake monitor's port did not open\n");
      } else {
        bench.manager = std::make_unique<qb::test::CountingManager>(options);
        if (bench.manager->Enable(1) != 0) {
          std::printf("change_path_bench: the driver did not start\n");
        } else {
          benchmark::Initialize(&argc, argv);
          benchmark::RunSpecifiedBenchmarks();
          benchmark::Shutdown();
          rc = 0;
        }
        bench.manager.reset();
      }
      bench.host.Stop();
    }
    g_bench = nullptr;
  }
  qb::test::RemoveTree(work);
  return rc;
}
