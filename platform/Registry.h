// The settings store: three hives of keys and typed values kept as files.
//
// A key is a folder (mode 0700) and each value one small file (mode 0600) holding one line:
// "dword:" and 8 hex digits, "qword:" and 16 hex digits, "sz:" and UTF-8 text, or "binary:"
// and hex bytes; anything else (a number with fewer digits too) is damaged. A value is replaced through a temp file and rename, so readers see the old or
// the new value whole and two processes writing values of one key never lose each other's.
// Key paths are "\"-separated names; names match case-insensitively (ASCII) and keep the
// spelling they were created with. Names holding "/", NUL, or a "." or ".." component are
// refused, and no link inside a hive is followed, so a name never leaves its hive.
//
// Functions are thread-safe; a RegistryKey is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/File.h"

namespace qb::platform {

enum class RegistryHive {
  CurrentUser,   // the user's configuration folder
  LocalMachine,  // under the product's machine folder
  ClassesRoot,   // a subtree beside the machine hive
};

enum class RegistryType { Dword, Qword, String, Binary };

struct RegistryValue {
  RegistryType type = RegistryType::String;
  uint64_t number = 0;  // Dword (low 32 bits) and Qword
  std::string data;     // String text or Binary bytes

  static RegistryValue Dword(uint32_t v) { return {RegistryType::Dword, v, {}}; }
  static RegistryValue Qword(uint64_t v) { return {RegistryType::Qword, v, {}}; }
  static RegistryValue String(std::string_view text) {
    return {RegistryType::String, 0, std::string(text)};
  }
  static RegistryValue Binary(std::string_view bytes) {
    return {RegistryType::Binary, 0, std::string(bytes)};
  }
};

// Results of reads and writes.
constexpr int kRegistryOk = 0;
constexpr int kRegistryMissing = 1;  // no such value
constexpr int kRegistryDamaged = 2;  // a value file that is not one well-formed line
constexpr int kRegistryFailed = 3;   // refused name, closed key or an I/O failure

// Value files larger than this are damaged.
constexpr size_t kRegistryMaxValueFile = 1024 * 1024;

// The folder of a hive, without a trailing "/".
std::string RegistryHiveDir(RegistryHive hive);

class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(RegistryKey&&) = default;
  RegistryKey& operator=(RegistryKey&&) = default;

  // Opens the key at path in the hive; with create, missing keys (and the hive) are made.
  // Returns a closed key when a name is refused or a folder cannot be opened or made.
  static RegistryKey Open(RegistryHive hive, std::string_view path, bool create);

  bool IsOpen() const { return m_dir.IsOpen(); }

  // kRegistryOk with out filled, kRegistryMissing, kRegistryDamaged or kRegistryFailed.
  int Read(std::string_view name, RegistryValue& out) const;
  // kRegistryOk once the new value is in place, else kRegistryFailed. Either way a reader
  // sees the old value or the new one whole; durability says whether it survives a crash.
  int Write(std::string_view name, const RegistryValue& value, Durability durability = Durability::kSynced);
  // kRegistryOk once the value is gone (or was never there), else kRegistryFailed.
  int Remove(std::string_view name);

 private:
  explicit RegistryKey(FileHandle dir) : m_dir(std::move(dir)) {}
  FileHandle m_dir;  // the key's folder
};

enum class SecretKeyResult {
  kOk,
  kFailed,   // the file cannot be read or made
  kDamaged,  // it holds anything but a key of the size asked for
  kUnsafe,   // it is no regular file of this process's user with mode 0600 (a link too)
};

// The random per-installation key (size bytes) kept as hex text in a 0600 file beside the
// machine hive; the file is made on first use and never replaced. key is set only with kOk.
SecretKeyResult LoadMachineSecretKey(size_t size, std::string& key);

// The path of that file.
std::string MachineSecretKeyPath();

}  // namespace qb::platform
