// Throughput of the backup pipelines against the command-line tools doing the same work on the
// same file in the same run (gzip -6 and rdiff), the delta size against rdiff's, the deflate
// element alone on noise and on mixed data against zlib, and the peak memory of a full backup
// as the file grows. Files go to $QB_BENCH_DIR, else a new folder
// under /tmp. Ratios above 1 mean the pipeline is faster than the tools.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench/BenchRun.h"
#include "client/jobs/CDeflateFilter.h"
#include "client/jobs/CRsyncSigCache.h"
#include "client/jobs/CUnbufferedFile.h"
#include "client/jobs/FileOpenModes.h"
#include "client/jobs/PipelineBuilders.h"
#include "client/jobs/PipelineTestSupport.h"
#include "platform/File.h"

using namespace QuilletBackup_Client;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kMainSize = 256 * kMiB;

class BenchFolder {
 public:
  BenchFolder() {
    m_path = qb::bench::MakeRunFolder("/tmp", "qbpipebench");
  }
  ~BenchFolder() {
    if (!m_path.empty()) std::system(("rm -rf '" + m_path + "'").c_str());
  }
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

BenchFolder& Folder() {
  static BenchFolder folder;
  return folder;
}

// Document-like data written in 1 MiB pieces.
bool MakeFile(const std::string& path, uint64_t size, uint32_t seed) {
  qb::platform::FileHandle f =
      qb::platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f.IsOpen()) return false;
  for (uint64_t done = 0; done < size; done += kMiB) {
    std::string piece = qb::test::MakeData(std::min<uint64_t>(kMiB, size - done), seed++);
    if (!qb::platform::WriteAll(f.Get(), piece.data(), piece.size())) return false;
  }
  return true;
}

// A copy of the file with one byte changed in every hundredth 2048-byte block.
bool MakeChangedCopy(const std::string& from, const std::string& to) {
  std::string data;
  if (!qb::platform::ReadFileToString(from, data)) return false;
  for (size_t pos = 1000; pos < data.size(); pos += 100 * 2048) data[pos] ^= 0x5A;
  return qb::platform::WriteFileAtomic(to, data);
}

using qb::bench::Seconds;

// Wall time of a shell command, or a negative value when it failed.
double TimeCommand(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return Seconds(start);
}

// Where a pipeline run spent its time on the caller's thread, in seconds.
struct Phases {
  double read = 0;
  double write = 0;
  double finish = 0;
};

// Reads path unbuffered and feeds it to head in 8192-byte blocks as a backup job does, then
// finishes, writes the signature header and closes the pipeline. The reader's buffer is 1 MiB:
// direct reads of 8 KiB each would cap the rate at the disk's per-request latency.
bool RunPipeline(const std::string& path, CPipelineElement& head, CTempFileSink* sigSink,
                 uint32_t hash, Phases* phases = nullptr) {
  Phases local;
  Phases& p = phases ? *phases : local;
  CUnbufferedFile in;
  int error = 0;
  if (!in.Open(path, path, modeRead | shareDenyNone | typeBinary, 1 << 20, &error)) return false;
  const uint8_t* data = nullptr;
  int64_t n;
  for (;;) {
    auto at = std::chrono::steady_clock::now();
    n = in.Read(8192, &data);
    auto read = std::chrono::steady_clock::now();
    p.read += std::chrono::duration<double>(read - at).count();
    if (n <= 0) break;
    const bool written = head.Write(data, 0, static_cast<size_t>(n));
    p.write += std::chrono::duration<double>(std::chrono::steady_clock::now() - read).count();
    if (!written) return false;
  }
  const auto finishing = std::chrono::steady_clock::now();
  bool ok = n == 0 && head.Finish() &&
            CRsyncSigCache::WriteHeader(sigSink->GetFile(), kSigHashCrc32, hash);
  head.Close();
  p.finish += std::chrono::duration<double>(std::chrono::steady_clock::now() - finishing).count();
  return ok;
}

