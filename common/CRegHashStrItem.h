// The setting that holds the account secret. The item hands out the plain text; the store
// holds only its sealed form (SecretSeal.h). When the installation's key cannot be had the
// value is not written at all, and nothing of the value ever reaches a trace. Items of this
// class share a lock of their own.
#pragma once

#include <string>

#include "common/CRegStrItem.h"

class CRegHashStrItem : public CRegStrItem {
 public:
  // defaultValue is plain text.
  CRegHashStrItem(const std::string& subkey, const std::string& valueName,
                  const std::string& defaultValue, int noSave = 0,
                  std::optional<Hive> root = std::nullopt);

 private:
  static CCriticalSection& ClassLock();
};
