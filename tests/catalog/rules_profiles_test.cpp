/*
 * Checks how CShellUserEnum turns the passwd file and each home's user-dirs.dirs into profile
 * folders, and how CRuleMgr picks those folders up in Init. The tests put files and links on the
 * fake machine before they create the enumerator or call Init, since the folders reflect what is
 * there at that moment. Accounts without a home are left out, so root, bob and alice are reached
 * by the fixed positions 0, 1 and 2.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RulesMachine.h"
#include "catalog/CShellUserEnum.h"

namespace qb::test {
namespace {

using Strings = std::vector<std::string>;

// alice has a home and joins root and bob; carol and nobody have none, so five accounts give a
// count of 3.
class RulesProfiles : public RulesMachine {
 protected:
  void SetUp() override {
    RulesMachine::SetUp();
    AddUser("alice", 1001, "/home/alice");
    AddUser("carol", 1002, "/home/carol", false);  // no home folder
    AddUser("nobody", 65534, "/nonexistent", false);
  }
};

TEST_F(RulesProfiles, UsersWithAHomeAndTheirFolders) {
  MakeObject(R("/home/alice/.config/user-dirs.dirs"), FileKind::kNone);
  // The documents value holds escaped quotes, which must come back as plain ones. The video value
  // climbs out of Media again, so $HOME/Media/../Filme must come out as Filme directly below the
  // home.
  WriteTextFile(R("/home/alice/.config/user-dirs.dirs"),
                "# written by xdg-user-dirs-update\n"
                "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                "XDG_DOCUMENTS_DIR=\"" + R("/home/alice/My \\\"Docs\\\"") + "\"\n"
                "XDG_MUSIC_DIR=\"$HOME/\"\n"
                "XDG_PICTURES_DIR=\"relative/Pictures\"\n"
                "XDG_VIDEOS_DIR=\"$HOME/Media/../Filme\"\n");
  CShellUserEnum users(PasswdFile());
  ASSERT_EQ(3u, users.GetCount());
  const CUserShellInfo& root = users.GetAt(0);
  const CUserShellInfo& bob = users.GetAt(1);
  const CUserShellInfo& alice = users.GetAt(2);
  EXPECT_EQ("root", root.GetUserName());
  EXPECT_EQ("S-1-22-1-0", root.GetSid());
  EXPECT_EQ("bob", bob.GetUserName());
  EXPECT_EQ("S-1-22-1-1000", bob.GetSid());
  EXPECT_EQ(R("/home/bob/"), bob.GetProfilePath());
  EXPECT_EQ(R("/home/bob/.config/user-dirs.dirs"), bob.GetHiveFile());

  // Without a user-dirs file the XDG defaults hold.
  const std::string home = R("/home/bob/");
  // Indexed by code - 10: code 12 takes entry 2, the desktop. Codes 10 and 13 have no folder and
  // give an empty string.
  const Strings bobFolders = {"",
                              home + ".config/",
                              home + "Desktop/",
                              "",
                              home + "Documents/",
                              home + "Music/",
                              home + "Pictures/",
                              home + "Videos/",
                              home + ".cache/",
                              home + ".local/share/"};
  for (int code = 10; code <= 19; ++code) EXPECT_EQ(bobFolders[code - 10], bob.GetFolder(code)) << code;
  EXPECT_EQ("", bob.GetFolder(9));
  EXPECT_EQ("", bob.GetFolder(20));

  // The home itself means no folder; a relative value keeps the default.
  EXPECT_EQ(R("/home/alice/Schreibtisch/"), alice.GetFolder(kFolderDesktop));
  EXPECT_EQ(R("/home/alice/My \"Docs\"/"), alice.GetFolder(kFolderPersonal));
  EXPECT_EQ("", alice.GetFolder(kFolderMyMusic));
  EXPECT_EQ(R("/home/alice/Pictures/"), alice.GetFolder(kFolderMyPictures));
  EXPECT_EQ(R("/home/alice/Filme/"), alice.GetFolder(kFolderMyVideo));
}

TEST_F(RulesProfiles, FoldersOutsideTheUsersHomeAreRefused) {
  // Bob points his folders at places he does not own, through values and through links
  // (one of them dangling, so it cannot be resolved yet).
  MakeObject(R("/home/bob/.config/user-dirs.dirs"), FileKind::kNone);
  WriteTextFile(R("/home/bob/.config/user-dirs.dirs"),
                "XDG_DOCUMENTS_DIR=\"" + R("/etc") + "\"\n"
                "XDG_MUSIC_DIR=\"$HOME/../alice/Music\"\n"
                "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n");
  ASSERT_EQ(0, ::symlink(R("/home/alice/Desktop").c_str(), R("/home/bob/Desktop").c_str()));
  // The value $HOME/Pictures lies inside the home as text; only following this link shows that it
  // ends in /etc.
  ASSERT_EQ(0, ::symlink(R("/etc").c_str(), R("/home/bob/Pictures").c_str()));
  // A linked user-dirs file is not read: alice's own folders stay at their defaults.
  MakeObject(R("/data/dirs"), FileKind::kNone);
  WriteTextFile(R("/data/dirs"), "XDG_DOCUMENTS_DIR=\"" + R("/etc") + "\"\n");
  qb::platform::MakeDirs(R("/home/alice/.config"));
  ASSERT_EQ(0, ::symlink(R("/data/dirs").c_str(), R("/home/alice/.config/user-dirs.dirs").c_str()));

  CShellUserEnum users(PasswdFile());
  ASSERT_EQ(3u, users.GetCount());
  const CUserShellInfo& bob = users.GetAt(1);
  EXPECT_EQ("", bob.GetFolder(kFolderPersonal));
  EXPECT_EQ("", bob.GetFolder(kFolderMyMusic));
  EXPECT_EQ("", bob.GetFolder(kFolderDesktop));
  EXPECT_EQ("", bob.GetFolder(kFolderMyPictures));
  EXPECT_EQ(R("/home/bob/Videos/"), bob.GetFolder(kFolderMyVideo));
  // The default proves that the link was not read: its /etc value would have been refused and left
  // an empty string, as for bob.
  EXPECT_EQ(R("/home/alice/Documents/"), users.GetAt(2).GetFolder(kFolderPersonal));
}

TEST_F(RulesProfiles, ALinkedConfigFolderIsNotFollowed) {
  qb::platform::MakeDirs(R("/data/conf"));
  WriteTextFile(R("/data/conf/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"$HOME/Elsewhere\"\n");
  ASSERT_EQ(0, ::symlink(R("/data/conf").c_str(), R("/home/bob/.config").c_str()));
  CShellUserEnum users(PasswdFile());
  const CUserShellInfo& bob = users.GetAt(1);
  EXPECT_EQ(R("/home/bob/Desktop/"), bob.GetFolder(kFolderDesktop));
  // .config is itself the application data folder, and as a link out of the home it is refused.
  EXPECT_EQ("", bob.GetFolder(kFolderAppData));
}

TEST_F(RulesProfiles, EveryInitEnumeratesTheUsersAgain) {
  CRuleMgr rules(Settings());
  rules.Init();
  Strings desktops;
  rules.GetUserDesktopPaths(desktops);
  EXPECT_EQ((Strings{R("/root/Desktop/"), R("/home/bob/Desktop/"), R("/home/alice/Desktop/")}), desktops);

  AddUser("dave", 1003, "/home/dave");
  rules.Init();
  rules.GetUserDesktopPaths(desktops);
  // The list is replaced, not extended: three old users and dave give 4, where appending would
  // give 7.
  EXPECT_EQ(4u, desktops.size());
  EXPECT_EQ(R("/home/dave/Desktop/"), desktops.back());
  // The new user's folders must reach the system exclusions too, not just the desktop list.
  EXPECT_EQ(1, rules.IsExcludedPath(R("/home/dave/.cache/thumbnails")));
}

TEST_F(RulesProfiles, TheDefaultDatabaseIsTheOneUnderTheRoot) {
  // Without an argument the passwd file is looked up below the test root, so the fixture's
  // accounts are counted and not those of the host.
  CShellUserEnum users;
  EXPECT_EQ(3u, users.GetCount());
}

}  // namespace
}  // namespace qb::test
