/*
 * Keeps one number in an atomic and mirrors it to the store: the constructor loads it and writes
 * it back, SetValue changes and writes it. The type parameter picks dword or qword, and signed
 * values travel as their unsigned bit pattern.
 */
#include "common/CRegIntItem.h"

#include <string>
#include <type_traits>

using qb::platform::RegistryType;
using qb::platform::RegistryValue;

namespace {
template <class Number>
constexpr bool kIsDword = std::is_same_v<Number, int32_t>;
}  // namespace

template <class Number>
CRegNumberItem<Number>::CRegNumberItem(const std::string& subkey, const std::string& valueName,
                                       Number defaultValue, int noSave,
                                       std::optional<Hive> root)
    : CRegItemBase(subkey, valueName, noSave, root), m_value(defaultValue) {
  Load([this](const RegistryValue& stored) {
    // A dword fits the buffer of either item; a qword only the 64-bit one.
    if (stored.type == RegistryType::Dword) {
      // Goes through uint32_t, so a stored 0xFFFFFFFF becomes -1 in a 32-bit item but 4294967295
      // in a 64-bit one.
      m_value = static_cast<Number>(static_cast<uint32_t>(stored.number));
      return true;
    }
    if (kIsDword<Number> || stored.type != RegistryType::Qword) return false;
    m_value = static_cast<Number>(stored.number);
    return true;
  }, std::to_string(defaultValue));
  Save();
}

template <class Number>
void CRegNumberItem<Number>::SetValue(Number value) {
  m_value = value;
  // Must come before Save: a kept stored value or an unstored default would otherwise still block
  // the write.
  ValueSet();
  Save();
}

template <class Number>
void CRegNumberItem<Number>::Save() {
  if constexpr (kIsDword<Number>) {
    Write(RegistryValue::Dword(static_cast<uint32_t>(m_value.load())));
  } else {
    Write(RegistryValue::Qword(static_cast<uint64_t>(m_value.load())));
  }
}

template class CRegNumberItem<int32_t>;
template class CRegNumberItem<int64_t>;
