/*
 * Gathers facts about the machine from /proc, /etc, systemd's links and libc calls. Text sources
 * are read whole and searched line by line; one parser serves both the memory file and the
 * process's status file. A missing source mostly leads to an empty string, false or a default. The
 * boot id is kept after its first read, while the other facts are looked up at each call.
 */
#include "platform/SystemInfo.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "platform/File.h"
#include "platform/Roots.h"

namespace qb::platform {

namespace {

// The value of PRETTY_NAME in an os-release file, without its quotes; "" when missing.
std::string PrettyName(const std::string& path) {
  std::string text;
  if (!ReadFileToString(path, text)) return std::string();
  std::istringstream lines(text);
  constexpr char kKey[] = "PRETTY_NAME=";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(kKey, 0) != 0) continue;
    // sizeof counts the closing NUL: 13 - 1 skips the 12 characters of the key.
    std::string value = line.substr(sizeof kKey - 1);
    // Quotes go only as a matching pair; the size test keeps a lone quote from being taken as both
    // ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::string();
}

// The number of a "Key:   123 kB" line of text, or -1 when there is no such line.
int64_t MemInfoKb(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  const std::string prefix = key + ":";
  for (std::string line; std::getline(lines, line);) {
    // The match is at the start of the line and includes the colon, so a longer key does not
    // match. strtoll skips the blanks and stops before "kB".
    if (line.rfind(prefix, 0) == 0) return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// The user half of a 64-bit address space (47 bits).
constexpr uint64_t kUserAddressSpace = uint64_t{1} << 47;

}  // namespace

bool ParseMemInfo(const std::string& text, MemoryStatus& status) {
  const int64_t total = MemInfoKb(text, "MemTotal");
  if (total <= 0) return false;
  int64_t available = MemInfoKb(text, "MemAvailable");
  // Older kernels have no MemAvailable; MemFree is the nearest figure, though it leaves out cache
  // that could be reclaimed.
  if (available < 0) available = MemInfoKb(text, "MemFree");
  const int64_t swapTotal = MemInfoKb(text, "SwapTotal");
  const int64_t swapFree = MemInfoKb(text, "SwapFree");
  status.totalPhysical = static_cast<uint64_t>(total) * 1024;
  status.availPhysical = static_cast<uint64_t>(available < 0 ? 0 : available) * 1024;
  status.totalPaging = static_cast<uint64_t>(swapTotal < 0 ? 0 : swapTotal) * 1024;
  status.availPaging = static_cast<uint64_t>(swapFree < 0 ? 0 : swapFree) * 1024;
  // The min keeps the unsigned subtraction from wrapping when more is available than the total.
  // 8000 kB in total with 2000 kB available gives 75.
  status.loadPct = static_cast<int>((status.totalPhysical - std::min(status.availPhysical, status.totalPhysical)) * 100 /
                                    status.totalPhysical);
  return true;
}

bool ReadMemoryStatus(MemoryStatus& status) {
  std::string text;
  if (!ReadFileToString("/proc/meminfo", text) || !ParseMemInfo(text, status)) return false;
  rlimit limit{};
  status.totalVirtual =
      getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : kUserAddressSpace;
  std::string self;
  int64_t used = -1;
  // VmSize has the same "Key: number kB" form; when it cannot be read, the process counts as using
  // nothing.
  if (ReadFileToString("/proc/self/status", self)) used = MemInfoKb(self, "VmSize");
  const uint64_t usedBytes = used > 0 ? static_cast<uint64_t>(used) * 1024 : 0;
  status.availVirtual = status.totalVirtual > usedBytes ? status.totalVirtual - usedBytes : 0;
  return true;
}

void LocalTimeZone(std::string& standardName, std::string& daylightName, int& biasMinutes) {
  static std::mutex lock;  // tzname is shared by the whole process
  std::lock_guard<std::mutex> hold(lock);
  // localtime_r need not read the TZ setting itself, so tzset does it first and also fills tzname.
  tzset();
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  standardName = tzname[0] ? tzname[0] : "";
  daylightName = tzname[1] ? tzname[1] : "";
  // tm_gmtoff is seconds east of UTC with daylight time included, so the sign turns: -14400 gives
  // 240.
  biasMinutes = static_cast<int>(-local.tm_gmtoff / 60);
}

bool IsServerInstallation() {
  // The first link that can be read decides. It is not followed further; only the file name of its
  // target counts.
  for (const char* link : {"/etc/systemd/system/default.target", "/usr/lib/systemd/system/default.target",
                           "/lib/systemd/system/default.target"}) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(UnderRoot(link), error);
    if (!error) return target.filename() != "graphical.target";
  }
  return false;
}

std::string ComputerName() {
  // One byte more than gethostname may fill, so the name ends in a NUL even when it is cut.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  std::string text(name);
  // Without a dot, find gives npos and substr keeps the whole name.
  return text.substr(0, text.find('.'));
}

std::string BootId() {
  // It changes only with the machine: read once.
  static const std::string id = [] {
    std::string text;
    if (!ReadFileToString("/proc/sys/kernel/random/boot_id", text)) return std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

std::string OperatingSystemDescription() {
  std::string text = "Linux";
  std::string name = PrettyName("/etc/os-release");
  if (name.empty()) name = PrettyName("/usr/lib/os-release");
  if (!name.empty()) text += " " + name;
  utsname system{};
  if (::uname(&system) == 0) text += std::string(" ") + system.release;
  return text;
}

}  // namespace qb::platform
