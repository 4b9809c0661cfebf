// The process's table of trace categories: 1000 slots of name and state.
// Thread-safe: states are atomic, additions are serialised.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

class CTBCategoryTable {
 public:
  static constexpr int kSlots = 1000;

  CTBCategoryTable();
  CTBCategoryTable(const CTBCategoryTable&) = delete;
  CTBCategoryTable& operator=(const CTBCategoryTable&) = delete;

  // The one table of the process; it lives until the process ends.
  static CTBCategoryTable& Instance();

  int Find(const char* name) const;
  // Index of name, added with state 1 when new; -1 when the table is full.
  int Add(const char* name);
  int GetCount() const { return m_count.load(std::memory_order_acquire); }
  const char* GetName(int index) const;
  int GetState(int index) const;
  void SetState(int index, int state);
  int SkipIndex() const { return m_skip; }
  void Clear();

 private:
  std::string m_names[kSlots];       // written once per slot, before m_count covers it
  std::atomic<int> m_states[kSlots];
  std::atomic<int> m_count{0};
  std::mutex m_addLock;              // guards additions
  int m_skip = -1;
};
