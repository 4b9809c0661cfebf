// The change monitor under load: 100,000 small files extracted by tar onto a loop-mounted ext4
// without the monitor and with it (a client draining its port as the service does). Reports
// the wall-time overhead, the records received and the records lost (sequence gaps and queue
// dump flags), and, since wall time moves with the machine's other load, tar's CPU time and the
// monitor's. A third run extracts under the backup root while the service's own change path
// (driver manager, driver-event manager, settling cache) drains the monitor, settles, and
// compares the catalogue's items with the files extracted. Needs root, mkfs.ext4, tar and loop
// devices; skipped otherwise.
//
// The unpack workload: a tree of 49,593 files unpacked and deleted under the backup root, with
// nothing watching, with `fatrace -c`, with `inotifywait -mr` and with the service's change
// path and the monitor, the four rotated over five rounds: the medians and their ratios to
// nothing. And writes outside the backup roots: the CPU the monitor and the service spend on
// them, and the records lost. bench/monitor_unpack installs fatrace and inotifywait and runs
// these; without them their rows are left out. The monitor's cost while the machine goes about
// its own work, and how long the change path takes to start beside many mounted file systems.
// And files cut by their paths by a process holding many descriptors: the monitor's CPU per cut.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "catalog/CFileList.h"
#include "driver/ChangeRecord.h"
#include "platform/ByteOrder.h"
#include "platform/File.h"
#include "platform/FilterPort.h"
#include "platform/Thread.h"
#include "service/CTestOptions.h"
#include "service/MonitorTestSupport.h"
#include "service/ServiceHost.h"
#include "support/ChildProcess.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"
#include "trace/Trace.h"

extern char** environ;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kFiles = kFolders * kFilesPerFolder;
constexpr uint32_t kWaitMs = 5000;

std::string g_work;
std::string g_archive;
std::string g_treeArchive;
std::string g_mount;
double g_plainSeconds = 0;
double g_plainCpuSeconds = 0;

// One ustar header block.
std::string TarHeader(const std::string& name, size_t size, char type) {
  std::string h(512, '\0');
  auto put = [&](size_t at, size_t width, const std::string& text) { h.replace(at, std::min(width, text.size()), text); };
  auto octal = [](uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", digits, static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  put(0, 100, name);
  put(100, 8, octal(type == '5' ? 0755 : 0644, 7));
  put(108, 8, octal(0, 7));
  put(116, 8, octal(0, 7));
  put(124, 12, octal(size, 11));
  put(136, 12, octal(1700000000, 11));
  put(148, 8, "        ");
  h[156] = type;
  put(257, 6, std::string("ustar\0", 6));
  put(263, 2, "00");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, 8, octal(sum, 6) + std::string("\0 ", 2));
  return h;
}

bool MakeArchive(const std::string& path) {
  qb::platform::AtomicFileWriter out;
  if (!out.Open(path)) return false;
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = "d" + std::to_string(d) + "/";
    if (!out.Write(TarHeader(folder, 0, '5'))) return false;
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string body = "file " + std::to_string(d * kFilesPerFolder + f) + std::string(100 + f % 300, 'x');
      std::string block = TarHeader(folder + "f" + std::to_string(f) + ".txt", body.size(), '0') + body;
      block.resize((block.size() + 511) / 512 * 512, '\0');
      if (!out.Write(block)) return false;
    }
  }
  return out.Write(std::string(1024, '\0')) && out.Commit();
}

// The unpack workload's tree: 49,593 files of 100 B to 3 KB, 30 to a folder, two levels deep.
constexpr int kTreeFiles = 49593;
constexpr int kTreeFilesPerFolder = 30;

bool MakeTreeArchive(const std::string& path) {
  qb::platform::AtomicFileWriter out;
  if (!out.Open(path)) return false;
  std::string made;
  for (int i = 0; i < kTreeFiles; ++i) {
    const int folder = i / kTreeFilesPerFolder;
    const std::string top = "tree/p" + std::to_string(folder / 40) + "/";
    const std::string leaf = top + "q" + std::to_string(folder % 40) + "/";
    if (folder % 40 == 0 && i % kTreeFilesPerFolder == 0 && !out.Write(TarHeader(top, 0, '5'))) return false;
    if (i % kTreeFilesPerFolder == 0 && !out.Write(TarHeader(leaf, 0, '5'))) return false;
    const std::string body = "source " + std::to_string(i) + std::string(100 + (i * 37) % 3000, 's');
    std::string block = TarHeader(leaf + "s" + std::to_string(i) + ".c", body.size(), '0') + body;
    block.resize((block.size() + 511) / 512 * 512, '\0');
    if (!out.Write(block)) return false;
  }
  return out.Write(std::string(1024, '\0')) && out.Commit();
}

