// Processes whose changes the change path ignores, by name or by process id. Nothing in the
// service adds to it; its ids are sent to the monitor's ignore list at every start. Not
// thread-safe: filled before the monitor starts, then only read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CDisabledProcessList {
 public:
  struct Entry {
    std::string name;  // upper case
    uint32_t pid = 0;
  };

  // Adds a process (its name is kept in upper case).
  void Add(std::string_view name, uint32_t pid);
  // True when an entry has the id, or the name (compared in upper case; an entry without a
  // name matches by id only).
  bool IsDisabled(std::string_view name, uint32_t pid) const;
  const std::vector<Entry>& Entries() const { return m_entries; }

 private:
  std::vector<Entry> m_entries;
};
