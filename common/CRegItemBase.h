// Persistent settings, one object per stored value: the value is read when the item is built
// (the default stays when it is missing), written back at once so the store holds every
// setting, written on every change and once more when the item is destroyed.
//
// A stored value that exists but cannot be read (damaged, of another type, too long, or in a
// key that cannot be opened) is kept: the item starts from its default but writes nothing
// until its value is set, and a warning names the value and the default taken (a secret's
// default is not shown). A program whose log is not open yet holds these warnings until it
// is. Store failures are otherwise silent for the caller.
//
// An item built with kRegSaveWhenSet writes nothing while it holds its default: the value is
// written only once it was read from the store or set, so a default the build supplies is
// never stored as if someone had chosen it.
//
// For the user and machine hives an item's key is the program's base key, "\" and the item's
// subkey; for other hives the subkey alone.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Registry.h"

// The no-save argument of an item that is written only once read from the store or set.
inline constexpr int kRegSaveWhenSet = 2;

inline constexpr char kRegServiceBaseKey[] = "Software\\QuilletBackup\\Service";
inline constexpr char kRegClientBaseKey[] = "Software\\QuilletBackup\\Client";
inline constexpr char kRegShellExtBaseKey[] = "Software\\QuilletBackup\\ShellExt";

class CRegItemBase {
 public:
  using Hive = qb::platform::RegistryHive;

  // The hive of items built afterwards without a hive of their own; the user hive at first.
  static void SetDefaultRoot(Hive root);
  static Hive GetDefaultRoot();
  // The program's base key, kRegServiceBaseKey until set; each program sets its own before
  // it builds items.
  static void SetBaseKey(const std::string& baseKey);
  static std::string GetBaseKey();
  // While held, the warnings about values that cannot be read are kept (the first
  // kMaxHeldWarnings); letting go traces the kept ones.
  static void HoldWarnings(bool hold);
  static constexpr size_t kMaxHeldWarnings = 256;

  virtual ~CRegItemBase() = default;
  CRegItemBase(const CRegItemBase&) = delete;
  CRegItemBase& operator=(const CRegItemBase&) = delete;

  // Writes the value; the base writes nothing.
  virtual void Save() {}
  // A value whose loss in a crash only repeats work is written whole but not synced. Set
  // before the item is shared between threads.
  void SetDurability(qb::platform::Durability durability) { m_durability = durability; }

  Hive GetRoot() const { return m_root; }
  const std::string& GetKeyPath() const { return m_keyPath; }
  const std::string& GetValueName() const { return m_valueName; }

 protected:
  CRegItemBase(const std::string& subkey, const std::string& valueName, int noSave,
               std::optional<Hive> root);

  qb::platform::RegistryKey OpenKey() const;
  // Reads the stored value and hands it to take, which returns false when it cannot use it.
  // A missing value leaves the default; any other failure keeps the stored value and is
  // traced with defaultText, the default as the trace shows it ("" shows none).
  void Load(const std::function<bool(const qb::platform::RegistryValue&)>& take, const std::string& defaultText);
  // Writes the value unless no-save is set or a stored value is being kept; true when the
  // value reached the store.
  bool Write(const qb::platform::RegistryValue& value) const;
  bool CanSave() const { return !m_noSave && !m_keepStored && !m_defaultUnstored; }
  // The value was set by the owner: from now on it may replace what is stored.
  void ValueSet() {
    m_keepStored = false;
    m_defaultUnstored = false;
  }
  // Removes the stored value; an item built with kRegSaveWhenSet writes nothing again until
  // set. True when no value is stored now.
  bool RemoveStored();
  // Whether a text fits the read buffer of 2080 bytes of UTF-16 with its terminator.
  static bool FitsTextBuffer(std::string_view text);

 private:
  Hive m_root;
  std::string m_keyPath;
  std::string m_valueName;
  int m_noSave;
  qb::platform::Durability m_durability = qb::platform::Durability::kSynced;
  std::atomic<bool> m_keepStored{false};
  const bool m_saveWhenSet;
  std::atomic<bool> m_defaultUnstored;  // holds the default of a kRegSaveWhenSet item
};