double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of a running process (or "self"): the sum over its threads of their time on a
// CPU, from /proc/<pid>/task/*/schedstat (nanoseconds; the clock ticks of /proc/<pid>/stat
// are too coarse for a few microseconds an event).
double CpuSecondsOf(const std::string& pid) {
  double seconds = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::string stat;
    unsigned long long ns = 0;
    if (qb::platform::ReadFileToString(task.path().string() + "/schedstat", stat) &&
        std::sscanf(stat.c_str(), "%llu", &ns) == 1) {
      seconds += static_cast<double>(ns) / 1e9;
    }
  }
  return seconds;
}
double CpuSecondsOf(pid_t pid) { return CpuSecondsOf(std::to_string(pid)); }

// The process running the program at path, or -1.
pid_t FindProgram(const std::string& path) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == path) return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

// Extracts the archive into a new folder: the wall time (-1 when tar failed) and tar's CPU time.
double Extract(const std::string& into, double& cpuSeconds) {
  qb::platform::MakeDirs(into, 0755);
  const double cpuBefore = ChildrenCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  const int rc = qb::test::RunProgram({"tar", "-xf", g_archive, "-C", into}, out);
  if (rc != 0) std::printf("tar: %s\n", out.c_str());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cpuSeconds = ChildrenCpuSeconds() - cpuBefore;
  return rc == 0 ? seconds : -1;
}

// The monitor program and a client that drains it as the service's read thread does.
class MonitorRun {
 public:
  // scope: the folders the monitor reports (none: every change).
  bool Start(const std::vector<std::string>& scope = {}) {
    char* argv[] = {const_cast<char*>(QB_MONITOR_PROGRAM), nullptr};
    if (posix_spawn(&m_pid, QB_MONITOR_PROGRAM, nullptr, nullptr, argv, environ) != 0) return false;
    int32_t refusal = 0;
    for (int i = 0; i < 500 && m_client.Connect(qb::driver::MonitorPortPath(), kWaitMs, refusal) != 0; ++i) {
      usleep(10000);
    }
    if (!m_client.IsConnected()) return false;
    int32_t status = 0;
    uint32_t bytes = 0;
    uint8_t out[8];
    for (const auto& block : {qb::driver::MakeDrvCommand(qb::driver::kCmdSetDbgOutFlags, 0),
                              qb::driver::MakeDrvCommand(qb::driver::kCmdSetOpModeNormal, 1),
                              qb::driver::MakeDrvCommand(qb::driver::kCmdSetWriteReportInterval, 30000)}) {
      m_client.SendMessage(qb::platform::kPortCommand, {reinterpret_cast<const char*>(block.data()), block.size()},
                           out, sizeof out, kWaitMs, status, bytes);
    }
    m_client.SendMessage(qb::platform::kPortAttach, g_mount, out, sizeof out, kWaitMs, status, bytes);
    if (status != qb::platform::kStatusSuccess) return false;
    if (!scope.empty()) {
      std::string folders;
      for (const std::string& folder : scope) folders.append(folder).push_back('\0');
      m_client.SendMessage(qb::platform::kPortScope, folders, out, sizeof out, kWaitMs, status, bytes);
      if (status != qb::platform::kStatusSuccess) return false;
    }
    m_reader = std::thread([this] { Drain(); });
    return true;
  }

