/*
 * Reads a small INI file into a CSetupInfo and keeps one copy for the process. Read loads the
 * whole text and looks up each key on its own with IniValue, so a bad or missing entry costs only
 * that entry its value. LoadSetupInfo and GetSetupInfo share g_setupInfo under g_lock: the first
 * fills or replaces it, the second fills it only when it is still empty.
 */
#include "tray/CSetupInfo.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/File.h"
#include "platform/Roots.h"
#include "trace/Trace.h"

namespace {

constexpr size_t kMaxFileBytes = 64 * 1024;

std::string_view Trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first value of key in section, trimmed and without one pair of enclosing quotes, as an
// INI reader gives it; names compare without case.
std::optional<std::string> IniValue(std::string_view text, std::string_view section, std::string_view key) {
  // A UTF-8 byte order mark would otherwise stick to the first line and hide a section header
  // there.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool inSection = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      inSection = close != std::string_view::npos && EqualsNoCase(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    const size_t equals = line.find('=');
    if (!inSection || equals == std::string_view::npos || !EqualsNoCase(Trim(line.substr(0, equals)), key)) continue;
    std::string_view value = Trim(line.substr(equals + 1));
    // The size check keeps a lone quote from counting as both ends: "abc" in quotes gives abc,
    // while a single quote character stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

// The first maxChars characters of UTF-8 text.
std::string FirstChars(const std::string& text, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted and the cut
    // does not split one. With maxChars 2, the four bytes of "aéb" give a, é and then b as the
    // third character, and the text before b is returned.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == maxChars) return text.substr(0, i);
  }
  return text;
}

bool IsPrintableAscii(const std::string& text) {
  for (const char c : text) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::mutex g_lock;
std::optional<CSetupInfo> g_setupInfo;  // guarded by g_lock

}  // namespace

CSetupInfo CSetupInfo::Read(const std::string& path) {
  CSetupInfo info;
  std::string text;
  if (!qb::platform::ReadFileToString(path, text) || text.size() > kMaxFileBytes) return info;
  if (std::optional<std::string> value = IniValue(text, kSection, "FKReq")) {
    // strtol stops at the first character that is not a digit, so "1abc" counts as 1, and text
    // without a number gives 0.
    const long number = std::strtol(value->c_str(), nullptr, 10);
    info.m_federationKeyRequired = number > 0 && number <= INT32_MAX ? static_cast<int>(number) : 0;
  }
  if (std::optional<std::string> value = IniValue(text, kSection, "BIProgID"); value && !value->empty()) {
    info.m_programId = FirstChars(*value, kMaxProgramIdChars);
  }
  if (std::optional<std::string> value = IniValue(text, kSection, "ProvisioningSalt")) {
    if (value->size() == kSaltLength && IsPrintableAscii(*value)) {
      info.m_salt = *value;
    } else {
      tbdprintf(TB_ERROR, "CSetupInfo: the provisioning salt in %s is not %zu characters; it is not used\n",
                path.c_str(), kSaltLength);
    }
  }
  return info;
}

std::string CSetupInfo::DefaultPath() { return qb::platform::EtcDir() + "quilletbackup/" + kFileName; }

void LoadSetupInfo() {
  CSetupInfo info = CSetupInfo::Read(CSetupInfo::DefaultPath());
  // The file has been read before the lock is taken, so callers of GetSetupInfo do not wait for
  // the disk here.
  std::lock_guard<std::mutex> hold(g_lock);
  g_setupInfo = std::move(info);
}

CSetupInfo GetSetupInfo() {
  std::lock_guard<std::mutex> hold(g_lock);
  // Reading under the lock makes other first callers wait instead of reading the file too. The
  // result of a failed read is stored as well, so the defaults stay until LoadSetupInfo runs.
  if (!g_setupInfo) g_setupInfo = CSetupInfo::Read(CSetupInfo::DefaultPath());
  return *g_setupInfo;
}
