#include "common/CRegIntItem.h"

using qb::platform::RegistryType;
using qb::platform::RegistryValue;

CRegIntItem::CRegIntItem(const std::string& subkey, const std::string& valueName,
                         int32_t defaultValue, int noSave, std::optional<Hive> root)
    : CRegItemBase(subkey, valueName, noSave, root), m_value(defaultValue) {
  Load([this](const RegistryValue& stored) {
    if (stored.type != RegistryType::Dword) return false;
    m_value = static_cast<int32_t>(static_cast<uint32_t>(stored.number));
    return true;
  });
  Save();
}

CRegIntItem::~CRegIntItem() { Save(); }

void CRegIntItem::SetValue(int32_t value) {
  m_value = value;
  ValueSet();
  Save();
}

void CRegIntItem::Save() { Write(RegistryValue::Dword(static_cast<uint32_t>(m_value.load()))); }

CRegInt64Item::CRegInt64Item(const std::string& subkey, const std::string& valueName,
                             int64_t defaultValue, int noSave, std::optional<Hive> root)
    : CRegItemBase(subkey, valueName, noSave, root), m_value(defaultValue) {
  Load([this](const RegistryValue& stored) {
    // A dword fits the 8-byte buffer and reads as its number.
    if (stored.type != RegistryType::Qword && stored.type != RegistryType::Dword) return false;
    m_value = static_cast<int64_t>(stored.number);
    return true;
  });
  Save();
}

CRegInt64Item::~CRegInt64Item() { Save(); }

void CRegInt64Item::SetValue(int64_t value) {
  m_value = value;
  ValueSet();
  Save();
}

void CRegInt64Item::Save() { Write(RegistryValue::Qword(static_cast<uint64_t>(m_value.load()))); }
