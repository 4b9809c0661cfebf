/*
 * Holds text and byte blocks in memory under a lock shared by the class and writes each change
 * through to the store. A text has two forms: m_value is what callers see, m_stored what the store
 * holds, made by the item's seal function only when needed. A change to m_value must reset
 * m_stored, or the old stored form would be written again.
 */
#include "common/CRegStrItem.h"

#include "trace/Trace.h"

using qb::platform::RegistryType;
using qb::platform::RegistryValue;

namespace {
bool CopyText(std::string_view from, std::string& to) {
  to = from;
  return true;
}
}  // namespace

CCriticalSection& CRegStrItem::ClassLock() {
  static CCriticalSection lock;
  return lock;
}

CRegStrItem::CRegStrItem(const std::string& subkey, const std::string& valueName,
                         const std::string& defaultValue, int noSave, std::optional<Hive> root)
    : CRegStrItem(subkey, valueName, defaultValue, noSave, root, TextForm{CopyText, CopyText, true},
                  ClassLock()) {}

CRegStrItem::CRegStrItem(const std::string& subkey, const std::string& valueName,
                         const std::string& defaultValue, int noSave, std::optional<Hive> root,
                         TextForm form, CCriticalSection& classLock)
    : CRegItemBase(subkey, valueName, noSave, root), m_form(form), m_default(defaultValue), m_classLock(classLock) {
  // Save takes this lock again further down; that works because the section is recursive.
  CTBCritSec lock(m_classLock);
  m_value = defaultValue;
  Load([this](const RegistryValue& stored) {
    // Opened into a local, so a failed open leaves the default in m_value.
    std::string value;
    if (stored.type != RegistryType::String || !FitsTextBuffer(stored.data) ||
        !m_form.open(stored.data, value)) {
      return false;
    }
    m_value = std::move(value);
    // Keeping the form as read lets Save write the same bytes back without sealing again.
    m_stored = stored.data;
    return true;
  }, m_form.shown ? "\"" + defaultValue + "\"" : std::string());
  Save();
}

// Saves here because the base destructor can no longer reach this class's Save or value.
CRegStrItem::~CRegStrItem() { Save(); }

std::string CRegStrItem::GetValue() const {
  CTBCritSec lock(m_classLock);
  return m_value;
}

void CRegStrItem::SetValue(const char* value) { SetValue(std::string(value ? value : "")); }

void CRegStrItem::SetValue(const std::string& value) { StoreValue(value); }

bool CRegStrItem::StoreValue(const std::string& value) {
  CTBCritSec lock(m_classLock);
  m_value = value;
  m_stored.reset();
  ValueSet();
  return SaveLocked();
}

bool CRegStrItem::ResetToDefault() {
  CTBCritSec lock(m_classLock);
  m_value = m_default;
  m_stored.reset();
  return RemoveStored();
}

void CRegStrItem::Save() {
  CTBCritSec lock(m_classLock);
  SaveLocked();
}

bool CRegStrItem::SaveLocked() {
  if (!CanSave()) return false;
  if (!m_stored) {
    std::string stored;
    // On failure m_stored stays empty, so the next save tries to seal again.
    if (!m_form.seal(m_value, stored)) {
      tbdprintf(TbCode(TB_WARN, 0),
                "CRegStrItem::Save, value \"%s\" cannot be put in its stored form; not written\n",
                GetValueName().c_str());
      return false;
    }
    m_stored = std::move(stored);
  }
  return Write(RegistryValue::String(*m_stored));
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
    // Takes the bytes as they are, without a size limit such as the text items have.
    m_value.assign(stored.data.begin(), stored.data.end());
    return true;
  }, "of " + std::to_string(defaultValue.size()) + " bytes");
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

// The constructor and SetValue call this with the lock already held, the destructor without it;
// the recursive lock serves both.
void CRegBinaryItem::Save() {
  CTBCritSec lock(ClassLock());
  Write(RegistryValue::Binary(
      std::string_view(reinterpret_cast<const char*>(m_value.data()), m_value.size())));
}
