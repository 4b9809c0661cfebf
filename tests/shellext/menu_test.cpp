/*
 * Checks the menu that the provider builds for a selection and what follows when a line is chosen.
 * The status and flags scripted in fake decide the status line and the commands; Activate then
 * sends a request, and BoxAnswerer records the message box that comes after it. That box is a
 * confirmation, a refusal with its reason, or word that the service was not reached. Only a
 * confirmation offers to be silenced, and NoShowValue reads what was stored for it, with -1 before
 * a choice was made.
 */
#include <gtest/gtest.h>

#include "ShellExtHost.h"
#include "common/ipc/BusMsgTypes.h"
#include "tray/uiclient/ServiceAccess.h"

using namespace qb::test;

namespace {

class MenuTest : public ShellExtTest {
 protected:
  void SetUp() override {
    SetUpConnected();
  }
};

// The labels are the complete menu in order, so a missing, extra or moved line fails the case.
struct MenuCase {
  int32_t status;
  int32_t flags;
  bool folder;
  std::vector<std::string> labels;  // status line first
};

TEST_F(MenuTest, LinesFollowStatusFlagsAndKind) {
  // The flags act by kind. With status 0, flag 1 removes the type command from a file's menu, and
  // flag 2 leaves a folder with its status line alone. A status outside the known range, such as 7
  // or -1, gives "Status Unknown" and no command.
  const MenuCase cases[] = {
      {0, 0, false, {"File is not selected for backup", "Back up this file", "Back up all files of this type"}},
      {0, 1, false, {"File is not selected for backup", "Back up this file"}},
      {1, 0, false,
       {"File is awaiting backup", "Back up this file as soon as possible", "Don't back up this file",
        "Don't back up files of this type"}},
      {2, 0, false, {"File is backed up", "Don't back up this file", "Don't back up files of this type"}},
      {3, 0, false,
       {"There is a error backing up this file", "Don't back up this file", "Back up this file as soon as possible"}},
      {7, 0, false, {"Status Unknown"}},
      {0, 0, true, {"Folder is not selected for backup", "Back up this folder"}},
      {0, 2, true, {"Folder cannot be selected for backup"}},
      {1, 0, true, {"Folder contains files awaiting backup", "Don't back up this folder", "Back up this folder"}},
      {2, 0, true, {"Folder is selected for backup", "Don't back up this folder", "Back up this folder"}},
      {3, 0, true, {""}},
      {-1, 0, true, {"Status Unknown"}},
  };
  int n = 0;
  for (const MenuCase& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    const std::string path = "/home/tester/case" + std::to_string(n++);
    fake.SetStatus(c.folder ? path + "/" : path, StatusScript{c.status, c.flags, 0, true});
    MenuFor menu(ext->menuProvider, {File(path, c.folder)});
    ASSERT_EQ(menu.TopCount(), 1u);
    EXPECT_EQ(menu.TopLabel(), "Quillet Backup");
    EXPECT_EQ(menu.Labels(), c.labels);
    // This has to stop the test when it fails, because the next line reads the first entry.
    ASSERT_FALSE(menu.Lines().empty());
    EXPECT_FALSE(menu.Lines()[0].sensitive) << "the status line";
    for (size_t i = 1; i < menu.Lines().size(); ++i) {
      EXPECT_TRUE(menu.Lines()[i].sensitive) << menu.Lines()[i].label << " (root may change type rules)";
      EXPECT_FALSE(menu.Lines()[i].tip.empty()) << menu.Lines()[i].label;
    }
  }
  const auto queries = fake.Received(MSG_GET_FILE_STATUS);
  // One question per menu: twelve cases, twelve questions. Case 6 is the first folder, so
  // queries[6] is the first one to carry the slash. The path is the second item of the message.
  ASSERT_EQ(queries.size(), std::size(cases));
  EXPECT_EQ(std::get<std::string>(queries[0].items[1]), "/home/tester/case0");
  EXPECT_EQ(std::get<std::string>(queries[6].items[1]), "/home/tester/case6/") << "a folder is asked with its slash";
}

TEST_F(MenuTest, HelpTextsAreTheTips) {
  fake.SetStatus("/home/tester/f", StatusScript{1, 0, 0, true});
  MenuFor menu(ext->menuProvider, {File("/home/tester/f")});
  ASSERT_EQ(menu.Lines().size(), 4u);
  EXPECT_EQ(menu.Lines()[1].tip, "Back up this file as soon as possible.");
  EXPECT_EQ(menu.Lines()[2].tip, "Remove this file from the list of files that Quillet Backup will back up.");
  EXPECT_EQ(menu.Lines()[3].tip, "Do not back up any files of this type.");
}

TEST_F(MenuTest, OnlyASingleSelectionGetsTheMenu) {
  EXPECT_EQ(MenuFor(ext->menuProvider, {}).TopCount(), 0u);
  EXPECT_EQ(MenuFor(ext->menuProvider, {File("/home/tester/a"), File("/home/tester/b")}).TopCount(), 0u);
  EXPECT_EQ(nautilus_menu_provider_get_background_items(NAUTILUS_MENU_PROVIDER(ext->menuProvider),
                                                        File("/home/tester", true)),
            nullptr)
      << "nothing for a folder's background";
  // This covers the three calls above: an empty selection, two files and a folder's background are
  // turned down before the service is asked.
  EXPECT_EQ(fake.Count(MSG_GET_FILE_STATUS), 0u);
}

// The status is what makes the menu offer the label: 0 for backing up, 2 for no longer backing up,
// 1 for as soon as possible.
struct ActionCase {
  int32_t status;
  bool folder;
  std::string label;
  int32_t request;
  std::string confirmation;
};

TEST_F(MenuTest, EachCommandSendsItsRequestThenConfirms) {
  const ActionCase cases[] = {
      {0, false, "Back up this file", MSG_BACK_THIS_UP, "File will be added to backup."},
      {2, false, "Don't back up this file", MSG_DONT_BACK_THIS_UP, "File will not be backed up."},
      {0, false, "Back up all files of this type", MSG_BACKUP_ALL_OF_TYPE, "Files of this type will be backed up."},
      {2, false, "Don't back up files of this type", MSG_DONT_BACKUP_ALL_OF_TYPE,
       "Files of this type will not be backed up."},
      {1, false, "Back up this file as soon as possible", MSG_BACKUP_ASAP, "This file will be backed up ASAP."},
      {0, true, "Back up this folder", MSG_BACK_THIS_UP, "This folder will be backed up."},
      {2, true, "Don't back up this folder", MSG_DONT_BACK_THIS_UP, "This folder will not be backed up."},
  };
  BoxAnswerer boxes(ext->menuProvider);
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = c.folder ? "/home/u/Data" : "/home/u/notes.txt";
    const std::string sent = c.folder ? "/home/u/Data/" : path;
    fake.SetStatus(sent, StatusScript{c.status, 0, 0, true});
    // Two requests occur twice in the table, once for a file and once for a folder. Without
    // clearing the record, the wait in the folder case would be met by the file's earlier request,
    // and the count of 1 would be wrong.
    fake.ClearRecord();
    boxes.Clear();
    MenuFor menu(ext->menuProvider, {File(path, c.folder)});
    ASSERT_TRUE(menu.Activate(c.label));
    ASSERT_TRUE(fake.WaitFor(c.request));
    const auto requests = fake.Received(c.request);
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].items.size(), 1u);
    // The request names the item just as the status question did, so a folder keeps its slash:
    // /home/u/Data is sent as /home/u/Data/.
    EXPECT_EQ(std::get<std::string>(requests[0].items[0]), sent);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, c.confirmation);
    EXPECT_EQ(boxes.Boxes()[0].kind, 0);
    EXPECT_TRUE(boxes.Boxes()[0].offerNoShow);
  }
}

