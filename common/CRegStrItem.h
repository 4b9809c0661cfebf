// Text and byte-block settings. All text items share one lock, and all byte-block items
// another; it covers building, setting, reading and saving, so two threads never write one
// value at once. A stored text is read only when it fits 2080 bytes of UTF-16 with its
// terminator (1039 characters of the Basic Multilingual Plane).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/CRegItemBase.h"
#include "common/CTBCritSec.h"

class CRegStrItem : public CRegItemBase {
 public:
  CRegStrItem(const std::string& subkey, const std::string& valueName,
              const std::string& defaultValue, int noSave = 0,
              std::optional<Hive> root = std::nullopt);
  ~CRegStrItem() override;

  std::string GetValue() const;
  // nullptr is taken as "".
  void SetValue(const char* value);
  void SetValue(const std::string& value);
  void Save() override;

 private:
  static CCriticalSection& ClassLock();
  std::string m_value;  // guarded by ClassLock()
};

class CRegBinaryItem : public CRegItemBase {
 public:
  CRegBinaryItem(const std::string& subkey, const std::string& valueName,
                 const std::vector<uint8_t>& defaultValue, int noSave = 0,
                 std::optional<Hive> root = std::nullopt);
  ~CRegBinaryItem() override;

  std::vector<uint8_t> GetValue() const;
  void SetValue(const std::vector<uint8_t>& value);
  void Save() override;

 private:
  static CCriticalSection& ClassLock();
  std::vector<uint8_t> m_value;  // guarded by ClassLock()
};
