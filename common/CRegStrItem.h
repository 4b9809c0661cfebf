// Text and byte-block settings. All text items share one lock (the secret items of
// CRegHashStrItem another), and all byte-block items a third; it covers building, setting,
// reading and saving, so two threads never write one value at once. A stored text is read
// only when it fits 2080 bytes of UTF-16 with its terminator (1039 characters of the Basic
// Multilingual Plane).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
  // SetValue that tells whether the value reached the store in its stored form.
  bool StoreValue(const std::string& value);
  // Takes the default again and removes the stored value; false when it cannot be removed.
  bool ResetToDefault();
  void Save() override;

 protected:
  // How a text is kept in the store: seal makes the stored form of a value and open turns a
  // stored form back into the value; each returns false when it cannot.
  struct TextForm {
    bool (*seal)(std::string_view value, std::string& stored);
    bool (*open)(std::string_view stored, std::string& value);
    bool shown;  // whether a trace may show the value
  };
  CRegStrItem(const std::string& subkey, const std::string& valueName,
              const std::string& defaultValue, int noSave, std::optional<Hive> root,
              TextForm form, CCriticalSection& classLock);

 private:
  static CCriticalSection& ClassLock();
  bool SaveLocked();  // with m_classLock held

  const TextForm m_form;
  const std::string m_default;
  CCriticalSection& m_classLock;        // shared by every item of the class
  std::string m_value;                  // guarded by m_classLock
  std::optional<std::string> m_stored;  // stored form of m_value; guarded by m_classLock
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
