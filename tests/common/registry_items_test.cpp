/*
 * Checks the typed registry items against the text files that back the registry. Tests plant or
 * read a value's file directly and use an item for the other half of the round trip, so the stored
 * form and the parsed value are judged apart. Items given no hive take a static default root, and
 * a static base key picks the program's subtree, so a change to either reaches later items in the
 * same process. Secrets are also searched for in the trace, which a callback gathers into a locked
 * list, and are tested with an unusable installation key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/CRegHashStrItem.h"
#include "common/CRegIntItem.h"
#include "common/CRegStrItem.h"
#include "platform/Registry.h"
#include "platform/Roots.h"
#include "support/TempDir.h"
#include "trace/Trace.h"

using qb::platform::RegistryHive;
using qb::platform::RegistryHiveDir;
using qb::test::ReadTextFile;
namespace fs = std::filesystem;

namespace {

constexpr RegistryHive kMachine = RegistryHive::LocalMachine;

// The file of a value under the service's base key in the machine hive.
std::string ServiceValueFile(const std::string& subkey, const std::string& name) {
  // The subkey becomes a directory and the value name a file in it, so "State" and "Big" end in
  // Service/State/Big.
  return RegistryHiveDir(kMachine) + "/Software/QuilletBackup/Service/" + subkey + "/" + name;
}

// Writes past the item classes, so a test can plant malformed forms. A failed ASSERT returns from
// this helper alone: the test is marked failed, but its caller carries on.
void StoreRaw(const std::string& file, const std::string& text) {
  ASSERT_TRUE(qb::platform::MakeDirs(fs::path(file).parent_path(), 0700));
  ASSERT_TRUE(qb::test::WriteTextFile(file, text));
}

// A stored value the item cannot read stays as stored until the item's value is set.
template <class Item, class Value>
void ExpectStoredValueKept(const std::string& stored, const Value& byDefault,
                           const Value& later) {
  // Cut to 40 characters because some cases store more than a thousand.
  SCOPED_TRACE(stored.substr(0, 40));
  const std::string file = ServiceValueFile("Kept", "Value");
  StoreRaw(file, stored);
  {
    // The inner scope destroys the item before the file is read again, so a write made by the
    // destructor would be noticed too.
    Item item("Kept", "Value", byDefault, 0, kMachine);
    EXPECT_EQ(item.GetValue(), byDefault);
  }
  EXPECT_EQ(ReadTextFile(file), stored);
  {
    Item item("Kept", "Value", byDefault, 0, kMachine);
    item.SetValue(later);
  }
  // The new text depends on the item type, so here it need only differ; the item built below
  // checks what it means.
  EXPECT_NE(ReadTextFile(file), stored);
  Item reread("Kept", "Value", byDefault, 0, kMachine);
  EXPECT_EQ(reread.GetValue(), later);
}

std::mutex g_traceLock;
// Outlives a single test, so a test that looks for its own lines has to clear it first, or lines
// from an earlier test could satisfy the search.
std::vector<std::string> g_traceLines;
void CollectTrace(int, const char* line) {
  std::lock_guard lock(g_traceLock);
  g_traceLines.emplace_back(line);
}

// Gives two digits for each byte, high half first: 'T' is 0x54 and becomes "54". Reading the bytes
// as unsigned keeps those above 127 from becoming negative indexes.
std::string Hex(const std::string& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// Construction alone has to store the default of an absent value. The second set of items is built
// with the same defaults, so getting the set values back shows that stored data wins over them.
TEST(RegistryItems, MissingValuesGetTheirDefaultsAndSetValuesSurviveAReopen) {
  CRegItemBase::SetDefaultRoot(kMachine);
  {
    CRegIntItem files("State", "STNumFilesGet", 4);
    CRegInt64Item big("State", "Big", -2);
    CRegTimeItem report("State", "LastReportStatusToServer", 0);
    CRegStrItem dir("Install", "AppDataDir", "x");
    CRegBinaryItem blob("State", "Blob", {1, 2});
    EXPECT_EQ(ReadTextFile(ServiceValueFile("State", "STNumFilesGet")), "dword:00000004\n");
    // -2 as a 64-bit two's complement number, written with all sixteen digits.
    EXPECT_EQ(ReadTextFile(ServiceValueFile("State", "Big")), "qword:fffffffffffffffe\n");
    EXPECT_EQ(ReadTextFile(ServiceValueFile("State", "LastReportStatusToServer")),
              "qword:0000000000000000\n");
    EXPECT_EQ(ReadTextFile(ServiceValueFile("Install", "AppDataDir")), "sz:x\n");
    EXPECT_EQ(ReadTextFile(ServiceValueFile("State", "Blob")), "binary:0102\n");

    // Every change is written at once.
    files.SetValue(10);
    EXPECT_EQ(ReadTextFile(ServiceValueFile("State", "STNumFilesGet")), "dword:0000000a\n");
    files.SetValue(-1);
    EXPECT_EQ(ReadTextFile(ServiceValueFile("State", "STNumFilesGet")), "dword:ffffffff\n");
    // Needs more than 32 bits, so a value narrowed on its way to the store or back would not
    // compare equal. The cast comes before the shift because a plain int cannot hold the result.
    big.SetValue(int64_t{1} << 40);
    report.SetTime(1700000000);
    dir.SetValue("/var/lib/quilletbackup/");
    // The leading zero byte shows that binary data does not end at a null.
    blob.SetValue({0, 255});
  }
  CRegIntItem files("State", "STNumFilesGet", 4);
  CRegInt64Item big("State", "Big", -2);
  CRegTimeItem report("State", "LastReportStatusToServer", 0);
  CRegStrItem dir("Install", "AppDataDir", "x");
  CRegBinaryItem blob("State", "Blob", {1, 2});
  EXPECT_EQ(files.GetValue(), -1);
  EXPECT_EQ(big.GetValue(), int64_t{1} << 40);
  EXPECT_EQ(report.GetTime(), 1700000000);
  EXPECT_EQ(dir.GetValue(), "/var/lib/quilletbackup/");
  EXPECT_EQ(blob.GetValue(), (std::vector<uint8_t>{0, 255}));
}

TEST(RegistryItems, NoSaveItemsReadButNeverWrite) {
  const std::string file = ServiceValueFile("State", "Quiet");
  {
    // The fourth argument, 1, makes this a no-save item: it keeps the set value in memory, and
    // neither construction nor SetValue creates a file.
    CRegIntItem quiet("State", "Quiet", 3, 1, kMachine);
    quiet.SetValue(5);
    EXPECT_EQ(quiet.GetValue(), 5);
  }
  EXPECT_FALSE(fs::exists(file));
  { CRegIntItem loud("State", "Quiet", 9, 0, kMachine); }
  CRegIntItem quiet("State", "Quiet", 3, 1, kMachine);
  // 9 was stored by the saving item above; the default of 3 would mean that the file had not been
  // read.
  EXPECT_EQ(quiet.GetValue(), 9);
  quiet.SetValue(1);
  EXPECT_EQ(ReadTextFile(file), "dword:00000009\n");
}

TEST(RegistryItems, KeyFollowsTheRootAndTheProgram) {
  CRegItemBase::SetDefaultRoot(RegistryHive::CurrentUser);
  {
    CRegIntItem user("Settings", "A", 1);
    // The key path leaves out the hive and uses backslashes, while the backing directory below it
    // uses slashes.
    EXPECT_EQ(user.GetKeyPath(), "Software\\QuilletBackup\\Service\\Settings");
  }
  EXPECT_TRUE(fs::exists(RegistryHiveDir(RegistryHive::CurrentUser) +
                         "/Software/QuilletBackup/Service/Settings/A"));

  // Other roots take the subkey alone.
  { CRegStrItem copy("{88174767-BF6C-49ab-841E-0958AE5586EF}", "ClassID", "x", 0,
                     RegistryHive::ClassesRoot); }
  EXPECT_EQ(ReadTextFile(RegistryHiveDir(RegistryHive::ClassesRoot) +
                         "/{88174767-BF6C-49ab-841E-0958AE5586EF}/ClassID"),
            "sz:x\n");

  CRegItemBase::SetDefaultRoot(kMachine);
  // Static like the default root, so it is set back right after the one client item. Otherwise
  // later items would go under Client, while ServiceValueFile looks under Service.
  CRegItemBase::SetBaseKey(kRegClientBaseKey);
  { CRegIntItem client("Settings", "A", 2); }
  CRegItemBase::SetBaseKey(kRegServiceBaseKey);
  EXPECT_EQ(ReadTextFile(RegistryHiveDir(kMachine) + "/Software/QuilletBackup/Client/Settings/A"),
            "dword:00000002\n");
}

TEST(RegistryItems, UnreadableStoredValuesAreKeptNotOverwritten) {
  ExpectStoredValueKept<CRegIntItem>("dword:zz\n", 4, 7);
  // A qword is not narrowed into a 32-bit item, even when its number would fit.
  ExpectStoredValueKept<CRegIntItem>("qword:0000000000000001\n", 4, 7);
  ExpectStoredValueKept<CRegIntItem>("sz:5\n", 4, 7);
  ExpectStoredValueKept<CRegInt64Item>("sz:5\n", int64_t{4}, int64_t{7});
  // One character more than the 1039 that the next test reads back.
  ExpectStoredValueKept<CRegStrItem>("sz:" + std::string(1040, 'a') + "\n", std::string("x"),
                                     std::string("y"));
  // 1038 characters and one outside the Basic Multilingual Plane: 1040 UTF-16 units.
  ExpectStoredValueKept<CRegStrItem>("sz:" + std::string(1038, 'a') + "\xF0\x9F\x98\x80\n",
                                     std::string("x"), std::string("y"));
  ExpectStoredValueKept<CRegStrItem>("binary:00\n", std::string("x"), std::string("y"));
  ExpectStoredValueKept<CRegBinaryItem>("dword:00000001\n", std::vector<uint8_t>{1},
                                        std::vector<uint8_t>{2});
  ExpectStoredValueKept<CRegHashStrItem>("sz:a secret typed in by hand\n",
                                         std::string("noval"), std::string("s"));
  ExpectStoredValueKept<CRegHashStrItem>("sz:gcm1:" + std::string(64, '0') + "\n",
                                         std::string("noval"), std::string("s"));
}

TEST(RegistryItems, LongestTextIsReadAndDwordsWidenToQwords) {
  const std::string longest(1039, 'a');
  StoreRaw(ServiceValueFile("Limits", "Text"), "sz:" + longest + "\n");
  StoreRaw(ServiceValueFile("Limits", "Wide"), "dword:ffffffff\n");
  CRegStrItem text("Limits", "Text", "x", 0, kMachine);
  CRegInt64Item wide("Limits", "Wide", 0, 0, kMachine);
  EXPECT_EQ(text.GetValue(), longest);
  // The dword widens without its sign: ffffffff becomes 4294967295, not -1.
  EXPECT_EQ(wide.GetValue(), 0xFFFFFFFFll);
}

TEST(RegistryItems, SecretIsNeverInClearInTheStoreOrTheTrace) {
  // Set before the first item exists, so lines from construction and sealing are collected as
  // well.
  tbdSetOutputCallback(CollectTrace);
  CRegItemBase::SetDefaultRoot(kMachine);
  const std::string secret = "Tr0ub4dor&3-correct-horse";
  {
    CRegHashStrItem account("Settings", "HAcct", "noval");
    EXPECT_EQ(account.GetValue(), "noval");
    account.SetValue(secret);
    EXPECT_EQ(account.GetValue(), secret);
  }
  // A damaged stored form is traced without any value.
  StoreRaw(ServiceValueFile("Settings", "Damaged"), "sz:gcm1:zz\n");
  { CRegHashStrItem damaged("Settings", "Damaged", secret); }
  tbdSetOutputCallback(nullptr);

  const std::string stored = ReadTextFile(ServiceValueFile("Settings", "HAcct"));
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(stored.rfind("sz:gcm1:", 0), 0u) << stored;
  // The hex forms would expose a secret that was merely encoded. The default is searched for too.
  const std::string forms[] = {secret, Hex(secret, false), Hex(secret, true), "noval"};
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(qb::platform::Root())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string content = ReadTextFile(entry.path());
    for (const std::string& form : forms) {
      EXPECT_EQ(content.find(form), std::string::npos) << entry.path() << " holds " << form;
    }
  }
  // Keeps an empty walk from passing: the two values and the key file already make three.
  EXPECT_GE(files, 3u);
  {
    std::lock_guard lock(g_traceLock);
    // Proves that lines reached the callback, so the search for the secret below does not pass on
    // an empty list.
    EXPECT_TRUE(std::any_of(g_traceLines.begin(), g_traceLines.end(), [](const auto& l) {
      return l.find("\"Damaged\"") != std::string::npos;
    }));
    for (const std::string& line : g_traceLines) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(qb::platform::MachineSecretKeyPath().c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CRegHashStrItem reread("Settings", "HAcct", "noval");
  EXPECT_EQ(reread.GetValue(), secret);
}

TEST(RegistryItems, SecretIsNotWrittenWithoutTheInstallationKey) {
  // A key file exists but holds no key, so nothing can be sealed. The item still serves the secret
  // from memory, and no value file appears.
  StoreRaw(qb::platform::MachineSecretKeyPath(), "not a key\n");
  {
    CRegHashStrItem account("Settings", "HAcct", "noval", 0, kMachine);
    account.SetValue("a secret");
    EXPECT_EQ(account.GetValue(), "a secret");
  }
  EXPECT_FALSE(fs::exists(ServiceValueFile("Settings", "HAcct")));
  // The unusable file is not replaced by a fresh key, which could not open anything sealed under
  // an earlier one.
  EXPECT_EQ(ReadTextFile(qb::platform::MachineSecretKeyPath()), "not a key\n");
}

namespace {

TEST(RegistryItems, AKeyFileOthersCouldReadIsRefusedAndTheSealedValueKept) {
  const std::string keyFile = qb::platform::MachineSecretKeyPath();
  StoreRaw(keyFile, std::string(64, 'a') + "\n");
  // Group and others may now read the key, and that is the ground for the refusal expected in the
  // trace.
  ASSERT_EQ(::chmod(keyFile.c_str(), 0644), 0);
  const std::string stored = "sz:gcm1:" + std::string(80, '0') + "\n";
  const std::string valueFile = ServiceValueFile("Settings", "HAcct");
  StoreRaw(valueFile, stored);
  {
    std::lock_guard lock(g_traceLock);
    g_traceLines.clear();
  }
  tbdSetOutputCallback(CollectTrace);
  {
    CRegHashStrItem account("Settings", "HAcct", "noval", 0, kMachine);
    EXPECT_EQ(account.GetValue(), "noval");
    account.SetValue("a new secret");
  }
  tbdSetOutputCallback(nullptr);
  // Covers the SetValue as well: without a usable key the new secret is not stored, and the old
  // sealed text stays.
  EXPECT_EQ(ReadTextFile(valueFile), stored);
  std::lock_guard lock(g_traceLock);
  // All three parts have to stand in the same line; parts spread over several lines do not count.
  EXPECT_TRUE(std::any_of(g_traceLines.begin(), g_traceLines.end(), [&](const std::string& l) {
    return l.find("ERROR") != std::string::npos && l.find(keyFile) != std::string::npos &&
           l.find("refused") != std::string::npos;
  }));
}

}  // namespace
