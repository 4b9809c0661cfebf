#include "common/CRegStrItem.h"

using qb::platform::RegistryType;
using qb::platform::RegistryValue;

CCriticalSection& CRegStrItem::ClassLock() {
  static CCriticalSection lock;
  return lock;
}

CRegStrItem::CRegStrItem(const std::string& subkey, const std::string& valueName,
                         const std::string& defaultValue, int noSave, std::optional<Hive> root)
    : CRegItemBase(subkey, valueName, noSave, root) {
  CTBCritSec lock(ClassLock());
  m_value = defaultValue;
  Load([this](const RegistryValue& stored) {
    if (stored.type != RegistryType::String || !FitsTextBuffer(stored.data)) return false;
    m_value = stored.data;
    return true;
  });
  Save();
}

CRegStrItem::~CRegStrItem() { Save(); }

std::string CRegStrItem::GetValue() const {
  CTBCritSec lock(ClassLock());
  return m_value;
}

void CRegStrItem::SetValue(const char* value) { SetValue(std::string(value ? value : "")); }

void CRegStrItem::SetValue(const std::string& value) {
  CTBCritSec lock(ClassLock());
  m_value = value;
  ValueSet();
  Save();
}

void CRegStrItem::Save() {
  CTBCritSec lock(ClassLock());
  Write(RegistryValue::String(m_value));
}

CCriticalSection& CRegBinaryItem::ClassLock() {
  static CCriticalSection lock;
  return lock;
}

CRegBinaryItem::CRegBinaryItem(const std::string& subkey, const std::string& valueName,
                               const std::vector<uint8_t>& defaultValue, int noSave,
                               std::optional<Hive> root)
    : CRegItemBase(subkey, valueName, noSave, root) {
  CTBCritSec lock(ClassLock());
  m_value = defaultValue;
  Load([this](const RegistryValue& stored) {
    if (stored.type != RegistryType::Binary) return false;
    m_value.assign(stored.data.begin(), stored.data.end());
    return true;
  });
  Save();
}

CRegBinaryItem::~CRegBinaryItem() { Save(); }

std::vector<uint8_t> CRegBinaryItem::GetValue() const {
  CTBCritSec lock(ClassLock());
  return m_value;
}

void CRegBinaryItem::SetValue(const std::vector<uint8_t>& value) {
  CTBCritSec lock(ClassLock());
  m_value = value;
  ValueSet();
  Save();
}

void CRegBinaryItem::Save() {
  CTBCritSec lock(ClassLock());
  Write(RegistryValue::Binary(
      std::string_view(reinterpret_cast<const char*>(m_value.data()), m_value.size())));
}
