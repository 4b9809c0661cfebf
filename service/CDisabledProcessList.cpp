/*
 * Names are folded to upper case once, when added, so a lookup folds only the name it is given.
 */
#include "service/CDisabledProcessList.h"

#include <algorithm>
#include <cctype>

namespace {
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
}  // namespace

void CDisabledProcessList::Add(std::string_view name, uint32_t pid) {
  Entry entry{std::string(name), pid};
  std::transform(entry.name.begin(), entry.name.end(), entry.name.begin(), Upper);
  m_entries.push_back(std::move(entry));
}

bool CDisabledProcessList::IsDisabled(std::string_view name, uint32_t pid) const {
  for (const Entry& entry : m_entries) {
    if (entry.pid == pid) return true;
    // The sizes must match first: std::equal reads as many characters from entry.name as name
    // holds, and would run past a shorter one.
    if (!entry.name.empty() && entry.name.size() == name.size() &&
        std::equal(name.begin(), name.end(), entry.name.begin(), [](char a, char b) { return Upper(a) == b; })) {
      return true;
    }
  }
  return false;
}
