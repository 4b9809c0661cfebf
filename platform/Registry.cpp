/*
 * Keeps a tree of keys and values on disk: a key is a folder, a value a small text file that
 * starts with its type. RegistryKey::Open walks from the hive's base down one folder descriptor at
 * a time, and Read, Write and Remove then work relative to the descriptor the key holds. A name is
 * tried as spelled first, then matched without ASCII case by scanning the folder. Writes go
 * through a temporary file, and reads refuse text that does not parse in full. The machine's
 * secret key uses the same helpers but has its own checks on owner and mode.
 */
#include "platform/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/Guid.h"
#include "platform/Hex.h"
#include "platform/Retry.h"
#include "platform/Roots.h"

namespace qb::platform {

namespace {

constexpr mode_t kDirMode = 0700;
// LoadMachineSecretKey also demands exactly this mode, so changing it would make it refuse the
// keys already on disk.
constexpr mode_t kFileMode = 0600;

// Writes the form ParseValue reads back: a Dword of 255 becomes "dword:000000ff" and a newline.
// String data goes in raw, while binary data becomes hexadecimal.
std::string FormatValue(const RegistryValue& value) {
  char num[32];
  switch (value.type) {
    case RegistryType::Dword:
      std::snprintf(num, sizeof num, "dword:%08x\n", static_cast<uint32_t>(value.number));
      return num;
    case RegistryType::Qword:
      std::snprintf(num, sizeof num, "qword:%016llx\n",
                    static_cast<unsigned long long>(value.number));
      return num;
    case RegistryType::String:
      return "sz:" + value.data + "\n";
    case RegistryType::Binary:
      return "binary:" + ToHex(value.data) + "\n";
  }
  return {};
}

// Sets out only when the text is valid; on damage the caller's value stays as it was.
int ParseValue(std::string_view text, RegistryValue& out) {
  // Takes off one newline, the one FormatValue added: the string "a\n" is stored as "sz:a\n\n" and
  // comes back as "a\n".
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto take = [&text](std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
  };
  RegistryValue v;
  bool ok = false;
  // A number has all its digits: one cut short is damaged, not a smaller number.
  if (take("dword:")) {
    v.type = RegistryType::Dword;
    ok = text.size() == 8 && ParseHexNumber(text, 8, v.number);
  } else if (take("qword:")) {
    v.type = RegistryType::Qword;
    ok = text.size() == 16 && ParseHexNumber(text, 16, v.number);
  } else if (take("sz:")) {
    v.type = RegistryType::String;
    v.data = text;
    ok = true;
  } else if (take("binary:")) {
    v.type = RegistryType::Binary;
    ok = FromHex(text, v.data);
  }
  if (!ok) return kRegistryDamaged;
  out = std::move(v);
  return kRegistryOk;
}

// One name of a key path, or a value name: no separator, no NUL, no dot component.
bool IsSafeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Folds A to Z only, whatever the locale; bytes of a UTF-8 letter outside ASCII must match
// exactly.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// A file system may leave the entry's type unknown, and then the file is asked. A symbolic link is
// neither kind, so a search without case passes over it.
bool IsKind(int dir, const dirent* entry, bool wantDir) {
  unsigned char type = entry->d_type;
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return wantDir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  }
  return type == (wantDir ? DT_DIR : DT_REG);
}

// The spelling on disk of a folder (wantDir) or file in dir that matches name without case.
bool FindFolded(int dir, std::string_view name, bool wantDir, std::string& found) {
  // Opened anew, not duplicated: a duplicate would share its read position with dir, so a second
  // scan would start where the first ended. The stream owns this descriptor and closes it.
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return false;
  }
  bool hit = false;
  while (const dirent* entry = ::readdir(d)) {
    // The first match in directory order wins, so the result is arbitrary if two spellings differ
    // only in case.
    if (EqualFolded(entry->d_name, name) && IsKind(dir, entry, wantDir)) {
      found = entry->d_name;
      hit = true;
      break;
    }
  }
  ::closedir(d);
  return hit;
}

// A link as the last component is not followed; for a file open this fails with ELOOP, which Read
// and LoadMachineSecretKey test for.
FileHandle OpenAt(int dir, const std::string& name, int flags) {
  return FileHandle(RetryOnEintr([&] { return ::openat(dir, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW); }));
}