  // Waits until the records stop coming, then ends the reader and the monitor.
  void Stop() {
    uint64_t last = ~0ull;
    while (m_records.load() != last) {
      last = m_records.load();
      usleep(500000);
    }
    m_stop = true;
    if (m_reader.joinable()) m_reader.join();
    m_client.Close();
    m_cpuSeconds = CpuSecondsOf(m_pid);
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status;
      ::waitpid(m_pid, &status, 0);
    }
  }

  uint64_t Records() const { return m_records.load(); }
  // Since its start (after Stop).
  double CpuSeconds() const { return m_cpuSeconds; }
  // So far (while it runs).
  double CpuSecondsNow() const { return CpuSecondsOf(m_pid); }
  uint64_t Lost() const { return m_lost.load(); }
  uint64_t Dumps() const { return m_dumps.load(); }

 private:
  // Like the service's read thread, at the highest priority.
  void Drain() {
    qb::platform::SetCurrentThreadPriority(2);
    std::vector<uint8_t> buffer(qb::driver::kMaxRecordsPerReply * qb::driver::kSmrRecordSize);
    const auto block = qb::driver::MakeDrvCommand(qb::driver::kCmdGetSmrLog, 0);
    uint32_t expected = 0;
    while (!m_stop) {
      int32_t status = 0;
      uint32_t bytes = 0;
      // The monitor holds the answer until it has records (or a moment passed).
      if (m_client.SendMessage(qb::platform::kPortWaitCommand,
                               {reinterpret_cast<const char*>(block.data()), block.size()}, buffer.data(),
                               static_cast<uint32_t>(buffer.size()), kWaitMs, status, bytes) != 0) {
        return;
      }
      for (size_t at = 0; at + qb::driver::kSmrRecordSize <= bytes; at += qb::driver::kSmrRecordSize) {
        const uint8_t* r = buffer.data() + at;
        const uint32_t sequence = qb::platform::LoadLe32(r + qb::driver::smr::kSequenceNumber);
        if (expected && sequence != expected) m_lost += sequence - expected;
        expected = sequence + 1;
        if (qb::platform::LoadLe32(r + qb::driver::smr::kFlags) & qb::driver::kSmrFlagQueueDumped) ++m_dumps;
        ++m_records;
      }
    }
  }

  pid_t m_pid = -1;
  double m_cpuSeconds = 0;
  qb::platform::FilterPortClient m_client{0};
  std::thread m_reader;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_records{0};
  std::atomic<uint64_t> m_lost{0};
  std::atomic<uint64_t> m_dumps{0};
};

