// Facts about the machine the programs run on. Functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace qb::platform {

// The machine's short name: its host name up to the first "." (at most 255 bytes); "" when
// it cannot be read.
std::string ComputerName();

// The id the kernel gives this start of the machine (it changes at every boot); "" when it
// cannot be read.
std::string BootId();

// Whether this machine is set up as a server: its default systemd target (the link
// $QB_ROOT/etc/systemd/system/default.target, else the one the system's unit folders carry)
// is not the graphical one. False when no default target can be found.
bool IsServerInstallation();

// "Linux " + the distribution's name (PRETTY_NAME of os-release) + " " + the kernel release;
// either part is left out when it cannot be read.
std::string OperatingSystemDescription();

// The machine's memory in bytes, as /proc/meminfo tells it (paging is swap), and the
// process's address space (its limit, or the user half of a 64-bit address space).
struct MemoryStatus {
  int loadPct = 0;  // share of physical memory in use, percent
  uint64_t totalPhysical = 0;
  uint64_t availPhysical = 0;
  uint64_t totalPaging = 0;
  uint64_t availPaging = 0;
  uint64_t totalVirtual = 0;
  uint64_t availVirtual = 0;
};

// False when /proc/meminfo cannot be read.
bool ReadMemoryStatus(MemoryStatus& status);
// The physical and swap values from meminfo text (exposed for tests); false when MemTotal is
// missing.
bool ParseMemInfo(const std::string& text, MemoryStatus& status);

// The local time zone now: its standard and daylight names and the bias in minutes (UTC =
// local time + bias; 300 for New York in winter).
void LocalTimeZone(std::string& standardName, std::string& daylightName, int& biasMinutes);

}  // namespace qb::platform