// The sub-folder name of dir, made (mode 0700) when missing and create is set.
FileHandle OpenChildDir(int dir, const std::string& name, bool create) {
  const int flags = O_RDONLY | O_DIRECTORY;
  FileHandle child = OpenAt(dir, name, flags);
  if (child.IsOpen() || errno != ENOENT) return child;
  std::string spelled;
  if (FindFolded(dir, name, true, spelled)) return OpenAt(dir, spelled, flags);
  if (!create) return child;
  bool made = ::mkdirat(dir, name.c_str(), kDirMode) == 0;
  // EEXIST means another process made the folder since the first try; it is opened like an
  // existing one.
  if (!made && errno != EEXIST) return child;
  child = OpenAt(dir, name, flags);
  // The umask may have removed bits from the mode given to mkdirat, so the maker sets it again,
  // then syncs the parent that holds the new entry.
  if (made && child.IsOpen()) {
    ::fchmod(child.Get(), kDirMode);
    SyncFile(dir);
  }
  return child;
}

// Opens base (made with baseMode when missing), then each "/"-separated folder of inner
// below it, made 0700 when missing and create is set.
FileHandle OpenDirChain(const std::string& base, mode_t baseMode, std::string_view inner,
                        bool create) {
  if (create && !MakeDirs(base, baseMode)) return FileHandle();
  FileHandle dir = OpenFile(base, O_RDONLY | O_DIRECTORY);
  while (dir.IsOpen() && !inner.empty()) {
    size_t slash = inner.find('/');
    std::string part(inner.substr(0, slash));
    inner = slash == std::string_view::npos ? std::string_view() : inner.substr(slash + 1);
    // The child is opened through the parent's descriptor before the assignment replaces that
    // handle. A failed child leaves dir closed and ends the loop.
    if (!part.empty()) dir = OpenChildDir(dir.Get(), part, create);
  }
  return dir;
}

// Where a hive lives: a folder outside the store (made with baseMode) and the store's own
// folders below it (0700).
struct HiveLocation {
  std::string base;
  mode_t baseMode;
  const char* inner;
};

HiveLocation Locate(RegistryHive hive) {
  switch (hive) {
    case RegistryHive::CurrentUser:
      return {UserConfigDir(), kDirMode, "quilletbackup/registry/HKCU"};
    case RegistryHive::LocalMachine:
      return {ProductDataDir(), 0755, "registry/HKLM"};
    case RegistryHive::ClassesRoot:
      return {ProductDataDir(), 0755, "registry/HKCR"};
  }
  return {};
}

FileHandle OpenHive(RegistryHive hive, bool create) {
  HiveLocation at = Locate(hive);
  return OpenDirChain(at.base, at.baseMode, at.inner, create);
}

// Writes data as the file name in dir through a temporary file of its own; with replace
// false an existing file is kept (and the write fails with EEXIST).
bool WriteValueFile(int dir, const std::string& name, std::string_view data, bool replace,
                    Durability durability = Durability::kSynced) {
  AtomicFileWriter writer;
  return writer.OpenAt(dir, name, kFileMode) && writer.Write(data) && writer.Commit(replace, durability);
}

// Reads at most limit + 1 bytes: a result longer than limit tells the caller that the file is too
// big, and is not an error here.
bool ReadWholeFile(const FileHandle& f, size_t limit, std::string& out) {
  // Sized to the file, with one byte more to see whether it has grown since.
  const int64_t size = FileSizeOf(f.Get());
  out.resize(size >= 0 && static_cast<uint64_t>(size) < limit ? static_cast<size_t>(size) + 1 : limit + 1);
  size_t have = 0;
  for (;;) {
    const ssize_t n = ReadFull(f.Get(), out.data() + have, out.size() - have);
    if (n < 0) return false;
    have += static_cast<size_t>(n);
    // Room left over means the end was reached: a 10-byte file gets an 11-byte buffer and fills
    // 10. A full buffer within the limit means the file grew, so reading goes on in a larger one.
    if (have < out.size() || out.size() > limit) break;
    out.resize(limit + 1);
  }
  out.resize(have);
  return true;
}

}  // namespace

std::string RegistryHiveDir(RegistryHive hive) {
  HiveLocation at = Locate(hive);
  // Joined with nothing between, so the base has to end with "/".
  return at.base + at.inner;
}

// Path parts are separated by "\", and empty ones are skipped: "\A\\B" opens A, then B, and an
// empty path opens the hive itself.
RegistryKey RegistryKey::Open(RegistryHive hive, std::string_view path, bool create) {
  std::vector<std::string> names;
  while (!path.empty()) {
    size_t sep = path.find('\\');
    std::string_view name = path.substr(0, sep);
    path = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
    if (name.empty()) continue;
    // All names are checked before the hive is opened, so a bad path creates no folders.
    if (!IsSafeName(name)) return RegistryKey();
    names.emplace_back(name);
  }
  FileHandle dir = OpenHive(hive, create);
  for (const std::string& name : names) {
    if (!dir.IsOpen()) break;
    dir = OpenChildDir(dir.Get(), name, create);
  }
  return RegistryKey(std::move(dir));
}

