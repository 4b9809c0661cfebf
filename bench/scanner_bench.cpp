// The disk scanner's cost per examined file (status, catalogue look-up, rules) in a walk over
// unchanged files, with 100,000 files in the catalogue, beside a plain lstat of the same files.
// Runs under a temporary QB_ROOT of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog/CFileList.h"
#include "catalog/CRuleMgr.h"
#include "common/CRegItemBase.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "service/CBkScanThread.h"
#include "service/CRegSettings.h"
#include "service/ServiceGlobals.h"
#include "trace/Trace.h"

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;      // 10,000 files on disk, walked
constexpr int kCatalogued = 100000;       // the rest are catalogued paths elsewhere

// Filled once by MakeMachine before the benchmarks run; BM_PlainLstat takes an index modulo its
// size, so it must not be empty.
std::vector<std::string> g_files;

std::string BackupRoot() { return qb::platform::UnderRoot("/data/"); }

// Builds the files, settings, catalogue and rules in that order; the rules come after the settings
// because the rule manager is constructed from them.
void MakeMachine() {
  const std::string root = BackupRoot();
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = root + "project" + std::to_string(d) + "/";
    qb::platform::MakeDirs(folder, 0755);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      g_files.push_back(folder + "file" + std::to_string(f) + ".txt");
      qb::platform::FileHandle file = qb::platform::OpenFile(g_files.back(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      qb::platform::WriteAll(file.Get(), "some text\n", 10);
    }
  }
  qb::platform::MakeDirs(qb::platform::UnderRoot("/etc"), 0755);
  qb::platform::FileHandle passwd =
      qb::platform::OpenFile(qb::platform::UnderRoot("/etc/passwd"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string line = "root:x:0:0::" + qb::platform::UnderRoot("/root") + ":/bin/sh\n";
  qb::platform::WriteAll(passwd.Get(), line.data(), line.size());

  CRegItemBase::SetDefaultRoot(CRegItemBase::Hive::LocalMachine);
  auto* settings = new CRegSettings;
  settings->m_BackupRoot.SetValue(root);
  // With one file a turn, an iteration of the scan benchmark stands for one examined file, so its
  // time can be set beside that of one lstat.
  settings->m_STNumFilesGet.SetValue(1);
  settings->m_nScanThreadState.SetValue(CBkScanThread::kStateRescan);
  g_regSettings.Publish(settings);

  auto* fileList = new CFileList;
  for (const std::string& file : g_files) fileList->AddItem(file, 0);
  // Numbering goes on from 10,000 to 99,999, which adds 90,000 paths; 12345, for example, becomes
  // folder123/note45.odt.
  for (int i = static_cast<int>(g_files.size()); i < kCatalogued; ++i) {
    fileList->AddItem("/home/user/documents/folder" + std::to_string(i / 100) + "/note" +
                          std::to_string(i % 100) + ".odt",
                      0);
  }
  g_fileList.Publish(fileList);

  auto* ruleMgr = new CRuleMgr(settings->GetRuleSettings());
  ruleMgr->Init();
  g_ruleMgr.Publish(ruleMgr);
}

// The scan thread's turns, driven from the benchmark.
class BenchScanThread : public CBkScanThread {
 public:
  using CBkScanThread::CBkScanThread;
  using CBkScanThread::OnStop;
};

void BM_ScannerExaminesOneFile(benchmark::State& state) {
  BenchScanThread scan("FileSystemScanThread", 50);
  scan.SetPaused(0);
  for (auto _ : state) scan.DoFileSystemScanWork();  // one file a turn; walks over and over
  scan.OnStop();
  // A rate of 1 per iteration, inverted, gives seconds per iteration: 1,000 iterations in 2 ms
  // make 500,000 a second, shown as 2 microseconds.
  state.counters["per_file"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScannerExaminesOneFile)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_PlainLstat(benchmark::State& state) {
  size_t next = 0;
  struct stat st {};
  for (auto _ : state) {
    benchmark::DoNotOptimize(::lstat(g_files[next].c_str(), &st));
    // The index wraps from 9,999 to 0, so the files are visited in turn however many iterations
    // the library picks.
    next = (next + 1) % g_files.size();
  }
  state.counters["per_file"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainLstat)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/qbscanbench.XXXXXX";
  if (!mkdtemp(root)) return 2;
  // MakeMachine builds its paths with UnderRoot, so the root has to be set first; mkdtemp has
  // already put the real name into the array.
  setenv("QB_ROOT", root, 1);
  tbdSetDebugLevel(TB_ERROR);
  tbdSetCategoryState(0, TB_ERROR);
  MakeMachine();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Ended in the reverse of the order they were published, so the settings are ended after the
  // rule manager built from them.
  g_ruleMgr.End();
  g_fileList.End();
  g_regSettings.End();
  std::error_code error;
  // The error_code form reports file system errors without throwing, so leftovers under /tmp still
  // leave the exit code at 0.
  std::filesystem::remove_all(root, error);
  return 0;
}
