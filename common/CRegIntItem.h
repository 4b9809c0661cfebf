// Number settings: a 32-bit value (stored as a dword), a 64-bit value (a qword) and a time
// kept as 64-bit seconds since 1970 (a qword). Values are read and set without a lock; each
// is one atomic number.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "common/CRegItemBase.h"

class CRegIntItem : public CRegItemBase {
 public:
  CRegIntItem(const std::string& subkey, const std::string& valueName, int32_t defaultValue,
              int noSave = 0, std::optional<Hive> root = std::nullopt);
  ~CRegIntItem() override;

  int32_t GetValue() const { return m_value; }
  void SetValue(int32_t value);
  void Save() override;

 private:
  std::atomic<int32_t> m_value;
};

class CRegInt64Item : public CRegItemBase {
 public:
  CRegInt64Item(const std::string& subkey, const std::string& valueName, int64_t defaultValue,
                int noSave = 0, std::optional<Hive> root = std::nullopt);
  ~CRegInt64Item() override;

  int64_t GetValue() const { return m_value; }
  void SetValue(int64_t value);
  void Save() override;

 private:
  std::atomic<int64_t> m_value;
};

class CRegTimeItem : public CRegInt64Item {
 public:
  using CRegInt64Item::CRegInt64Item;

  // Seconds since 1970; 0 when never set.
  time_t GetTime() const { return static_cast<time_t>(GetValue()); }
  void SetTime(time_t time) { SetValue(static_cast<int64_t>(time)); }
};
