// The snapshot a backup takes of a large file where the file system shares no extents (ext4):
// the snapshot library's checked copy (loaded and called as the backup job does) beside cp of
// the same file in the same run, and the snapshot's whole life as the job spends it: the copy,
// the pipeline's reading of it from start to end, directly (bypassing the page cache) or
// through the cache, and its release. The file (1 GiB, or $QB_BENCH_SNAPSHOT_MB MiB; half text,
// half random, as e2e_backup makes it) goes to a new folder under $QB_BENCH_DIR, else /var/tmp
// (a local disk); the snapshot store is made at the top of that folder's mount and removed with
// every snapshot. Settings go to a $QB_ROOT of the run's own. Ratios above 1 mean cp is faster.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/BenchRun.h"
#include "client/jobs/CShadowCopyHelper.h"
#include "client/jobs/CUnbufferedFile.h"
#include "client/jobs/FileOpenModes.h"
#include "platform/File.h"

using namespace QuilletBackup_Client;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

uint64_t FileSize() {
  const char* given = getenv("QB_BENCH_SNAPSHOT_MB");
  const uint64_t mb = given ? std::strtoull(given, nullptr, 10) : 0;
  return (mb ? mb : 1024) * kMiB;
}

using qb::bench::Seconds;

// The run's folder with the big file, and a root for the settings.
class Rig {
 public:
  Rig() {
    m_path = qb::bench::MakeRunFolder("/var/tmp", "qbsnapbench");
    if (m_path.empty()) return;
    setenv("QB_ROOT", (m_path + "/root").c_str(), 1);
    qb::platform::MakeDirs(m_path + "/root", 0700);
    CShadowCopyHelper::SetLibraryFolder(QB_SNAPLIB_DIR);
    m_ok = MakeFile(File());
  }
  ~Rig() {
    if (!m_path.empty()) std::system(("rm -rf '" + m_path + "'").c_str());
  }
  bool Ok() const { return m_ok; }
  std::string File() const { return m_path + "/big.bin"; }
  std::string Copy() const { return m_path + "/copy.bin"; }

 private:
  // Half a line of text repeated, half pseudo-random bytes, then on disk.
  static bool MakeFile(const std::string& path) {
    qb::platform::FileHandle f = qb::platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!f.IsOpen()) return false;
    const std::string line = "A line of text in the big file, the same each time, compressed well by deflate.\n";
    std::string piece;
    while (piece.size() < kMiB) piece += line;
    piece.resize(kMiB);
    uint64_t seed = 88172645463325252ull;
    const uint64_t size = FileSize();
    for (uint64_t done = 0; done < size; done += kMiB) {
      if (done >= size / 2) {
        for (size_t i = 0; i < piece.size(); i += 8) {
          seed ^= seed << 13;
          seed ^= seed >> 7;
          seed ^= seed << 17;
          for (size_t b = 0; b < 8; ++b) piece[i + b] = static_cast<char>(seed >> (8 * b));
        }
      }
      if (!qb::platform::WriteAll(f.Get(), piece.data(), piece.size())) return false;
    }
    return qb::platform::SyncFile(f.Get());
  }

  std::string m_path;
  bool m_ok = false;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

// Reads the file from start to end as the job's pipeline does; false on a read error.
bool ReadAll(const std::string& path, const std::string& volumePath, bool throughCache) {
  CUnbufferedFile input;
  if (throughCache) input.ReadThroughCache();
  int error = 0;
  if (!input.Open(path, volumePath, modeRead | typeBinary, kSequentialReadBuffer, &error)) return false;
  const uint8_t* data = nullptr;
  for (;;) {
    const int64_t n = input.Read(kUnpacedJobBlockSize, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    benchmark::DoNotOptimize(data);
  }
}

double g_cpSeconds = 0;

void BM_Cp(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.Ok()) {
    state.SkipWithError("no big file");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(("cp '" + rig.File() + "' '" + rig.Copy() + "'").c_str()) != 0) {
      state.SkipWithError("cp failed");
      return;
    }
    g_cpSeconds = Seconds(start);
    state.SetIterationTime(g_cpSeconds);
    qb::platform::RemoveFile(rig.Copy());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize()));
}
BENCHMARK(BM_Cp)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

// Arg 0: the copy alone. Arg 1: the copy, then the pipeline's direct read, then the release.
// Arg 2: the same with the read through the page cache.
void BM_Snapshot(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.Ok()) {
    state.SkipWithError("no big file");
    return;
  }
  double copy = 0, read = 0, release = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto helper = std::make_unique<CShadowCopyHelper>();
    if (helper->CreateShadowCopy(rig.File()) != 0) {
      state.SkipWithError("no snapshot");
      return;
    }
    copy += Seconds(start);
    auto phase = std::chrono::steady_clock::now();
    if (state.range(0) > 0 && !ReadAll(helper->GetShadowPath(), rig.File(), state.range(0) == 2)) {
      state.SkipWithError("read failed");
      return;
    }
    read += Seconds(phase);
    phase = std::chrono::steady_clock::now();
    helper.reset();
    release += Seconds(phase);
    state.SetIterationTime(Seconds(start));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["copy_s"] = copy / n;
  state.counters["read_s"] = read / n;
  state.counters["release_s"] = release / n;
  if (g_cpSeconds > 0) state.counters["copy_vs_cp"] = copy / n / g_cpSeconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize()));
}
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
