// The setting that holds the account secret. The item hands out the plain text; the store
// holds only its sealed form (SecretSeal.h). When the installation's key cannot be had the
// value is not written at all, and nothing of the value ever reaches a trace. All items of
// this class share one lock.
#pragma once

#include <string>

#include "common/CRegItemBase.h"
#include "common/CTBCritSec.h"

class CRegHashStrItem : public CRegItemBase {
 public:
  // defaultValue is plain text.
  CRegHashStrItem(const std::string& subkey, const std::string& valueName,
                  const std::string& defaultValue, int noSave = 0,
                  std::optional<Hive> root = std::nullopt);
  ~CRegHashStrItem() override;

  // The plain text.
  std::string GetValue() const;
  // nullptr is taken as "".
  void SetValue(const char* value);
  void SetValue(const std::string& value);
  void Save() override;

 private:
  static CCriticalSection& ClassLock();
  std::string m_value;   // guarded by ClassLock()
  std::string m_stored;  // sealed form of m_value, "" until sealed; guarded by ClassLock()
};
