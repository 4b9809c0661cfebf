// What the fuzz targets share: a private QB_ROOT for the files a parser reads, and writing an
// input into a file there. Each target is one process; nothing here is thread-safe.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/File.h"
#include "trace/Trace.h"

namespace qb::fuzz {

// A fresh folder that is QB_ROOT for the whole run, in memory where the machine offers it
// (the parsers' own saves sync their files), removed with everything in it when the process
// ends normally. Its name holds the process id, so that the folders of runs that ended
// without cleaning up (a crash, a kill) are removed by the next run.
class RootFolder {
 public:
  RootFolder() {
    const std::string parent = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    RemoveLeftovers(parent);
    std::string templ = parent + "/" + kPrefix + std::to_string(getpid()) + ".XXXXXX";
    m_made = mkdtemp(templ.data()) != nullptr;
    m_path = m_made ? templ : "/tmp";
    setenv("QB_ROOT", m_path.c_str(), 1);
    tbdSetDebugLevel(TB_ERROR);
    tbdSetOutputDebugStringLevel(0);
  }
  ~RootFolder() {
    std::error_code ec;
    if (m_made) std::filesystem::remove_all(m_path, ec);
  }
  RootFolder(const RootFolder&) = delete;
  RootFolder& operator=(const RootFolder&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  static constexpr char kPrefix[] = "qbfuzz.";

  // Removes this user's run folders in parent whose process has ended.
  static void RemoveLeftovers(const std::string& parent) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kPrefix, 0) != 0) continue;
      char* end = nullptr;
      const long pid = std::strtol(name.c_str() + sizeof kPrefix - 1, &end, 10);
      struct stat info {};
      if (pid <= 0 || *end != '.' || lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
          info.st_uid != getuid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
        continue;
      }
      std::filesystem::remove_all(entry.path(), ec);
    }
  }

  std::string m_path;
  bool m_made = false;
};

// The run's folder; every input calls it first. Every trace category known so far, also
// those the last input registered, traces errors only: formatting lines costs more than most
// parsers.
inline const std::string& Root() {
  static const RootFolder root;
  for (int category = 0; category < tbdGetCategoryCount(); ++category) tbdSetCategoryState(category, TB_ERROR);
  return root.Path();
}

// bytes as the whole file at path, created or truncated, not synced.
inline void WriteFile(const std::string& path, std::string_view bytes) {
  const qb::platform::FileHandle file = qb::platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (file.IsOpen()) qb::platform::WriteAll(file.Get(), bytes.data(), bytes.size());
}

// The input as a file at Root() + "/" + name.
inline std::string WriteInput(const std::string& name, std::string_view bytes) {
  const std::string path = Root() + "/" + name;
  WriteFile(path, bytes);
  return path;
}

// The input cut at each separator line "\n--\n", so one input can hold several files.
inline std::vector<std::string_view> Parts(std::string_view bytes) {
  std::vector<std::string_view> parts;
  constexpr std::string_view kSeparator = "\n--\n";
  size_t at = 0;
  for (;;) {
    const size_t end = bytes.find(kSeparator, at);
    parts.push_back(bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + kSeparator.size();
  }
}

inline std::string_view View(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace qb::fuzz
