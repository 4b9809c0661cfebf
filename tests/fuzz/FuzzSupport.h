// What the fuzz targets share: a private QB_ROOT for the files a parser reads, and writing an
// input into a file there. Each target is one process; nothing here is thread-safe.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/File.h"
#include "trace/Trace.h"

namespace qb::fuzz {

// A fresh folder that is QB_ROOT for the whole run, in memory where the machine offers it
// (the parsers' own saves sync their files), removed with everything in it when the process
// ends normally.
class RootFolder {
 public:
  RootFolder() {
    const bool inMemory = access("/dev/shm", W_OK) == 0;
    std::string templ = inMemory ? "/dev/shm/qbfuzz.XXXXXX" : "/tmp/qbfuzz.XXXXXX";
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

// The input as a file at Root() + "/" + name.
inline std::string WriteInput(const std::string& name, std::string_view bytes) {
  const std::string path = Root() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