void BM_ExtractWithoutMonitor(benchmark::State& state) {
  int run = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double seconds = Extract(g_mount + "/plain" + std::to_string(run++), cpu);
    if (seconds < 0) state.SkipWithError("tar failed");
    state.SetIterationTime(seconds);
    g_plainSeconds = seconds;
    g_plainCpuSeconds = cpu;
  }
  state.counters["files"] = kFiles;
  state.counters["tar_cpu_s"] = cpu;
}
BENCHMARK(BM_ExtractWithoutMonitor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ExtractWithMonitor(benchmark::State& state) {
  MonitorRun monitor;
  if (!monitor.Start()) {
    state.SkipWithError("the monitor did not start");
    monitor.Stop();
    return;
  }
  int run = 0;
  double seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    seconds = Extract(g_mount + "/watched" + std::to_string(run++), cpu);
    if (seconds < 0) state.SkipWithError("tar failed");
    state.SetIterationTime(seconds);
  }
  monitor.Stop();
  state.counters["files"] = kFiles;
  state.counters["records"] = static_cast<double>(monitor.Records());
  state.counters["lost"] = static_cast<double>(monitor.Lost());
  state.counters["dumps"] = static_cast<double>(monitor.Dumps());
  if (g_plainSeconds > 0) state.counters["overhead_pct"] = (seconds / g_plainSeconds - 1) * 100;
  // What does not depend on the machine's other load: tar's own CPU time and the monitor's.
  state.counters["tar_cpu_s"] = cpu;
  if (g_plainCpuSeconds > 0) state.counters["tar_cpu_overhead_pct"] = (cpu / g_plainCpuSeconds - 1) * 100;
  state.counters["monitor_cpu_us_per_file"] = monitor.CpuSeconds() * 1e6 / kFiles;
}
BENCHMARK(BM_ExtractWithMonitor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The service's objects around the backup root, with the image attached and no trace; false
// (the benchmark skipped with the reason) when they cannot start.
bool StartHost(qb::test::ServiceHost& host, const std::string& backupRoot, benchmark::State& state) {
  std::string why;
  if (!host.Start(backupRoot, nullptr, why)) {
    state.SkipWithError(why.c_str());
    return false;
  }
  g_regSettings.Get()->m_ExtraAttachMounts.SetValue(g_mount);
  CTestOptions::Instance().Set(kTestNoTrace, 1);
  return true;
}

// The service's change path drains the monitor while tar extracts under the backup root.
void BM_ExtractThroughTheService(benchmark::State& state) {
  const std::string backupRoot = g_mount + "/service/";
  qb::test::ServiceHost host;
  if (!StartHost(host, backupRoot, state)) return;
  qb::test::TestClock settling;
  QBMMgrOptions options;
  options.driver.programPath = QB_MONITOR_PROGRAM;
  options.driver.mountInfoPath = g_work + "/mountinfo";  // none: only the image is attached
  options.clock = settling.Function();
  options.settleIntervalMs = 0;
  auto manager = std::make_unique<qb::test::CountingManager>(options);
  if (manager->Enable(1) != 0) {
    state.SkipWithError("the driver did not start");
    manager.reset();
    host.Stop();
    return;
  }
  double seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    seconds = Extract(backupRoot, cpu);
    if (seconds < 0) state.SkipWithError("tar failed");
    state.SetIterationTime(seconds);
  }
  // Until the records stop coming, then one settling turn past the settling time.
  uint64_t last = ~0ull;
  while (manager->Records() != last) {
    last = manager->Records();
    usleep(500000);
  }
  settling.Advance(5000);
  const auto start = std::chrono::steady_clock::now();
  manager->GetCache().DoWork();
  const double settleMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  size_t catalogued = 0;
  if (auto paths = g_fileList.Get()->GetAllFilePaths()) {
    for (const std::string& path : *paths) catalogued += path.compare(0, backupRoot.size(), backupRoot) == 0;
  }
  manager.reset();
  host.Stop();
  state.counters["files"] = kFiles;
  state.counters["records"] = static_cast<double>(last);
  state.counters["catalogued"] = static_cast<double>(catalogued);
  state.counters["missing"] = static_cast<double>(kFiles) - static_cast<double>(catalogued);
  state.counters["settle_ms"] = settleMs;
  if (g_plainSeconds > 0) state.counters["overhead_pct"] = (seconds / g_plainSeconds - 1) * 100;
}
BENCHMARK(BM_ExtractThroughTheService)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Creates files of 4 KiB in a new folder, then rewrites each: the wall time, or -1.
double CreateAndRewrite(const std::string& folder, int files) {
  if (!qb::platform::MakeDirs(folder, 0755)) return -1;
  const std::string block(4096, 'q');
  const auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < files; ++i) {
      qb::platform::FileHandle file = qb::platform::OpenFile(folder + "/f" + std::to_string(i), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (!file.IsOpen() || !qb::platform::WriteAll(file.Get(), block.data(), block.size())) return -1;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// 50,000 files of 4 KiB created and rewritten, without and with the monitor and a reader that
// drains it as the service does, the two interleaved five times: the ratio of the medians and
// the monitor's CPU time per 1,000 records (and per file). Argument 0: the monitor reports
// every change; 1: the files lie outside the folders it reports, as most writes do.
void BM_CreateAndRewriteInterleaved(benchmark::State& state) {
  const bool outside = state.range(0) != 0;
  constexpr int kWriteFiles = 50000;
  constexpr int kRounds = 5;
  std::vector<double> plain;
  std::vector<double> watched;
  double monitorCpu = 0;
  uint64_t records = 0;
  uint64_t lost = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string folder = g_mount + "/rewrite" + std::to_string(round);
      const double without = CreateAndRewrite(folder + "p", kWriteFiles);
      qb::test::RemoveTree(folder + "p");
      MonitorRun monitor;
      if (!monitor.Start(outside ? std::vector<std::string>{g_mount + "/backup/"} : std::vector<std::string>{})) {
        state.SkipWithError("the monitor did not start");
        monitor.Stop();
        return;
      }
      const double with = CreateAndRewrite(folder + "m", kWriteFiles);
      monitor.Stop();
      qb::test::RemoveTree(folder + "m");
      if (without < 0 || with < 0) {
        state.SkipWithError("writing failed");
        return;
      }
      plain.push_back(without);
      watched.push_back(with);
      monitorCpu += monitor.CpuSeconds();
      records += monitor.Records();
      lost += monitor.Lost();
    }
    state.SetIterationTime(Median(watched));
  }
  state.counters["plain_median_s"] = Median(plain);
  state.counters["watched_median_s"] = Median(watched);
  state.counters["ratio"] = Median(plain) > 0 ? Median(watched) / Median(plain) : 0;
  state.counters["records"] = static_cast<double>(records);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["monitor_cpu_ms_per_1000_records"] = records ? monitorCpu * 1e6 / static_cast<double>(records) : 0;
  state.counters["monitor_cpu_us_per_file"] = monitorCpu * 1e6 / (kRounds * kWriteFiles);
}
BENCHMARK(BM_CreateAndRewriteInterleaved)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A process holding many descriptors (as many as it may, all of /dev/null, none of the files)
// cuts files in the backup folder by their paths, a thousand times a millisecond apart, while
// the monitor reports that folder; beside it, a process holding a few does the same. The
// monitor's CPU time per cut: looking for an open of the file for writing among what the
// process holds must cost little whatever it holds. Argument 0: a few descriptors; 1: many.
void BM_CutsByAProcessHoldingManyDescriptors(benchmark::State& state) {
  const bool many = state.range(0) != 0;
  constexpr int kCuts = 1000;
  constexpr int kCutFiles = 50;
  const std::string folder = g_mount + "/backup/cuts" + std::to_string(state.range(0)) + "/";
  std::vector<std::string> files;
  for (int i = 0; i < kCutFiles; ++i) {
    files.push_back(folder + "f" + std::to_string(i) + ".doc");
    if (!qb::platform::MakeDirs(folder, 0755) || !qb::test::WriteTextFile(files.back(), std::string(4096, 'c'))) {
      state.SkipWithError("cannot write the files");
      return;
    }
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t most = std::min<rlim_t>(limit.rlim_max, 20000);
  const rlim_t held = many ? most - 64 : 0;
  double monitorCpu = 0;
  uint64_t records = 0;
  for (auto _ : state) {
    MonitorRun monitor;
    if (!monitor.Start({g_mount + "/backup/"})) {
      state.SkipWithError("the monitor did not start");
      monitor.Stop();
      return;
    }
    const double cpuBefore = monitor.CpuSecondsNow();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit raised{most, limit.rlim_max};
      const int null = ::open("/dev/null", O_RDONLY);
      if (setrlimit(RLIMIT_NOFILE, &raised) != 0 || null < 0) _exit(1);
      for (rlim_t i = 0; i < held; ++i) {
        if (dup(null) < 0) _exit(2);
      }
      for (int i = 0; i < kCuts; ++i) {
        if (truncate(files[i % kCutFiles].c_str(), 1 + i % 4000) != 0) _exit(3);
        usleep(1000);
      }
      _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the cutting process failed");
      monitor.Stop();
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    monitor.Stop();
    monitorCpu = monitor.CpuSeconds() - cpuBefore;
    records = monitor.Records();
  }
  state.counters["cuts"] = kCuts;
  state.counters["descriptors_held"] = static_cast<double>(held);
  state.counters["records"] = static_cast<double>(records);
  state.counters["monitor_us_per_cut"] = monitorCpu * 1e6 / kCuts;
}
BENCHMARK(BM_CutsByAProcessHoldingManyDescriptors)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// What watches the unpack workload.
enum class Watch { kNothing, kFatrace, kInotifywait, kService };
constexpr Watch kWatches[] = {Watch::kNothing, Watch::kFatrace, Watch::kInotifywait, Watch::kService};
const char* WatchName(Watch watch) {
  switch (watch) {
    case Watch::kNothing: return "nothing";
    case Watch::kFatrace: return "fatrace";
    case Watch::kInotifywait: return "inotifywait";
    case Watch::kService: return "service";
  }
  return "";
}

bool HasProgram(const std::string& name) {
  std::string out;
  return qb::test::RunProgram({"/bin/sh", "-c", "command -v " + name}, out) == 0;
}

// The service's change path in this process with the real monitor and settling clock, the
// backup root the hosts; CPU time is this process's and the monitor's.
class ServiceRun {
 public:
  // machineMounts: the machine's fixed disks are attached too, as the service does.
  bool Start(bool machineMounts = false) {
    QBMMgrOptions options;
    options.driver.programPath = QB_MONITOR_PROGRAM;
    // None: only the image is attached.
    if (!machineMounts) options.driver.mountInfoPath = g_work + "/mountinfo";
    m_manager = std::make_unique<qb::test::CountingManager>(options);
    const auto start = std::chrono::steady_clock::now();
    if (m_manager->Enable(1) != 0) return false;
    m_enableSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m_monitor = FindProgram(QB_MONITOR_PROGRAM);
    m_monitorCpu = m_monitor > 0 ? CpuSecondsOf(m_monitor) : 0;
    m_selfCpu = CpuSecondsOf("self");
    return true;
  }
  // Waits until the records stop coming; the CPU seconds spent since Start.
  double Stop(double& monitorCpu) {
    uint64_t last = ~0ull;
    while (m_manager->Records() != last) {
      last = m_manager->Records();
      usleep(300000);
    }
    monitorCpu = m_monitor > 0 ? CpuSecondsOf(m_monitor) - m_monitorCpu : 0;
    const double self = CpuSecondsOf("self") - m_selfCpu;
    m_losses = m_manager->Losses();
    m_manager.reset();
    return self;
  }
  uint64_t Records() const { return m_manager ? m_manager->Records() : 0; }
  // Records that said records were lost before them (after Stop).
  uint64_t Losses() const { return m_losses; }
  // How long the change path took to start: the monitor loaded and attached.
  double EnableSeconds() const { return m_enableSeconds; }

 private:
  std::unique_ptr<qb::test::CountingManager> m_manager;
  double m_enableSeconds = 0;
  pid_t m_monitor = -1;
  double m_monitorCpu = 0;
  double m_selfCpu = 0;
  uint64_t m_losses = 0;
};

// An anchor program watching folder (fatrace: its whole mount) until Stop.
class AnchorRun {
 public:
  bool Start(Watch watch, const std::string& folder) {
    if (watch == Watch::kFatrace) {
      if (!m_child.Start({"/bin/sh", "-c", "cd '" + folder + "' && exec fatrace -c >/dev/null"})) return false;
      // fatrace says nothing once it watches: its marks are made within a moment of its start.
      usleep(1000000);
      return true;
    }
    if (!m_child.Start({"/usr/bin/inotifywait", "-m", "-r", "-o", "/dev/null", folder})) return false;
    for (int i = 0; i < 300 && m_child.Errors().find("Watches established") == std::string::npos; ++i) usleep(100000);
    return m_child.Errors().find("Watches established") != std::string::npos;
  }
  double Stop() {
    const double cpu = CpuSecondsOf(m_child.Pid());
    ::kill(m_child.Pid(), SIGINT);
    m_child.Wait(30000);
    return cpu;
  }

 private:
  qb::test::ChildProcess m_child;
};

// Unpacks the tree into folder and deletes it: the seconds, or -1.
double UnpackAndDelete(const std::string& folder) {
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  if (qb::test::RunProgram({"tar", "-xf", g_treeArchive, "-C", folder}, out) != 0) {
    std::printf("tar: %s\n", out.c_str());
    return -1;
  }
  if (qb::test::RunProgram({"rm", "-rf", folder + "/tree"}, out) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The unpack workload, each watcher in turn, the order rotated every round.
void BM_UnpackAndDeleteRotated(benchmark::State& state) {
  constexpr int kRounds = 5;
  const std::string backupRoot = g_mount + "/home/";
  qb::test::ServiceHost host;
  if (!StartHost(host, backupRoot, state)) return;
  const bool anchors = HasProgram("fatrace") && HasProgram("inotifywait");
  if (!anchors) std::printf("fatrace or inotifywait missing: bench/monitor_unpack installs them\n");
  std::vector<double> seconds[4];
  double cpu[4] = {};
  double monitorCpu = 0;
  uint64_t losses = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (size_t k = 0; k < 4; ++k) {
        const Watch watch = kWatches[(k + static_cast<size_t>(round)) % 4];
        if (!anchors && (watch == Watch::kFatrace || watch == Watch::kInotifywait)) continue;
        const std::string folder = backupRoot + "u" + std::to_string(round) + WatchName(watch);
        qb::platform::MakeDirs(folder, 0755);
        ServiceRun service;
        AnchorRun anchor;
        bool started = true;
        if (watch == Watch::kService) started = service.Start();
        if (watch == Watch::kFatrace || watch == Watch::kInotifywait) started = anchor.Start(watch, folder);
        if (!started) {
          state.SkipWithError((std::string(WatchName(watch)) + " did not start").c_str());
          return;
        }
        const double took = UnpackAndDelete(folder);
        const size_t index = static_cast<size_t>(watch);
        if (watch == Watch::kService) {
          double monitor = 0;
          cpu[index] += service.Stop(monitor);
          losses += service.Losses();
          monitorCpu += monitor;
        } else if (watch != Watch::kNothing) {
          cpu[index] += anchor.Stop();
        }
        qb::test::RemoveTree(folder);
        if (took < 0) {
          state.SkipWithError("unpacking failed");
          return;
        }
        seconds[index].push_back(took);
      }
    }
    state.SetIterationTime(Median(seconds[static_cast<size_t>(Watch::kService)]));
  }
  host.Stop();
  const double plain = Median(seconds[0]);
  state.counters["files"] = kTreeFiles;
  for (Watch watch : kWatches) {
    const size_t index = static_cast<size_t>(watch);
    if (seconds[index].empty()) continue;
    const std::string name = WatchName(watch);
    state.counters[name + "_median_s"] = Median(seconds[index]);
    if (watch != Watch::kNothing && plain > 0) state.counters[name + "_ratio"] = Median(seconds[index]) / plain;
    if (watch != Watch::kNothing) state.counters[name + "_cpu_s_per_round"] = cpu[index] / kRounds;
  }
  state.counters["monitor_cpu_s_per_round"] = monitorCpu / kRounds;
  state.counters["service_losses"] = static_cast<double>(losses);
}
BENCHMARK(BM_UnpackAndDeleteRotated)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Another program writes outside the backup roots on the watched file system (2,000 small
// files a second for ten seconds) while the service's change path and the monitor run: the
// share of a core they take, the records that reached the service and the losses.
void BM_WritesOutsideTheRoots(benchmark::State& state) {
  constexpr int kSeconds = 10;
  constexpr int kFilesPerSecond = 2000;
  const std::string backupRoot = g_mount + "/home/";
  const std::string elsewhere = g_mount + "/elsewhere";
  qb::test::ServiceHost host;
  if (!StartHost(host, backupRoot, state)) return;
  // A batch of files the writer unpacks every second.
  const std::string batch = g_work + "/batch.tar";
  {
    qb::platform::AtomicFileWriter out;
    bool written = out.Open(batch);
    for (int i = 0; written && i < kFilesPerSecond; ++i) {
      std::string block = TarHeader("w" + std::to_string(i) + ".log", 200, '0') + std::string(200, 'w');
      block.resize((block.size() + 511) / 512 * 512, '\0');
      written = out.Write(block);
    }
    if (!written || !out.Write(std::string(1024, '\0')) || !out.Commit()) {
      state.SkipWithError("cannot write the batch");
      return;
    }
  }
  double serviceCpu = 0;
  double monitorCpu = 0;
  double wall = 0;
  uint64_t records = 0;
  uint64_t losses = 0;
  for (auto _ : state) {
    ServiceRun service;
    if (!service.Start()) {
      state.SkipWithError("the service's change path did not start");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int second = 0; second < kSeconds; ++second) {
      const std::string folder = elsewhere + std::to_string(second % 2);
      qb::platform::MakeDirs(folder, 0755);
      std::string out;
      qb::test::RunProgram({"tar", "-xf", batch, "-C", folder}, out);
      std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
    }
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    records = service.Records();
    serviceCpu = service.Stop(monitorCpu);
    losses = service.Losses();
    state.SetIterationTime(wall);
  }
  host.Stop();
  state.counters["files_written"] = kSeconds * kFilesPerSecond;
  state.counters["records"] = static_cast<double>(records);
  state.counters["losses"] = static_cast<double>(losses);
  state.counters["service_core_pct"] = serviceCpu / wall * 100;
  state.counters["monitor_core_pct"] = monitorCpu / wall * 100;
  state.counters["together_core_pct"] = (serviceCpu + monitorCpu) / wall * 100;
  state.counters["monitor_us_per_write"] = monitorCpu * 1e6 / (kSeconds * kFilesPerSecond);
}
BENCHMARK(BM_WritesOutsideTheRoots)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The service's change path with the monitor on this machine's own disks and the image, the
// backup root on the image, while the machine goes about its other work for twenty seconds:
// the share of a core the monitor and the service take, and the records that reached it.
void BM_IdleOnThisMachine(benchmark::State& state) {
  constexpr int kSeconds = 20;
  const std::string backupRoot = g_mount + "/home/";
  qb::test::ServiceHost host;
  if (!StartHost(host, backupRoot, state)) return;
  double serviceCpu = 0;
  double monitorCpu = 0;
  double wall = 0;
  uint64_t records = 0;
  for (auto _ : state) {
    ServiceRun service;
    if (!service.Start(true)) {
      state.SkipWithError("the service's change path did not start");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(start + std::chrono::seconds(kSeconds));
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    records = service.Records();
    serviceCpu = service.Stop(monitorCpu);
    state.SetIterationTime(wall);
  }
  host.Stop();
  state.counters["records"] = static_cast<double>(records);
  state.counters["service_core_pct"] = serviceCpu / wall * 100;
  state.counters["monitor_core_pct"] = monitorCpu / wall * 100;
}
BENCHMARK(BM_IdleOnThisMachine)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The start of the change path with this machine's disks and six more mounted file systems,
// the backup root on the last of them: how long it takes until the monitor watches them all,
// the median of five starts.
void BM_StartWithManyMounts(benchmark::State& state) {
  constexpr int kMounts = 6;
  constexpr int kStarts = 5;
  std::vector<std::unique_ptr<qb::test::LoopMount>> images;
  std::string extra = g_mount;
  for (int i = 0; i < kMounts; ++i) {
    images.push_back(std::make_unique<qb::test::LoopMount>(g_work + "/more"));
    const std::string why = images.back()->Mount("ext4");
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    extra += ";" + images.back()->Path();
  }
  const std::string backupRoot = images.back()->Path() + "/home/";
  qb::test::ServiceHost host;
  if (!StartHost(host, backupRoot, state)) return;
  g_regSettings.Get()->m_ExtraAttachMounts.SetValue(extra);
  std::vector<double> starts;
  for (auto _ : state) {
    for (int i = 0; i < kStarts; ++i) {
      ServiceRun service;
      if (!service.Start(true)) {
        state.SkipWithError("the service's change path did not start");
        return;
      }
      starts.push_back(service.EnableSeconds());
      double monitorCpu = 0;
      service.Stop(monitorCpu);
    }
    state.SetIterationTime(Median(starts));
  }
  host.Stop();
  state.counters["mounts_added"] = kMounts;
  state.counters["start_median_ms"] = Median(starts) * 1000;
  state.counters["start_max_ms"] = *std::max_element(starts.begin(), starts.end()) * 1000;
}
BENCHMARK(BM_StartWithManyMounts)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (::access("/bin/tar", X_OK) != 0) {
    std::printf("monitor_bench skipped: tar is not installed\n");
    return 0;
  }
  char templ[] = "/tmp/qbmonbench.XXXXXX";
  if (!mkdtemp(templ)) return 1;
  g_work = templ;
  setenv("QB_ROOT", g_work.c_str(), 1);
  g_archive = g_work + "/files.tar";
  g_treeArchive = g_work + "/tree.tar";
  tbdSetCategoryState(0, 0);  // no trace lines from the service's parts in the measurements
  int rc = 1;
  {
    // Not under the root's temporary folder, which the rules never back up.
    qb::test::LoopMount image(g_work + "/mnt");
    std::string why;
    if (!MakeArchive(g_archive) || !MakeTreeArchive(g_treeArchive)) {
      std::printf("cannot write the archive\n");
    } else if (!(why = image.Mount("ext4", uint64_t{1} << 30, {"-b", "1024", "-N", "450000"})).empty()) {
      std::printf("monitor_bench skipped: %s\n", why.c_str());
      rc = 0;
    } else {
      g_mount = image.Path();
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      rc = 0;
    }
  }
  qb::test::RemoveTree(g_work);
  return rc;
}
