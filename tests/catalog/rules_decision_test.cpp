#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "RulesMachine.h"
#include "common/FileHelpers.h"
#include "platform/FileAttributes.h"

namespace qb::test {
namespace {

using Strings = std::vector<std::string>;

// The built-in rules with a set of user choices, on a machine with the users root and bob.
class RulesDecision : public RulesMachine {
 protected:
  void SetUp() override {
    RulesMachine::SetUp();
    CRuleSettings settings = Settings();
    settings.backupRoot = R("/backuproot");
    m_rules = std::make_unique<CRuleMgr>(settings);
    m_rules->Init();
    CRuleMgr& r = *m_rules;
    ASSERT_EQ(0, r.AddUserIncludeFile(R("/usr/app/keep.exe")));
    ASSERT_EQ(0, r.AddUserIncludeFile(R("/home/bob/Documents/.kept.txt")));
    ASSERT_EQ(0, r.AddUserIncludeType(".bak"));
    ASSERT_EQ(0, r.AddUserExcludeFile(R("/home/bob/Documents/secret.doc")));
    ASSERT_EQ(0, r.AddUserExcludeType(".mp3"));
    ASSERT_EQ(0, r.AddUserExcludePath(R("/home/bob/Documents/Private")));
    ASSERT_EQ(0, r.AddUserIncludePath(R("/home/bob/Documents/Private/Keep")));
    ASSERT_EQ(0, r.AddUserIncludePath(R("/srv/projects")));
    ASSERT_EQ(0, r.AddUserIncludePath(R("/home/bob/.config")));
    ASSERT_EQ(0, r.AddUserIncludePath(R("/usr/share/docs")));
  }

  std::unique_ptr<CRuleMgr> m_rules;
};

struct DecisionCase {
  const char* path;  // under $QB_ROOT
  FileKind kind;
  int expected;
};

TEST_F(RulesDecision, PassesRulesDecidesInItsNineSteps) {
  using K = FileKind;
  const DecisionCase cases[] = {
      // 1. The user's files and types win over everything.
      {"/usr/app/keep.exe", K::kMz, 1},
      {"/home/bob/Documents/.kept.txt", K::kText, 1},
      {"/home/bob/Documents/old.bak", K::kText, 1},
      // 2. The user's exclusions; a deeper include folder beats an excluded one above it.
      {"/home/bob/Documents/secret.doc", K::kText, 0},
      {"/home/bob/Music/song.mp3", K::kText, 0},
      {"/home/bob/Documents/Private/a.doc", K::kText, 0},
      {"/home/bob/Documents/Private/Keep/b.doc", K::kText, 1},
      // 3. Hidden files, folders and anything but a plain file.
      {"/home/bob/Documents/.notes.txt", K::kText, 0},
      {"/home/bob/Documents/Folder", K::kFolder, 0},
      {"/home/bob/Documents/link.txt", K::kLink, 0},
      // 4. Folders of the system: temp, data folder, caches, trash, kernel folders.
      {"/tmp/x.doc", K::kText, 0},
      {"/var/tmp/x.doc", K::kText, 0},
      {"/var/lib/quilletbackup/a.doc", K::kText, 0},
      {"/home/bob/.cache/a.doc", K::kText, 0},
      {"/home/bob/.local/share/Trash/files/a.doc", K::kText, 0},
      {"/data/.Trash-1000/files/a.doc", K::kText, 0},
      {"/proc/a.doc", K::kText, 0},
      {"/run/a.doc", K::kText, 0},
      // 5. Types the system never backs up; patterns keep their case.
      {"/home/bob/Documents/a.tmp", K::kText, 0},
      {"/home/bob/Documents/thumb1.db", K::kText, 0},
      {"/home/bob/Documents/Thumbs.db", K::kText, 1},
      {"/home/bob/Documents/sessionstore-2.js", K::kText, 0},
      // 6. User include folders: files directly in them, but never programs.
      {"/srv/projects/a.txt", K::kText, 1},
      {"/srv/projects/tool", K::kElf, 0},
      {"/srv/projects/sub/setup", K::kMz, 0},
      // 7. The backup root, and not a sibling named like it.
      {"/backuproot/a.txt", K::kText, 1},
      {"/backuproot/prog", K::kElf, 0},
      {"/backuprootX/a.txt", K::kText, 0},
      // 8. The DIR rules, the last applicable block of the file first.
      {"/home/bob/Documents/a.doc", K::kText, 1},
      {"/root/Documents/a.doc", K::kText, 1},
      {"/home/bob/Documents/readme", K::kText, 1},
      {"/home/bob/Documents/gone.doc", K::kNone, 1},
      {"/home/bob/Documents/run.bin", K::kElf, 0},
      {"/usr/x/y.txt", K::kText, 0},
      {"/usr/x/y.doc", K::kText, 1},
      {"/opt/x/y.doc", K::kText, 1},
      {"/home/bob/.local/share/Google/Picasa2/p.jpg", K::kText, 1},
      {"/home/bob/.local/share/Google/other.txt", K::kText, 0},
      {"/home/bob/Desktop/Cache/a.txt", K::kText, 0},
      {"/home/bob/Desktop/Cache/sub/a.txt", K::kText, 1},
      {"/home/bob/.config/app/x.conf", K::kText, 1},
      {"/home/bob/.config/Google/x.txt", K::kText, 0},
      {"/usr/share/docs/sub/a.txt", K::kText, 1},
      {"/var/lib/foo/a.txt", K::kText, 1},
      {"/var/lib/Skype/a.txt", K::kText, 0},
      {"/data/other.txt", K::kText, 0},
      // 9. Every applicable exclusion passed over: backed up.
      {"/srv/projects/sub/b.txt", K::kText, 1},
  };
  for (const auto& c : cases) MakeObject(R(c.path), c.kind);
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, m_rules->PassesRules(R(c.path))) << c.path;
    // Given the attributes the caller read, the decision is the same.
    const uint32_t attributes = GetFileAttributesLong(R(c.path));
    if (attributes == qb::platform::kInvalidAttributes) continue;
    EXPECT_EQ(c.expected, m_rules->PassesRules(R(c.path), attributes & 0x7F)) << c.path << " with attributes";
  }
}

