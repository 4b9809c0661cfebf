/*
 * Builds a text item whose stored form is made by SealSecret and read back by OpenSealedSecret,
 * marked as not to be shown, with a separate lock.
 */
#include "common/CRegHashStrItem.h"

#include "common/SecretSeal.h"

CCriticalSection& CRegHashStrItem::ClassLock() {
  static CCriticalSection lock;
  return lock;
}

CRegHashStrItem::CRegHashStrItem(const std::string& subkey, const std::string& valueName,
                                 const std::string& defaultValue, int noSave,
                                 std::optional<Hive> root)
    : CRegStrItem(subkey, valueName, defaultValue, noSave, root,
                  TextForm{SealSecret, OpenSealedSecret, false}, ClassLock()) {}
