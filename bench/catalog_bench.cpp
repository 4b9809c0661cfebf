// A catalogue of 1,000,000 files in 50,000 folders: memory per item, saving all three copies,
// loading one copy, and picking the next file to back up; and finding files in one folder of
// 10,000 or 100,000 files.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "catalog/CFileList.h"
#include "trace/Trace.h"

namespace {

constexpr int kProjects = 250;
constexpr int kFoldersPerProject = 200;  // 50,000 folders
constexpr int kFilesPerFolder = 20;      // 1,000,000 files
constexpr int64_t kFiles = int64_t{kProjects} * kFoldersPerProject * kFilesPerFolder;

std::string g_dir;
std::unique_ptr<CFileList> g_list;
int64_t g_rssBefore = 0;
int64_t g_rssAfter = 0;

int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return int64_t{resident} * sysconf(_SC_PAGESIZE);
}

std::string SavePath() { return g_dir + "/BackupData1.dat"; }

// Every twentieth file waits for a backup; the others are backed up.
CFileList& Catalogue() {
  if (g_list) return *g_list;
  g_list = std::make_unique<CFileList>();
  g_rssBefore = ResidentBytes();
  int64_t n = 0;
  for (int p = 0; p < kProjects; ++p) {
    for (int d = 0; d < kFoldersPerProject; ++d) {
      const std::string folder =
          "/home/user/projects/p" + std::to_string(p) + "/src/module" + std::to_string(d) + "/";
      for (int f = 0; f < kFilesPerFolder; ++f, ++n) {
        CRefPtr<CFileItem> item = g_list->AddItem(folder + "source_file_" + std::to_string(f) + ".cpp", 0);
        g_list->UpdateBackupStatus(item.get(), kFilePending, 1000 + n * 37 % 900000, 1690000000 + n, 0);
        if (n % 20 != 0) g_list->UpdateBackupStatus(item.get(), kFileBackedUp, -1, 0, 0);
      }
    }
  }
  g_rssAfter = ResidentBytes();
  return *g_list;
}

void BM_BytesPerItem(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(&Catalogue());
  state.counters["files"] = static_cast<double>(kFiles);
  state.counters["bytes_per_item"] = static_cast<double>(g_rssAfter - g_rssBefore) / kFiles;
}
BENCHMARK(BM_BytesPerItem)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SaveThreeCopies(benchmark::State& state) {
  CFileList& list = Catalogue();
  for (auto _ : state) {
    if (list.Flush(SavePath().c_str(), false, true) != 0) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveThreeCopies)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  Catalogue();
  double firstMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto list = std::make_unique<CFileList>();
    if (list->LoadFromFile(SavePath(), true) != 0) state.SkipWithError("load failed");
    if (firstMs == 0) {
      firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.PauseTiming();
    list.reset();
    state.ResumeTiming();
  }
  // The first load is into memory the process never touched, as at a service start.
  state.counters["first_load_ms"] = firstMs;
}
BENCHMARK(BM_Load)->Iterations(3)->Unit(benchmark::kMillisecond);

// Takes due files one by one; when none is left, hands them all back untimed.
void BM_GetNextBackupJob(benchmark::State& state) {
  CFileList& list = Catalogue();
  for (auto _ : state) {
    CRefPtr<CFileItem> item = list.GetNextBackupJob();
    if (!item) {
      state.PauseTiming();
      for (auto& held : list.GetInProgressItems()) {
        CTBCritSec hold(list.GetLock());
        held->SetInProgress(false);
      }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_GetNextBackupJob)->Unit(benchmark::kMicrosecond);

// Finds files of a folder that holds state.range(0) files, in a scattered order; the time per
// look-up should not grow with the folder.
void BM_FindInLargeFolder(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  CFileList list;
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    paths.push_back("/home/user/photos/IMG_" + std::to_string(100000 + i) + ".jpg");
    list.AddItem(paths.back(), 0);
  }
  size_t at = 0;
  for (auto _ : state) {
    at = (at + 7919) % paths.size();
    CRefPtr<CFileItem> item = list.FindItem(paths[at]);
    if (!item) state.SkipWithError("file not found");
    benchmark::DoNotOptimize(item.get());
  }
}
BENCHMARK(BM_FindInLargeFolder)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The catalogue is measured, not the trace log.
  tbdSetDebugLevel(TB_ERROR);
  char dir[] = "/tmp/qbcatalog.XXXXXX";
  if (!mkdtemp(dir)) return 2;
  g_dir = dir;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_list.reset();
  for (const char* suffix : {"", "2", "3"}) ::unlink((SavePath() + suffix).c_str());
  ::rmdir(dir);
  return 0;
}