const std::string& MainFile() {
  static std::string path;
  if (path.empty() && !Folder().Path().empty()) {
    std::string p = Folder().File("main.dat");
    if (MakeFile(p, kMainSize, 1)) path = p;
  }
  return path;
}

CBackupPipelineConfig Config(bool compress, uint32_t* sourceCrc, uint32_t* uploadCrc) {
  CBackupPipelineConfig c;
  c.generation = 1;
  c.compress = compress;
  c.tempFolder = Folder().File("temp");
  c.jobId = "bench";
  c.sourceCrc = sourceCrc;
  c.uploadCrc = uploadCrc;
  qb::platform::MakeDirs(c.tempFolder, 0700);
  return c;
}

void BM_FullBackupPipeline(benchmark::State& state) {
  const std::string& file = MainFile();
  if (file.empty()) {
    state.SkipWithError("cannot create the test file");
    return;
  }
  double ours = 0;
  for (auto _ : state) {
    uint32_t sourceCrc = 0, uploadCrc = 0;
    CBackupPipeline p;
    BuildFullBackupPipeline(Config(true, &sourceCrc, &uploadCrc), p);
    auto start = std::chrono::steady_clock::now();
    if (!RunPipeline(file, *p.head, p.sigSink, uploadCrc)) {
      state.SkipWithError("pipeline failed");
      return;
    }
    double t = Seconds(start);
    ours += t;
    state.SetIterationTime(t);
  }
  ours /= static_cast<double>(state.iterations());
  double gzip = TimeCommand("gzip -6 -c '" + file + "' > '" + Folder().File("main.gz") + "'");
  double rdiff = TimeCommand("rdiff -f -b 2048 -S 8 signature '" + file + "' '" +
                             Folder().File("main.sig") + "'");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMainSize));
  state.counters["MB/s"] = static_cast<double>(kMainSize) / 1e6 / ours;
  if (gzip > 0 && rdiff > 0) {
    state.counters["tools_MB/s"] = static_cast<double>(kMainSize) / 1e6 / (gzip + rdiff);
    state.counters["ratio_vs_gzip+rdiff"] = (gzip + rdiff) / ours;
  }
}
BENCHMARK(BM_FullBackupPipeline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DeltaPipeline(benchmark::State& state) {
  const std::string& file = MainFile();
  std::string changed = Folder().File("changed.dat");
  if (file.empty() || !MakeChangedCopy(file, changed)) {
    state.SkipWithError("cannot create the test files");
    return;
  }
  // The cached signature of the original, as its last backup left it.
  const std::string source = "/bench/main.dat";
  CRsyncSigCache cache(Folder().File("sigcache"));
  {
    uint32_t uploadCrc = 0;
    CBackupPipeline p;
    BuildFullBackupPipeline(Config(false, nullptr, &uploadCrc), p);
    if (!RunPipeline(file, *p.head, p.sigSink, uploadCrc) ||
        cache.StoreSig(DetachTempFile(*p.sigSink), source) != 0) {
      state.SkipWithError("cannot cache the signature");
      return;
    }
  }
  double ours = 0;
  Phases phases;
  std::string deltaPath;
  std::unique_ptr<CBackupPipeline> kept;
  for (auto _ : state) {
    uint32_t sourceCrc = 0, uploadCrc = 0;
    kept = std::make_unique<CBackupPipeline>();
    BuildDeltaBackupPipeline(Config(false, &sourceCrc, &uploadCrc), source, cache, *kept);
    if (kept->isFull) {
      state.SkipWithError("signature not usable");
      return;
    }
    auto start = std::chrono::steady_clock::now();
    if (!RunPipeline(changed, *kept->head, kept->sigSink, uploadCrc, &phases)) {
      state.SkipWithError("pipeline failed");
      return;
    }
    double t = Seconds(start);
    ours += t;
    state.SetIterationTime(t);
    deltaPath = kept->uploadSink->GetPath();
  }
  ours /= static_cast<double>(state.iterations());
  std::string refSig = Folder().File("ref.sig"), refDelta = Folder().File("ref.delta");
  TimeCommand("rdiff -f -b 2048 -S 8 signature '" + file + "' '" + refSig + "'");
  double rdiff = TimeCommand("rdiff -f delta '" + refSig + "' '" + changed + "' '" + refDelta + "'");
  double rdiffSig = TimeCommand("rdiff -f -b 2048 -S 8 signature '" + changed + "' '" +
                                Folder().File("changed.sig") + "'");
  std::string ourDelta, theirDelta;
  qb::platform::ReadFileToString(deltaPath, ourDelta);
  qb::platform::ReadFileToString(refDelta, theirDelta);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMainSize));
  state.counters["MB/s"] = static_cast<double>(kMainSize) / 1e6 / ours;
  state.counters["delta_bytes"] = static_cast<double>(ourDelta.size());
  state.counters["rdiff_delta_bytes"] = static_cast<double>(theirDelta.size());
  state.counters["delta_equal"] = ourDelta == theirDelta && !ourDelta.empty() ? 1 : 0;
  // Where the pipeline's own thread spent the time: waiting for reads, in the pipeline, at
  // the finish (the signature thread is not counted).
  const double runs = static_cast<double>(state.iterations());
  state.counters["read_ms"] = phases.read * 1000 / runs;
  state.counters["write_ms"] = phases.write * 1000 / runs;
  state.counters["finish_ms"] = phases.finish * 1000 / runs;
  if (rdiff > 0) {
    state.counters["rdiff_MB/s"] = static_cast<double>(kMainSize) / 1e6 / rdiff;
    state.counters["ratio_vs_rdiff_delta"] = rdiff / ours;
  }
  // The pipeline also makes the new signature; rdiff needs a second run for that.
  if (rdiff > 0 && rdiffSig > 0) state.counters["ratio_vs_rdiff_delta+sig"] = (rdiff + rdiffSig) / ours;
}
BENCHMARK(BM_DeltaPipeline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Counts what reaches it and keeps nothing.
class CountSink : public CPipelineElement {
 public:
  CountSink() : CPipelineElement(nullptr) {}
  bool Write(const uint8_t*, size_t, size_t length) override {
    bytes += length;
    return true;
  }
  uint64_t bytes = 0;

 protected:
  void OnClose() override {}
  bool OnFinish() override { return true; }
};

// The deflate element alone on data in memory, fed 8192 bytes at a time as a backup job does,
// beside zlib's one-call compress2 of the same data: its rate, and its output against zlib's.
// Cases: 256 MiB of noise (a 16 MiB piece over and over, farther apart than deflate's window),
// and 3.57 MB of noise, text and a run of one byte.
void BM_DeflateFilter(benchmark::State& state) {
  std::string data;
  uint64_t total = 0;
  if (state.range(0) == 0) {
    data = qb::test::MakeNoise(16 * kMiB, 7);
    total = 256 * kMiB;
  } else {
    data = qb::test::MakeNoise(2500000, 7) + qb::test::MakeData(770000, 8) + std::string(300000, '=');
    total = data.size();
  }
  uint64_t out = 0;
  double ours = 0;
  for (auto _ : state) {
    auto sink = std::make_unique<CountSink>();
    CountSink* counted = sink.get();
    CDeflateFilter deflate(std::move(sink), 8192, -1);
    auto start = std::chrono::steady_clock::now();
    for (uint64_t done = 0; done < total; done += 8192) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(8192, total - done));
      if (!deflate.Write(reinterpret_cast<const uint8_t*>(data.data()), done % data.size(), n)) {
        state.SkipWithError("deflate failed");
        return;
      }
    }
    const bool finished = deflate.Finish();
    const double t = Seconds(start);
    if (!finished) {
      state.SkipWithError("deflate failed");
      return;
    }
    ours += t;
    out = counted->bytes;
    state.SetIterationTime(t);
  }
  ours /= static_cast<double>(state.iterations());
  std::string whole;
  for (uint64_t done = 0; done < total; done += data.size()) whole += data.substr(0, total - done);
  uLongf zlibSize = compressBound(static_cast<uLong>(whole.size()));
  std::string zlibOut(zlibSize, '\0');
  auto start = std::chrono::steady_clock::now();
  compress2(reinterpret_cast<Bytef*>(zlibOut.data()), &zlibSize, reinterpret_cast<const Bytef*>(whole.data()),
            whole.size(), Z_DEFAULT_COMPRESSION);
  const double zlibTime = Seconds(start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["MB/s"] = static_cast<double>(total) / 1e6 / ours;
  state.counters["zlib_MB/s"] = static_cast<double>(total) / 1e6 / zlibTime;
  state.counters["out_pct"] = 100.0 * static_cast<double>(out) / static_cast<double>(total);
  state.counters["zlib_out_pct"] = 100.0 * static_cast<double>(zlibSize) / static_cast<double>(total);
}
BENCHMARK(BM_DeflateFilter)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The part of a restore that the job thread does for a compressed download: the CRC of the
// downloaded bytes, then inflate (which checks the stream's trailer), fed 256 KiB at a time as
// an unpaced restore is. Data: 64 MiB of text and 64 MiB of noise, deflated once by zlib.
// Its rate is of the restored bytes.
void BM_RestoreCrcInflate(benchmark::State& state) {
  std::string data = qb::test::MakeData(64 * kMiB, 3) + qb::test::MakeNoise(64 * kMiB, 4);
  uLongf packedSize = compressBound(static_cast<uLong>(data.size()));
  std::string packed(packedSize, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(data.data()),
            data.size(), Z_DEFAULT_COMPRESSION);
  packed.resize(packedSize);
  constexpr size_t kBlock = 256 * 1024;
  for (auto _ : state) {
    uint32_t crc = 0;
    auto sink = std::make_unique<CountSink>();
    CountSink* counted = sink.get();
    CCRCPipelineElement head(&crc, std::make_unique<CInflateFilter>(std::move(sink), 8192));
    auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < packed.size(); done += kBlock) {
      const size_t n = std::min(kBlock, packed.size() - done);
      if (!head.Write(reinterpret_cast<const uint8_t*>(packed.data()), done, n)) {
        state.SkipWithError("inflate failed");
        return;
      }
    }
    const bool finished = head.Finish();
    state.SetIterationTime(Seconds(start));
    if (!finished || counted->bytes != data.size() ||
        crc != static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(packed.data()), packed.size()))) {
      state.SkipWithError("restored bytes or CRC differ");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_RestoreCrcInflate)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Peak resident memory of the process in KiB since the last reset.
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

