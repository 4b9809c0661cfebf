/*
 * Checks the registry store from both sides: through RegistryKey, and by reading, planting and
 * listing the files it keeps on disk. A key is a folder below its hive's directory and a value is
 * one small text file in it, so the file format, names and modes are fixed here as well as the
 * results of calls. The tests that write values each use a key path of their own. Where processes
 * must compete, Spawn forks them and Reap turns their exit status into a bool. The last two tests
 * treat the machine's secret key file the same way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/Registry.h"
#include "platform/Roots.h"
#include "support/TempDir.h"

using namespace qb::platform;
namespace fs = std::filesystem;

namespace {

const RegistryHive kHives[] = {RegistryHive::CurrentUser, RegistryHive::LocalMachine,
                               RegistryHive::ClassesRoot};

// Passing true creates the folders that are missing. The check is EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value, so after a failure the caller goes on
// with a key that is not open.
RegistryKey MustOpen(RegistryHive hive, const std::string& path) {
  RegistryKey key = RegistryKey::Open(hive, path, true);
  EXPECT_TRUE(key.IsOpen()) << path;
  return key;
}

// Compares number and data whatever the type is, so the field a type does not use must come back
// unchanged too.
bool SameValue(const RegistryValue& a, const RegistryValue& b) {
  return a.type == b.type && a.number == b.number && a.data == b.data;
}

// Uses lstat, so a link would be judged itself and not its target. The mask keeps the setuid,
// setgid and sticky bits, so a comparison with 0700 also fails if one of those is set.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs body in a child process; true when it exits with status 0.
template <class Body>
pid_t Spawn(Body body) {
  pid_t pid = ::fork();
  // _exit leaves without running the exit handlers or flushing the output buffers copied from the
  // parent. The child has its own copy of memory, so the exit status is all that carries its
  // result back.
  if (pid == 0) _exit(body() ? 0 : 1);
  return pid;
}

// A child ended by a signal counts as failed, because WIFEXITED is false for it.
bool Reap(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(RegistryStore, HivesLieWhereTheProductKeepsThem) {
  EXPECT_EQ(RegistryHiveDir(RegistryHive::LocalMachine), MachineRegistryDir() + "HKLM");
  EXPECT_EQ(RegistryHiveDir(RegistryHive::ClassesRoot), MachineRegistryDir() + "HKCR");
  EXPECT_EQ(RegistryHiveDir(RegistryHive::CurrentUser),
            UserConfigDir() + "quilletbackup/registry/HKCU");
  // rfind with position 0 can match only at the start, so this asks whether the path begins with
  // Root().
  EXPECT_EQ(RegistryHiveDir(RegistryHive::CurrentUser).rfind(Root(), 0), 0u);
}

TEST(RegistryStore, ValuesOfEveryTypeSurviveAReopen) {
  // The values sit at the edges of the format: the largest dword, text with its own line breaks at
  // the end, which must not be taken for the file's closing one, and bytes with a zero in front.
  // The blob gives its length, 4, since a string built from the bare literal would stop at that
  // zero.
  const std::vector<std::pair<std::string, RegistryValue>> values = {
      {"Zero", RegistryValue::Dword(0)},
      {"AllOnes", RegistryValue::Dword(0xFFFFFFFFu)},
      {"Big", RegistryValue::Qword(0xFEDCBA9876543210ull)},
      {"Empty", RegistryValue::String("")},
      {"Text", RegistryValue::String("h\xC3\xA9llo w\xC3\xB6rld \\ | %s")},
      {"Lines", RegistryValue::String("one\ntwo\r\n\n")},
      {"Blob", RegistryValue::Binary(std::string("\0\xFF\x10\n", 4))},
      {"NoBytes", RegistryValue::Binary("")},
  };
  for (RegistryHive hive : kHives) {
    {
      // The inner scope ends this key before the values are read, so they come back through a
      // second key opened without creating.
      RegistryKey key = MustOpen(hive, "Software\\QuilletBackup\\Service\\Types");
      for (const auto& [name, value] : values) EXPECT_EQ(key.Write(name, value), kRegistryOk);
    }
    RegistryKey key = RegistryKey::Open(hive, "Software\\QuilletBackup\\Service\\Types", false);
    ASSERT_TRUE(key.IsOpen());
    for (const auto& [name, value] : values) {
      RegistryValue got;
      ASSERT_EQ(key.Read(name, got), kRegistryOk) << name;
      EXPECT_TRUE(SameValue(got, value)) << name;
    }
  }
  std::string dir = RegistryHiveDir(RegistryHive::LocalMachine) +
                    "/Software/QuilletBackup/Service/Types/";
  // The text is the type, a colon, the content and a line end. Numbers are lowercase hex at full
  // width, 8 digits for a dword and 16 for a qword; the blob's bytes 0, 255, 16 and 10 become
  // 00ff100a.
  EXPECT_EQ(qb::test::ReadTextFile(dir + "AllOnes"), "dword:ffffffff\n");
  EXPECT_EQ(qb::test::ReadTextFile(dir + "Big"), "qword:fedcba9876543210\n");
  EXPECT_EQ(qb::test::ReadTextFile(dir + "Empty"), "sz:\n");
  EXPECT_EQ(qb::test::ReadTextFile(dir + "Blob"), "binary:00ff100a\n");
}

TEST(RegistryStore, NamesMatchWithoutCaseAndKeepTheirSpelling) {
  RegistryKey key = MustOpen(RegistryHive::LocalMachine, "Software\\Test\\UserSetings");
  ASSERT_EQ(key.Write("BackupType", RegistryValue::Dword(1)), kRegistryOk);
  // Differs from the first path only in case, so it must reach the same folder. The first key
  // stays open and has to see the 4 written through this one.
  RegistryKey other = MustOpen(RegistryHive::LocalMachine, "SOFTWARE\\test\\usersetings");
  ASSERT_EQ(other.Write("BACKUPTYPE", RegistryValue::Dword(4)), kRegistryOk);
  RegistryValue got;
  ASSERT_EQ(key.Read("backuptype", got), kRegistryOk);
  EXPECT_EQ(got.number, 4u);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(RegistryHiveDir(RegistryHive::LocalMachine) +
                                              "/Software/Test/UserSetings")) {
    entries.push_back(e.path().filename());
  }
  // One file is left, under the spelling of the first write; the second write changed the value
  // but not the name.
  EXPECT_EQ(entries, std::vector<std::string>{"BackupType"});
  EXPECT_EQ(key.Read("Missing", got), kRegistryMissing);
}

TEST(RegistryStore, NamesCannotLeaveTheHive) {
  // The explicit length 3 keeps the zero byte inside the name; without it the string would be just
  // "a".
  for (const std::string& path :
       {std::string("..\\..\\escape"), std::string("Software\\..\\..\\escape"),
        std::string("a/../../escape"), std::string("."), std::string("a\0b", 3)}) {
    EXPECT_FALSE(RegistryKey::Open(RegistryHive::LocalMachine, path, true).IsOpen()) << path;
  }
  // Taken literally from HKLM, Software\..\..\escape climbs two levels and would end up here.
  EXPECT_FALSE(fs::exists(MachineRegistryDir() + "escape"));
  EXPECT_FALSE(fs::exists(ProductDataDir() + "escape"));

  RegistryKey key = MustOpen(RegistryHive::LocalMachine, "Software\\Names");
  RegistryValue got;
  for (const std::string& name : {std::string(""), std::string(".."), std::string("../x"),
                                  std::string("a/b"), std::string("a\0b", 3)}) {
    // A bad name gives kRegistryFailed even on reading, so it can be told from a good name with no
    // value, which gives kRegistryMissing.
    EXPECT_EQ(key.Write(name, RegistryValue::Dword(1)), kRegistryFailed) << name;
    EXPECT_EQ(key.Read(name, got), kRegistryFailed) << name;
  }
  // A backslash separates folders in a key path, but in a value name it is an ordinary character.
  EXPECT_EQ(key.Write("back\\slash", RegistryValue::Dword(1)), kRegistryOk);

  // Links planted inside a hive are not followed, for keys or for values.
  qb::test::TempDir outside;
  const std::string keyDir = RegistryHiveDir(RegistryHive::LocalMachine) + "/Software/Names/";
  ASSERT_EQ(::symlink(outside.Path().c_str(), (keyDir + "Link").c_str()), 0);
  // Opening with create set would make X inside the outside folder if the link were followed; the
  // last check of this test looks for it there.
  EXPECT_FALSE(RegistryKey::Open(RegistryHive::LocalMachine, "Software\\Names\\Link\\X", true)
                   .IsOpen());
  // The target holds a well-formed value, so the kRegistryDamaged below can come only from the
  // link, not from the text.
  ASSERT_TRUE(qb::test::WriteTextFile(outside.File("target"), "sz:outside\n"));
  ASSERT_EQ(::symlink(outside.File("target").c_str(), (keyDir + "Value").c_str()), 0);
  EXPECT_EQ(key.Read("Value", got), kRegistryDamaged);
  // The write must succeed without passing through the link: the file outside keeps its text.
  EXPECT_EQ(key.Write("Value", RegistryValue::Dword(7)), kRegistryOk);
  EXPECT_EQ(qb::test::ReadTextFile(outside.File("target")), "sz:outside\n");
  EXPECT_FALSE(fs::exists(outside.File("X")));
}

TEST(RegistryStore, DamagedValueFilesAreReportedNotGuessed) {
  RegistryKey key = MustOpen(RegistryHive::LocalMachine, "Software\\Damaged");
  const std::string dir = RegistryHiveDir(RegistryHive::LocalMachine) + "/Software/Damaged/";
  // Each text breaks one rule, such as 9 digits for a dword or 3 hex digits that make no whole
  // number of bytes. Huge is over the size limit by just its 3-byte "sz:" prefix.
  const std::pair<const char*, std::string> damaged[] = {
      {"BadDigits", "dword:xyz\n"},      {"TooManyDigits", "dword:123456789\n"},
      {"NoDigits", "qword:\n"},          {"OddHex", "binary:abc\n"},
      {"NoType", "just some text\n"},    {"EmptyFile", ""},
      {"Huge", "sz:" + std::string(kRegistryMaxValueFile, 'x')},
      // Numbers cut short, or written short by hand, are no smaller numbers.
      {"CutShort", "dword:0000009"},     {"ShortForm", "dword:a"},
      {"ShortQword", "qword:00000001\n"},
  };
  for (const auto& [name, text] : damaged) {
    ASSERT_TRUE(qb::test::WriteTextFile(dir + name, text));
    RegistryValue got;
    EXPECT_EQ(key.Read(name, got), kRegistryDamaged) << name;
  }
  ASSERT_TRUE(MakeDirs(dir + "AFolder", 0700));
  RegistryValue got;
  EXPECT_EQ(key.Read("AFolder", got), kRegistryDamaged);
  // A folder in the value's place is not replaced, unlike the link in the test above, where the
  // write succeeds.
  EXPECT_EQ(key.Write("AFolder", RegistryValue::Dword(1)), kRegistryFailed);

  // A missing line end alone is accepted, because all 8 digits are there: 0000000a reads as 10.
  // CutShort above has only 7 and is refused.
  ASSERT_TRUE(qb::test::WriteTextFile(dir + "NoLineEnd", "dword:0000000a"));
  ASSERT_EQ(key.Read("NoLineEnd", got), kRegistryOk);
  EXPECT_EQ(got.number, 10u);
}

TEST(RegistryStore, FoldersAre0700AndFiles0600WhateverTheUmask) {
  // With a umask of 0 the modes seen later are the ones the store asked for, not ones the umask
  // trimmed. The umask belongs to the whole process, so the block below uses only EXPECT, which
  // cannot return before the old one is put back.
  mode_t old = ::umask(0);
  std::string secret;
  {
    RegistryKey machine = MustOpen(RegistryHive::LocalMachine, "Software\\Modes\\Inner");
    RegistryKey user = MustOpen(RegistryHive::CurrentUser, "Software\\Modes");
    EXPECT_EQ(machine.Write("V", RegistryValue::String("x")), kRegistryOk);
    EXPECT_EQ(user.Write("V", RegistryValue::Dword(1)), kRegistryOk);
    EXPECT_EQ(LoadMachineSecretKey(32, secret), SecretKeyResult::kOk);
  }
  ::umask(old);
  // The empty entry is the registry directory itself. Folders made on the way to a key need the
  // same mode as the last one.
  const std::string machineDirs[] = {"", "HKLM", "HKLM/Software", "HKLM/Software/Modes",
                                     "HKLM/Software/Modes/Inner"};
  for (const std::string& d : machineDirs) {
    EXPECT_EQ(ModeOf(MachineRegistryDir() + d), 0700u) << d;
  }
  EXPECT_EQ(ModeOf(MachineRegistryDir() + "HKLM/Software/Modes/Inner/V"), 0600u);
  EXPECT_EQ(ModeOf(MachineSecretKeyPath()), 0600u);
  const std::string userDirs[] = {"quilletbackup", "quilletbackup/registry",
                                  "quilletbackup/registry/HKCU",
                                  "quilletbackup/registry/HKCU/Software/Modes"};
  for (const std::string& d : userDirs) EXPECT_EQ(ModeOf(UserConfigDir() + d), 0700u) << d;
  EXPECT_EQ(ModeOf(RegistryHiveDir(RegistryHive::CurrentUser) + "/Software/Modes/V"), 0600u);
}

TEST(RegistryStore, TwoProcessesWritingOneKeyLoseNothing) {
  constexpr int kWrites = 40;
  const std::string path = "Software\\QuilletBackup\\Service\\State";
  // Each process opens the key itself and writes 40 names of its own, one name it keeps
  // overwriting and one it fights over with the other. The tags keep the numbers apart: 0x10000 to
  // 0x10027 for A, 0x20000 to 0x20027 for B.
  auto writer = [&path](const std::string& own, uint32_t tag) {
    RegistryKey key = RegistryKey::Open(RegistryHive::LocalMachine, path, true);
    if (!key.IsOpen()) return false;
    for (int i = 0; i < kWrites; ++i) {
      if (key.Write(own + std::to_string(i), RegistryValue::Dword(tag + i)) != kRegistryOk ||
          key.Write(own, RegistryValue::Dword(tag + i)) != kRegistryOk ||
          key.Write("Shared", RegistryValue::Dword(tag + i)) != kRegistryOk) {
        return false;
      }
    }
    return true;
  };
  // Both children are started before either is waited for, so that their writes can overlap.
  pid_t a = Spawn([&] { return writer("A", 0x10000); });
  pid_t b = Spawn([&] { return writer("B", 0x20000); });
  ASSERT_TRUE(Reap(a));
  ASSERT_TRUE(Reap(b));

  RegistryKey key = RegistryKey::Open(RegistryHive::LocalMachine, path, false);
  ASSERT_TRUE(key.IsOpen());
  RegistryValue got;
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_EQ(key.Read("A" + std::to_string(i), got), kRegistryOk);
    EXPECT_EQ(got.number, 0x10000u + i);
    ASSERT_EQ(key.Read("B" + std::to_string(i), got), kRegistryOk);
    EXPECT_EQ(got.number, 0x20000u + i);
  }
  ASSERT_EQ(key.Read("A", got), kRegistryOk);
  EXPECT_EQ(got.number, 0x10000u + kWrites - 1);
  ASSERT_EQ(key.Read("B", got), kRegistryOk);
  EXPECT_EQ(got.number, 0x20000u + kWrites - 1);
  ASSERT_EQ(key.Read("Shared", got), kRegistryOk);
  // Either process may write last, but each one's last write to Shared carries i = 39, so only
  // 0x10027 or 0x20027 can remain.
  EXPECT_TRUE(got.number == 0x10000u + kWrites - 1 || got.number == 0x20000u + kWrites - 1);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(RegistryHiveDir(RegistryHive::LocalMachine) +
                                              "/Software/QuilletBackup/Service/State")) {
    EXPECT_NE(e.path().filename().string().rfind(".~", 0), 0u) << e.path();
    ++files;
  }
  // 40 numbered files for each process plus A, B and Shared make 83. A lost value or a leftover
  // file would change the count.
  EXPECT_EQ(files, 2u * kWrites + 3);
}

TEST(RegistryStore, SecretKeyIsMadeOnceAndNeverReplaced) {
  std::string first, second;
  auto load = [] {
    std::string key;
    return LoadMachineSecretKey(32, key) == SecretKeyResult::kOk && key.size() == 32;
  };
  // The children only report that they got a key of 32 bytes; the comparison is between the two
  // loads made later in this process.
  pid_t a = Spawn(load);
  pid_t b = Spawn(load);
  ASSERT_TRUE(Reap(a));
  ASSERT_TRUE(Reap(b));
  ASSERT_EQ(LoadMachineSecretKey(32, first), SecretKeyResult::kOk);
  ASSERT_EQ(LoadMachineSecretKey(32, second), SecretKeyResult::kOk);
  EXPECT_EQ(first, second);
  std::string text = qb::test::ReadTextFile(MachineSecretKeyPath());
  // 32 bytes as two hex digits each, plus the line end, make 65.
  EXPECT_EQ(text.size(), 65u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef\n"), std::string::npos);

  ASSERT_TRUE(qb::test::WriteTextFile(MachineSecretKeyPath(), "damaged\n"));
  EXPECT_EQ(LoadMachineSecretKey(32, first), SecretKeyResult::kDamaged);
  // A damaged key file is reported and left as it was, with no new key written over it.
  EXPECT_EQ(qb::test::ReadTextFile(MachineSecretKeyPath()), "damaged\n");
}

TEST(RegistryStore, SecretKeyFileIsUsedOnlyWhenNobodyElseCouldHaveMadeOrReadIt) {
  std::string key;
  ASSERT_EQ(LoadMachineSecretKey(32, key), SecretKeyResult::kOk);
  const std::string path = MachineSecretKeyPath();
  const std::string good = qb::test::ReadTextFile(path);
  const std::string aside = path + ".aside";
  // The real key moves aside, which frees its path for the cases and gives the link case a valid
  // key to point at.
  ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0);

  // Each plant puts one unfit file at the key's path and returns false if it could not. The copies
  // hold the good key text, so the mode or the owner is the only reason to refuse them. A fifo
  // with no writer would block a plain open for reading, so the load must answer without waiting
  // on it.
  struct Case {
    const char* what;
    std::function<bool()> plant;
  } cases[] = {
      {"mode 0644", [&] { return qb::test::WriteTextFile(path, good) && ::chmod(path.c_str(), 0644) == 0; }},
      {"a link to a key", [&] { return ::symlink(aside.c_str(), path.c_str()) == 0; }},
      {"a fifo", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }},
      {"another user's file",
       [&] {
         return ::geteuid() == 0 && qb::test::WriteTextFile(path, good) && ::chmod(path.c_str(), 0600) == 0 &&
                ::chown(path.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path.c_str());
    if (!c.plant()) continue;  // the owner case needs root
    // A marker that shows the output string is not changed when the load refuses the file.
    std::string got = "untouched";
    EXPECT_EQ(LoadMachineSecretKey(32, got), SecretKeyResult::kUnsafe);
    EXPECT_EQ(got, "untouched");
    // lstat finds the link itself, so this holds for the link case without looking at its target.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "the file is left where it is";
  }
  ::unlink(path.c_str());
}
