/*
 * Maps trace category names to indexes and holds the lowest level each one lets through, where 0
 * turns it off. Readers take no lock: they trust only slots below the count, which Add raises
 * last.
 */
#include "trace/CTBCategoryTable.h"

#include <cstring>

CTBCategoryTable::CTBCategoryTable() {
  for (auto& s : m_states) s.store(0, std::memory_order_relaxed);
  // On the empty table "generic" gets index 0, which tbdSetDebugLevel relies on, and "skip" gets
  // 1.
  Add("generic");
  m_skip = Add("skip");
}

CTBCategoryTable& CTBCategoryTable::Instance() {
  // Never destroyed, so lines traced during static destruction still find their table.
  static CTBCategoryTable* table = new CTBCategoryTable();
  return *table;
}

int CTBCategoryTable::Find(const char* name) const {
  if (!name) return -1;
  int count = GetCount();
  for (int i = 0; i < count; ++i) {
    if (m_names[i] == name) return i;
  }
  return -1;
}

int CTBCategoryTable::Add(const char* name) {
  if (!name) return -1;
  std::lock_guard<std::mutex> hold(m_addLock);
  // Searched under the lock, so two threads adding one name get the same index.
  int found = Find(name);
  if (found >= 0) return found;
  int index = GetCount();
  if (index >= kSlots) return -1;
  m_names[index] = name;
  m_states[index].store(1, std::memory_order_relaxed);
  // The release store pairs with GetCount's acquire load: a reader that sees the new count also
  // sees the name and state.
  m_count.store(index + 1, std::memory_order_release);
  return index;
}

const char* CTBCategoryTable::GetName(int index) const {
  if (index < 0 || index >= GetCount()) return "unknown";
  return m_names[index].c_str();
}

int CTBCategoryTable::GetState(int index) const {
  // An unknown index counts as state 1, so its lines are still traced from TB_INFO up.
  if (index < 0 || index >= kSlots) return 1;
  if (index >= GetCount()) return 1;
  return m_states[index].load(std::memory_order_relaxed);
}

void CTBCategoryTable::SetState(int index, int state) {
  if (index < 0 || index >= GetCount()) return;
  m_states[index].store(state, std::memory_order_relaxed);
}

void CTBCategoryTable::Clear() {
  std::lock_guard<std::mutex> hold(m_addLock);
  m_count.store(0, std::memory_order_release);
  for (int i = 0; i < kSlots; ++i) {
    m_names[i].clear();
    m_states[i].store(0, std::memory_order_relaxed);
  }
}