int RegistryKey::Read(std::string_view name, RegistryValue& out) const {
  if (!IsOpen() || !IsSafeName(name)) return kRegistryFailed;
  std::string fileName(name);
  // Never waits on a fifo or device put in the place of a value.
  FileHandle f = OpenAt(m_dir.Get(), fileName, O_RDONLY | O_NONBLOCK);
  if (!f.IsOpen() && errno == ENOENT) {
    std::string spelled;
    if (!FindFolded(m_dir.Get(), fileName, false, spelled)) return kRegistryMissing;
    f = OpenAt(m_dir.Get(), spelled, O_RDONLY | O_NONBLOCK);
  }
  if (!f.IsOpen()) return errno == ELOOP ? kRegistryDamaged : kRegistryFailed;
  struct stat st {};
  // Checks the opened file, not its name, which could point to something else by now.
  if (::fstat(f.Get(), &st) != 0) return kRegistryFailed;
  if (!S_ISREG(st.st_mode)) return kRegistryDamaged;
  std::string text;
  if (!ReadWholeFile(f, kRegistryMaxValueFile, text)) return kRegistryFailed;
  if (text.size() > kRegistryMaxValueFile) return kRegistryDamaged;
  return ParseValue(text, out);
}

int RegistryKey::Write(std::string_view name, const RegistryValue& value, Durability durability) {
  if (!IsOpen() || !IsSafeName(name)) return kRegistryFailed;
  const int dir = m_dir.Get();
  std::string target(name);
  struct stat st {};
  if (::fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    std::string spelled;
    // Takes over the spelling on disk, so writing "Path" where "path" exists replaces that value
    // instead of adding a second one.
    if (FindFolded(dir, target, false, spelled)) target = spelled;
  }
  return WriteValueFile(dir, target, FormatValue(value), true, durability) ? kRegistryOk : kRegistryFailed;
}

int RegistryKey::Remove(std::string_view name) {
  if (!IsOpen() || !IsSafeName(name)) return kRegistryFailed;
  std::string target(name);
  struct stat st {};
  if (::fstatat(m_dir.Get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    std::string spelled;
    // Removing a value that does not exist counts as success, as does losing the race to another
    // remover below.
    if (!FindFolded(m_dir.Get(), target, false, spelled)) return kRegistryOk;
    target = spelled;
  }
  return ::unlinkat(m_dir.Get(), target.c_str(), 0) == 0 || errno == ENOENT ? kRegistryOk : kRegistryFailed;
}

std::string MachineSecretKeyPath() { return MachineRegistryDir() + "secret.key"; }

// Reads the key, or makes it when there is none. key is set only when the result is kOk.
SecretKeyResult LoadMachineSecretKey(size_t size, std::string& key) {
  static constexpr char kName[] = "secret.key";
  FileHandle dir = OpenDirChain(ProductDataDir(), 0755, "registry", true);
  if (!dir.IsOpen()) return SecretKeyResult::kFailed;
  // The second round serves a lost race: when another process publishes its key first, the write
  // fails with EEXIST and that key is read instead.
  for (int attempt = 0; attempt < 2; ++attempt) {
    FileHandle f = OpenAt(dir.Get(), kName, O_RDONLY | O_NONBLOCK);
    if (f.IsOpen()) {
      // Only a key nobody else could have put there or read is used.
      struct stat st {};
      if (::fstat(f.Get(), &st) != 0) return SecretKeyResult::kFailed;
      if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != kFileMode) {
        return SecretKeyResult::kUnsafe;
      }
      std::string text;
      // Room for the digits and a newline: for a 32-byte key the limit is 65. A longer file yields
      // 66 bytes, at least 65 after the newline is dropped, and so fails the test for 64.
      if (!ReadWholeFile(f, size * 2 + 1, text)) return SecretKeyResult::kFailed;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::string bytes;
      if (text.size() != size * 2 || !FromHex(text, bytes)) return SecretKeyResult::kDamaged;
      key = std::move(bytes);
      return SecretKeyResult::kOk;
    }
    if (errno == ELOOP) return SecretKeyResult::kUnsafe;
    if (errno != ENOENT) return SecretKeyResult::kFailed;
    std::string fresh(size, '\0');
    if (!RandomBytes(fresh.data(), size)) return SecretKeyResult::kFailed;
    // Published whole, and never in the place of a key another process made first.
    if (WriteValueFile(dir.Get(), kName, ToHex(fresh) + "\n", false)) {
      // Handed out only once the file is in place, so every process that gets a key gets the one
      // on disk.
      key = std::move(fresh);
      return SecretKeyResult::kOk;
    }
    if (errno != EEXIST) return SecretKeyResult::kFailed;
  }
  // Reached when the file was absent at both opens yet present at both writes.
  return SecretKeyResult::kFailed;
}

}  // namespace qb::platform