bool ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

void BM_PeakMemoryFullBackup(benchmark::State& state) {
  static std::map<int64_t, double> peaks;
  const uint64_t size = static_cast<uint64_t>(state.range(0)) * kMiB;
  std::string path = Folder().File("grow.dat");
  if (Folder().Path().empty() || !MakeFile(path, size, 2)) {
    state.SkipWithError("cannot create the test file");
    return;
  }
  long peak = -1;
  for (auto _ : state) {
    ResetPeakRss();
    long before = PeakRssKiB();
    uint32_t sourceCrc = 0, uploadCrc = 0;
    CBackupPipeline p;
    BuildFullBackupPipeline(Config(true, &sourceCrc, &uploadCrc), p);
    auto start = std::chrono::steady_clock::now();
    if (!RunPipeline(path, *p.head, p.sigSink, uploadCrc)) {
      state.SkipWithError("pipeline failed");
      return;
    }
    state.SetIterationTime(Seconds(start));
    peak = PeakRssKiB();
    state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  }
  qb::platform::RemoveFile(path);
  double peakMiB = static_cast<double>(peak) / 1024.0;
  peaks[state.range(0)] = peakMiB;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_rss_MiB"] = peakMiB;
  if (peaks.count(64) && peaks[64] > 0) state.counters["peak_vs_64MiB"] = peakMiB / peaks[64];
}
BENCHMARK(BM_PeakMemoryFullBackup)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