TEST_F(MenuTest, ACommandTheServiceRefusesShowsWhyInsteadOfTheConfirmation) {
  BoxAnswerer boxes(ext->menuProvider);
  const std::string path = "/home/u/Documents/a.txt";
  // The path and the text in this reply both come back in the box checked below.
  fake.SetReply(MSG_BACK_THIS_UP, {path, int32_t{8}, std::string("a link in the path"), int32_t{40}});
  // A busy service answers later than the menu waits for a state, still well within a second.
  for (const uint32_t answerDelayMs : {0u, 1000u}) {
    SCOPED_TRACE(answerDelayMs);
    fake.SetStatus(path, StatusScript{0, 0, 0, true});
    boxes.Clear();
    MenuFor menu(ext->menuProvider, {File(path)});
    // The delay is set after the menu is built. The menu needs a prompt answer to offer the
    // command, so just the part after Activate meets the slow service.
    fake.SetStatus(path, StatusScript{0, 0, answerDelayMs, true});
    ASSERT_TRUE(menu.Activate("Back up this file"));
    // There is no wait before this check: the refusal has to be known and shown by the time
    // Activate returns, also with the 1000 ms delay.
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, "Quillet Backup did not take this request for " + path +
                                         ". The path goes through a symbolic link, which Quillet Backup does not "
                                         "follow (a link in the path). Choose the file or folder the link points to "
                                         "instead, and try again.");
    EXPECT_EQ(boxes.Boxes()[0].kind, 2) << "the error icon";
    EXPECT_FALSE(boxes.Boxes()[0].offerNoShow);
    EXPECT_EQ(NoShowValue("bNoShowBackupFile"), -1) << "a refusal is no confirmation";
  }
}

