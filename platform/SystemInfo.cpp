#include "platform/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <sstream>

#include "platform/File.h"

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
    std::string value = line.substr(sizeof kKey - 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::string();
}

}  // namespace

std::string ComputerName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  std::string text(name);
  return text.substr(0, text.find('.'));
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
