// Number settings: a 32-bit value (stored as a dword), a 64-bit value (a qword) and a time
// kept as 64-bit seconds since 1970 (a qword). Values are read and set without a lock; each
// is one atomic number.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "common/CRegItemBase.h"

// Number is int32_t (a dword) or int64_t (a qword, which also reads a stored dword).
template <class Number>
class CRegNumberItem : public CRegItemBase {
 public:
  CRegNumberItem(const std::string& subkey, const std::string& valueName, Number defaultValue,
                 int noSave = 0, std::optional<Hive> root = std::nullopt);
  ~CRegNumberItem() override { Save(); }

  Number GetValue() const { return m_value; }
  void SetValue(Number value);
  void Save() override;

 private:
  std::atomic<Number> m_value;
};

class CRegIntItem : public CRegNumberItem<int32_t> {
 public:
  using CRegNumberItem::CRegNumberItem;
};

class CRegInt64Item : public CRegNumberItem<int64_t> {
 public:
  using CRegNumberItem::CRegNumberItem;
};

class CRegTimeItem : public CRegInt64Item {
 public:
  using CRegInt64Item::CRegInt64Item;

  // Seconds since 1970; 0 when never set.
  time_t GetTime() const { return static_cast<time_t>(GetValue()); }
  void SetTime(time_t time) { SetValue(static_cast<int64_t>(time)); }
};