TEST_F(MenuTest, TickingTheBoxSilencesOnlyThatConfirmation) {
  BoxAnswerer boxes(ext->menuProvider);
  fake.SetStatus("/home/u/Data/", StatusScript{0, 0, 0, true});
  fake.SetStatus("/home/u/a.txt", StatusScript{0, 0, 0, true});
  EXPECT_EQ(NoShowValue("bNoShowBackupFolder"), -1);

  boxes.TickNext(true);
  ASSERT_TRUE(MenuFor(ext->menuProvider, {File("/home/u/Data", true)}).Activate("Back up this folder"));
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  // The value 1 silences the confirmation, and it is stored under the folder's own name, apart
  // from the file's.
  EXPECT_EQ(NoShowValue("bNoShowBackupFolder"), 1);

  // The folder command shows no box now, so the first box left unticked is the file's further
  // down, which stores 0 there.
  boxes.TickNext(false);
  ASSERT_TRUE(MenuFor(ext->menuProvider, {File("/home/u/Data", true)}).Activate("Back up this folder"));
  // Waiting for two requests shows that silencing the box does not silence the command.
  ASSERT_TRUE(fake.WaitFor(MSG_BACK_THIS_UP, 2));
  EXPECT_EQ(boxes.Boxes().size(), 1u) << "no second box for the folder";

  ASSERT_TRUE(MenuFor(ext->menuProvider, {File("/home/u/a.txt")}).Activate("Back up this file"));
  ASSERT_EQ(boxes.Boxes().size(), 2u);
  EXPECT_EQ(boxes.Boxes()[1].text, "File will be added to backup.");
  EXPECT_EQ(NoShowValue("bNoShowBackupFile"), 0);
  EXPECT_EQ(NoShowValue("bNoShowBackupFolder"), 1);
}

TEST_F(MenuTest, AFileWithoutALocalPathIsRefusedWithoutAsking) {
  BoxAnswerer boxes(ext->menuProvider);
  NautilusFileInfo* remote = NewTestFileForUri("sftp://example.invalid/home/u/a.txt");
  files.push_back(remote);
  MenuFor menu(ext->menuProvider, {remote});
  // The menu is the one for status 0 without flags, built without a question. The refusal comes
  // when the command is chosen.
  EXPECT_EQ(menu.Labels(), (std::vector<std::string>{"File is not selected for backup", "Back up this file",
                                                      "Back up all files of this type"}));
  ASSERT_TRUE(menu.Activate("Back up this file"));
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].text,
            "This file is on a network drive and cannot be backed up with this version of Quillet Backup.");
  EXPECT_EQ(boxes.Boxes()[0].kind, 2) << "the error icon";
  EXPECT_FALSE(boxes.Boxes()[0].offerNoShow);
  EXPECT_EQ(fake.Count(MSG_GET_FILE_STATUS), 0u);
  EXPECT_EQ(fake.Count(MSG_BACK_THIS_UP), 0u);
}

TEST_F(MenuTest, ACommandTheServiceDidNotGetSaysSoAndKeepsTheShowOnceValue) {
  BoxAnswerer boxes(ext->menuProvider);
  fake.SetStatus("/home/u/b.txt", StatusScript{0, 0, 0, true});
  MenuFor menu(ext->menuProvider, {File("/home/u/b.txt")});
  fake.Stop();  // between the menu and the choice
  ASSERT_TRUE(menu.Activate("Back up this file"));
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes().back().text, kServiceUnreachableText);
  // The kinds tell the outcomes apart: 0 for a confirmation, 1 for a service that was not reached,
  // 2 for a refusal.
  EXPECT_EQ(boxes.Boxes().back().kind, 1);
  EXPECT_FALSE(boxes.Boxes().back().offerNoShow);
  EXPECT_EQ(NoShowValue("bNoShowBackupFile"), -1);
}

// A service that does not answer says nothing of the file: backed-up files must not show as
// "not selected", nor be offered to be backed up.
TEST_F(MenuTest, WithTheServiceStalledOrDownTheStatusIsUnknownAndNoCommandIsOffered) {
  // The stalled round must come first: it is undone by Stall(false), while a stopped service is
  // not started again in this test.
  for (const bool down : {false, true}) {
    SCOPED_TRACE(down ? "down" : "stalled");
    // With this status an answered question would give "File is backed up", so the unknown line
    // can only come from the missing answer.
    fake.SetDefaultStatus(StatusScript{2, 0, 0, true});
    if (down) {
      fake.Stop();
    } else {
      fake.Stall(true);
    }
    for (const bool folder : {false, true}) {
      MenuFor menu(ext->menuProvider, {File(folder ? "/home/tester/Docs" : "/home/tester/a.txt", folder)});
      EXPECT_EQ(menu.Labels(), std::vector<std::string>{"Status Unknown"}) << folder;
    }
    fake.Stall(false);
  }
}

}  // namespace
