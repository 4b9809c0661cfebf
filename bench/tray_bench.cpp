// The Control Center's list views on whole catalogues: the radix sorter on the paths of
// 1,000,000 catalogued files beside std::stable_sort of the same keys, and the Backed up Files
// page loading, sorting and filtering a catalogue copy of 100,000 files (offscreen).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "catalog/CFileList.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "trace/Trace.h"
#include "tray/CFilesPropPage.h"
#include "tray/CRadixSorter.h"
#include "tray/TrayText.h"
#include "tray/UiMessageEvent.h"

namespace {

// A catalogue of files in folders of mixed case (and some names past ASCII), added in a random
// order so that the tree's order is not already the sorted one.
std::unique_ptr<CFileList> MakeCatalogue(int files) {
  const char* folders[] = {"Documents", "documents", "Photos", "src", "Src", "Übersicht", "projects", "Music"};
  std::vector<std::string> paths;
  paths.reserve(static_cast<size_t>(files));
  for (int n = 0; n < files; ++n) {
    const int folder = n / 20;
    paths.push_back("/home/user" + std::to_string(folder % 7) + "/" + folders[folder % 8] + "/project" +
                    std::to_string(folder / 8 % 500) + "/module" + std::to_string(folder) + "/file_" +
                    std::to_string(n % 20) + (n % 3 == 0 ? ".DOC" : ".txt"));
  }
  std::shuffle(paths.begin(), paths.end(), std::mt19937(42));
  auto list = std::make_unique<CFileList>();
  for (size_t n = 0; n < paths.size(); ++n) {
    CRefPtr<CFileItem> item = list->AddItem(paths[n], 0);
    list->UpdateBackupStatus(item.get(), kFilePending, 1000 + static_cast<int64_t>(n) * 37 % 900000, 1690000000, 0);
    if (n % 20 != 0) list->UpdateBackupStatus(item.get(), kFileBackedUp, -1, 0, 0);
  }
  return list;
}

struct PathKeys {
  std::unique_ptr<CFileList> list;
  std::vector<CFileItem*> items;
  std::vector<std::string> paths;
};

PathKeys& Million() {
  static PathKeys keys = [] {
    PathKeys made;
    made.list = MakeCatalogue(1000000);
    made.items = made.list->GetAllFiles();
    for (CFileItem* item : made.items) made.paths.push_back(item->GetFullPath());
    return made;
  }();
  return keys;
}

// Milliseconds of this thread's processor time: the machine may be busy with other work.
double CpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double MsSince(double start) { return CpuMs() - start; }

// Keys made from the paths and sorted, as a header click does.
void BM_RadixSorter(benchmark::State& state) {
  PathKeys& keys = Million();
  double keysMs = 0, sortMs = 0;
  for (auto _ : state) {
    double start = CpuMs();
    CRadixSorter sorter;
    sorter.Reset(static_cast<int>(keys.items.size()));
    for (size_t i = 0; i < keys.items.size(); ++i) sorter.AddStringKey(keys.paths[i].c_str(), keys.items[i]);
    keysMs += MsSince(start);
    start = CpuMs();
    if (sorter.Sort(false) != 0) state.SkipWithError("sort failed");
    sortMs += MsSince(start);
    benchmark::DoNotOptimize(sorter.GetHead());
  }
  state.counters["items"] = static_cast<double>(keys.items.size());
  state.counters["keys_ms"] = keysMs / static_cast<double>(state.iterations());
  state.counters["sort_ms"] = sortMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RadixSorter)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same keys (upper-cased paths) through std::stable_sort.
void BM_StableSort(benchmark::State& state) {
  PathKeys& keys = Million();
  double keysMs = 0, sortMs = 0;
  for (auto _ : state) {
    double start = CpuMs();
    std::vector<std::pair<std::string, CFileItem*>> sorted;
    sorted.reserve(keys.items.size());
    for (size_t i = 0; i < keys.items.size(); ++i) sorted.emplace_back(UpperCaseUtf8(keys.paths[i]), keys.items[i]);
    keysMs += MsSince(start);
    start = CpuMs();
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    sortMs += MsSince(start);
    benchmark::DoNotOptimize(sorted.data());
  }
  state.counters["items"] = static_cast<double>(keys.items.size());
  state.counters["keys_ms"] = keysMs / static_cast<double>(state.iterations());
  state.counters["sort_ms"] = sortMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StableSort)->Iterations(3)->Unit(benchmark::kMillisecond);

// The page loads the copy it finds (the service's third copy), sorts it by path and filters it
// by a search text, as after a reply and a typed search.
void BM_FilesPageLoadSortFilter(benchmark::State& state) {
  static const bool written = [] {
    std::unique_ptr<CFileList> list = MakeCatalogue(100000);
    qb::platform::MakeDirs(qb::platform::ProductDataDir());
    return list->Flush((qb::platform::ProductDataDir() + "BackupData1.dat").c_str(), false, true) == 0;
  }();
  if (!written) {
    state.SkipWithError("copy not written");
    return;
  }
  CQtUiSink sink;
  CFilesPropPage page(sink);
  double loadMs = 0, sortMs = 0, filterMs = 0;
  for (auto _ : state) {
    double start = CpuMs();
    page.LoadFileList(1);
    loadMs += MsSince(start);
    start = CpuMs();
    page.Sort();
    sortMs += MsSince(start);
    start = CpuMs();
    page.GetSearch().setText(QStringLiteral("DOCUMENTS/PROJECT1"));
    filterMs += MsSince(start);
    if (page.GetModel().GetItemCount() != 100000) state.SkipWithError("not loaded");
    page.GetSearch().clear();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["load_ms"] = loadMs / n;
  state.counters["sort_ms"] = sortMs / n;
  state.counters["filter_ms"] = filterMs / n;
}
BENCHMARK(BM_FilesPageLoadSortFilter)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The views are measured, not the trace log.
  tbdSetDebugLevel(TB_ERROR);
  char root[] = "/tmp/qbtray.XXXXXX";
  if (!mkdtemp(root)) return 2;
  setenv("QB_ROOT", root, 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code error;
  std::filesystem::remove_all(root, error);
  return 0;
}
