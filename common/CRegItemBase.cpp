/*
 * Decides where a setting lives and whether it may be written, for the item classes that hold the
 * values. Load records how the read went in m_keepStored and m_defaultUnstored; Write consults
 * both through CanSave on each later save, and ValueSet or RemoveStored changes them. Default
 * root, base key and warning hold are shared by the process, so they must be set before the items
 * they should affect are built.
 */
#include "common/CRegItemBase.h"

#include <mutex>
#include <vector>

#include "trace/Trace.h"

using qb::platform::RegistryKey;
using qb::platform::RegistryValue;

namespace {

std::atomic<CRegItemBase::Hive> g_defaultRoot{CRegItemBase::Hive::CurrentUser};

std::mutex g_baseKeyLock;
// Built on first use, so an item constructed during static initialization of another file finds
// the key ready.
std::string& BaseKey() {
  static std::string baseKey = kRegServiceBaseKey;  // guarded by g_baseKeyLock
  return baseKey;
}

constexpr size_t kTextBufferBytes = 2080;

std::mutex g_warningLock;
bool g_holdWarnings = false;            // guarded by g_warningLock
std::vector<std::string> g_heldWarnings;  // guarded by g_warningLock

void Warn(std::string line) {
  {
    std::lock_guard lock(g_warningLock);
    if (g_holdWarnings) {
      if (g_heldWarnings.size() < CRegItemBase::kMaxHeldWarnings) g_heldWarnings.push_back(std::move(line));
      return;
    }
  }
  tbdprintf(TbCode(TB_WARN, 0), "%s", line.c_str());
}

}  // namespace

void CRegItemBase::SetDefaultRoot(Hive root) { g_defaultRoot = root; }

CRegItemBase::Hive CRegItemBase::GetDefaultRoot() { return g_defaultRoot; }

void CRegItemBase::SetBaseKey(const std::string& baseKey) {
  std::lock_guard lock(g_baseKeyLock);
  BaseKey() = baseKey;
}

std::string CRegItemBase::GetBaseKey() {
  std::lock_guard lock(g_baseKeyLock);
  return BaseKey();
}

void CRegItemBase::HoldWarnings(bool hold) {
  std::vector<std::string> held;
  {
    std::lock_guard lock(g_warningLock);
    g_holdWarnings = hold;
    if (!hold) held.swap(g_heldWarnings);
  }
  // Traced after the lock is released, so slow tracing does not block other threads that warn.
  for (const std::string& line : held) tbdprintf(TbCode(TB_WARN, 0), "%s", line.c_str());
}

// kRegSaveWhenSet is split off into its own flag and leaves m_noSave at 0; another nonzero noSave
// stops writes for good. Root and key path are fixed here, so later SetDefaultRoot or SetBaseKey
// calls do not move the item.
CRegItemBase::CRegItemBase(const std::string& subkey, const std::string& valueName,
                           int noSave, std::optional<Hive> root)
    : m_root(root.value_or(GetDefaultRoot())),
      m_valueName(valueName),
      m_noSave(noSave == kRegSaveWhenSet ? 0 : noSave),
      m_saveWhenSet(noSave == kRegSaveWhenSet),
      m_defaultUnstored(m_saveWhenSet) {
  if (m_root == Hive::CurrentUser || m_root == Hive::LocalMachine) {
    m_keyPath = GetBaseKey() + "\\" + subkey;
  } else {
    m_keyPath = subkey;
  }
}

RegistryKey CRegItemBase::OpenKey() const { return RegistryKey::Open(m_root, m_keyPath, true); }

void CRegItemBase::Load(const std::function<bool(const RegistryValue&)>& take, const std::string& defaultText) {
  RegistryKey key = OpenKey();
  RegistryValue stored;
  int rc = key.IsOpen() ? key.Read(m_valueName, stored) : qb::platform::kRegistryFailed;
  // Returning before the flag is cleared keeps a kRegSaveWhenSet item from writing its default.
  if (rc == qb::platform::kRegistryMissing) return;
  m_defaultUnstored = false;
  if (rc == qb::platform::kRegistryOk && take(stored)) return;
  m_keepStored = true;
  const char* why = rc == qb::platform::kRegistryDamaged ? "it is damaged"
                    : rc == qb::platform::kRegistryOk    ? "it is of another type or too long"
                                                         : "it cannot be opened";
  Warn("CRegItemBase::Load, value \"" + m_valueName + "\" of key \"" + m_keyPath + "\" cannot be read (" + why +
       "); the default" + (defaultText.empty() ? std::string() : " " + defaultText) +
       " is used and the stored value is kept as it is\n");
}

bool CRegItemBase::Write(const RegistryValue& value) const {
  if (!CanSave()) return false;
  RegistryKey key = OpenKey();
  return key.IsOpen() && key.Write(m_valueName, value, m_durability) == qb::platform::kRegistryOk;
}

bool CRegItemBase::RemoveStored() {
  RegistryKey key = RegistryKey::Open(m_root, m_keyPath, false);
  if (key.IsOpen() && key.Remove(m_valueName) != qb::platform::kRegistryOk) return false;
  m_keepStored = false;
  // A kRegSaveWhenSet item is back to an unstored default; another item may write its default
  // again at the next Save.
  m_defaultUnstored = m_saveWhenSet;
  return true;
}

// Counts UTF-16 units from the UTF-8 lead bytes: 519 four-byte characters make 1 + 1038 units or
// 2078 bytes and fit, 520 make 2082 and do not.
bool CRegItemBase::FitsTextBuffer(std::string_view text) {
  size_t units = 1;  // the terminator
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte forms need a surrogate pair
  }
  return units * 2 <= kTextBufferBytes;
}
