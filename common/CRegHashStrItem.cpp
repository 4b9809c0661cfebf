#include "common/CRegHashStrItem.h"

#include "common/SecretSeal.h"
#include "trace/Trace.h"

using qb::platform::RegistryType;
using qb::platform::RegistryValue;

CCriticalSection& CRegHashStrItem::ClassLock() {
  static CCriticalSection lock;
  return lock;
}

CRegHashStrItem::CRegHashStrItem(const std::string& subkey, const std::string& valueName,
                                 const std::string& defaultValue, int noSave,
                                 std::optional<Hive> root)
    : CRegItemBase(subkey, valueName, noSave, root) {
  CTBCritSec lock(ClassLock());
  m_value = defaultValue;
  Load([this](const RegistryValue& stored) {
    std::string plain;
    if (stored.type != RegistryType::String || !FitsTextBuffer(stored.data) ||
        !OpenSealedSecret(stored.data, plain)) {
      return false;
    }
    m_value = std::move(plain);
    m_stored = stored.data;
    return true;
  });
  Save();
}

CRegHashStrItem::~CRegHashStrItem() { Save(); }

std::string CRegHashStrItem::GetValue() const {
  CTBCritSec lock(ClassLock());
  return m_value;
}

void CRegHashStrItem::SetValue(const char* value) { SetValue(std::string(value ? value : "")); }

void CRegHashStrItem::SetValue(const std::string& value) {
  CTBCritSec lock(ClassLock());
  m_value = value;
  m_stored.clear();
  ValueSet();
  Save();
}

void CRegHashStrItem::Save() {
  CTBCritSec lock(ClassLock());
  if (!CanSave()) return;
  if (m_stored.empty() && !SealSecret(m_value, m_stored)) {
    tbdprintf(TbCode(TB_WARN, 0),
              "CRegHashStrItem::Save, no installation key; value \"%s\" is not written",
              GetValueName().c_str());
    return;
  }
  Write(RegistryValue::String(m_stored));
}