// The backup root counts as included wherever it lies, but for the service's own data folder;
// what is excluded inside the root for its own sake stays excluded.
TEST_F(RulesDecision, TheBackupRootCountsAsIncludedInsideTempAndSystemFolders) {
  using K = FileKind;
  struct Case {
    const char* root;
    const char* path;
    int expected;
  };
  const Case cases[] = {
      {"/var/tmp/drop", "/var/tmp/drop/a.doc", 1},
      {"/var/tmp/drop", "/var/tmp/drop/sub/deeper/b.txt", 1},
      {"/var/tmp/drop", "/var/tmp/other/a.doc", 0},
      {"/tmp", "/tmp/sub/a.txt", 1},
      {"/run/share", "/run/share/a.txt", 1},
      {"/home/bob/.cache/keep", "/home/bob/.cache/keep/a.txt", 1},
      {"/home/bob/.cache/keep", "/home/bob/.cache/a.txt", 0},
      {"/var", "/var/tmp/a.doc", 0},
      {"/var", "/var/lib/quilletbackup/a.doc", 0},
      {"/var/lib/quilletbackup/in", "/var/lib/quilletbackup/in/a.doc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    m_rules->SetBackupRoot(R(c.root));
    MakeObject(R(c.path), K::kText);
    EXPECT_EQ(c.expected, m_rules->PassesRules(R(c.path)));
    const std::string folder = R(c.path).substr(0, R(c.path).find_last_of('/'));
    EXPECT_EQ(c.expected == 0, m_rules->IsDirExcluded(folder) == 1);
  }
}

TEST_F(RulesDecision, FoldersTypesAndScanRoots) {
  CRuleMgr& r = *m_rules;
  EXPECT_EQ(1, r.IsDirExcluded(R("/home/bob/Documents/Private")));
  EXPECT_EQ(0, r.IsDirExcluded(R("/home/bob/Documents/Private/Keep")));
  EXPECT_EQ(1, r.IsDirExcluded(R("/var/tmp")));
  EXPECT_EQ(0, r.IsDirExcluded(R("/home/bob/Documents")));
  // A hidden link is hidden and system: never entered.
  MakeObject(R("/home/bob/Documents/x"), FileKind::kNone);
  ASSERT_EQ(0, ::symlink(R("/home/bob/Documents").c_str(), R("/home/bob/Documents/.lnk").c_str()));
  EXPECT_EQ(1, r.IsDirExcluded(R("/home/bob/Documents/.lnk")));
  // Hidden alone (a folder) or system alone (a link without a dot) is entered.
  ASSERT_EQ(0, ::symlink(R("/home/bob/Documents").c_str(), R("/home/bob/Documents/lnk").c_str()));
  MakeObject(R("/home/bob/Documents/.hid/x"), FileKind::kNone);
  for (const char* entered : {"/home/bob/Documents/lnk", "/home/bob/Documents/lnk/", "/home/bob/Documents/.hid",
                              "/home/bob/Documents/.hid/", "/home/bob/Documents/.gone"}) {
    EXPECT_EQ(0, r.IsDirExcluded(R(entered))) << entered;
  }
  EXPECT_EQ(1, r.IsDirExcluded(R("/home/bob/Documents/.lnk/")));

  EXPECT_EQ(0, r.FileGetsCompressed(R("/a/b.JPG")));
  EXPECT_EQ(1, r.FileGetsCompressed(R("/a/b.txt")));
  EXPECT_EQ(1, r.FileGetsVOlumeShadowCopied(R("/a/b.pst")));
  EXPECT_EQ(0, r.FileGetsVOlumeShadowCopied(R("/a/b.doc")));

  Strings roots{"stale"};
  r.GetScanRoots(roots);
  EXPECT_EQ((Strings{R("/backuproot/"), R("/home/bob/Documents/Private/Keep/"), R("/srv/projects/"),
                     R("/home/bob/.config/"), R("/usr/share/docs/")}),
            roots);
  Strings desktops;
  r.GetUserDesktopPaths(desktops);
  EXPECT_EQ((Strings{R("/root/Desktop/"), R("/home/bob/Desktop/")}), desktops);
}

TEST_F(RulesDecision, ScanEverythingTakesEveryFixedNonUsbDrive) {
  // One fixed disk at the root, a USB disk and a network share mounted below it.
  const std::string sys = R("/fake/sys");
  const std::string sda1 = sys + "/devices/pci0000:00/ata1/block/sda/sda1";
  const std::string sdb1 = sys + "/devices/pci0000:00/usb1/1-1/block/sdb/sdb1";
  for (const std::string& part : {sda1, sdb1}) {
    MakeObject(part + "/partition", FileKind::kText);
    WriteTextFile(part.substr(0, part.find_last_of('/')) + "/removable", "0\n");
  }
  MakeObject(sys + "/dev/block/x", FileKind::kNone);
  ASSERT_EQ(0, ::symlink(sda1.c_str(), (sys + "/dev/block/8:1").c_str()));
  ASSERT_EQ(0, ::symlink(sdb1.c_str(), (sys + "/dev/block/8:17").c_str()));
  WriteTextFile(R("/fake/mountinfo"),
                "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                "21 20 8:17 / " + R("/data") + " rw - ext4 /dev/sdb1 rw\n"
                "22 20 0:50 / " + R("/srv") + " rw - nfs4 host:/srv rw\n"
                "23 20 0:5 / " + R("/proc") + " rw - proc proc rw\n");
  CRuleMgr& r = *m_rules;
  r.Init();
  EXPECT_EQ(Strings{"/"}, r.GetList(CRuleMgr::kListDriveRoots));

  EXPECT_EQ(0, r.IsUnderIncludePath(R("/home/bob/x.doc")));
  EXPECT_EQ(1, r.IsUnderIncludePath(R("/backuproot/x.doc")));
  EXPECT_EQ(1, r.IsUnderIncludePath(R("/srv/projects/x.doc")));
  r.SetScanEverything(1);
  EXPECT_EQ(1, r.IsUnderIncludePath(R("/home/bob/x.doc")));
  EXPECT_EQ(0, r.IsUnderIncludePath(R("/data/x.doc")));
  EXPECT_EQ(0, r.IsUnderIncludePath(R("/srv/other/x.doc")));
  EXPECT_EQ(0, r.IsUnderIncludePath(R("/proc/1/status")));
}

}  // namespace
}  // namespace qb::test
