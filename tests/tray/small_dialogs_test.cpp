/*
 * Runs the tray's small dialogs one by one and checks the texts they show, the result they end
 * with and what their getters give afterwards. Most tests build a dialog, create a DialogScript
 * whose lambda works on the shown dialog, and then call DialogHost::Exec, which returns the
 * dialog's result. The script has to exist before Exec, because its lambda clicks or waits until
 * the dialog closes. The admin setting, the published service interface and the registry are
 * shared beyond a single dialog, so tests set or read them in a fixed order around it.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <string>

#include "TrayTestSupport.h"
#include "common/CRegItemBase.h"
#include "common/WebRequests.h"
#include "platform/Registry.h"
#include "support/TraceCapture.h"
#include "tray/CAboutDlg.h"
#include "tray/CConnectProgDlg.h"
#include "tray/CMessageBoxNoShow.h"
#include "tray/CNoFilesNagDlg.h"
#include "tray/CSuspendDlg.h"
#include "tray/CUpgradeNoticeDlg.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayService.h"
#include "tray/TrayStrings.h"

using namespace qb::test;

namespace {

// Looks the child up by both type and object name. A miss is recorded as a non-fatal failure, so
// the test goes on and the caller receives the null pointer.
template <class T>
T* Find(QWidget& dialog, const char* name) {
  T* child = dialog.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(child, nullptr) << name;
  return child;
}

// Compares the whole button text, so a mnemonic ampersand or a longer caption does not match.
QPushButton* ButtonWithText(QWidget& dialog, const QString& text) {
  for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  ADD_FAILURE() << "no button " << text.toStdString();
  return nullptr;
}

// Goes by the standard button of the button box, so the caption of the button does not matter.
QPushButton* OkButton(QWidget& dialog) {
  auto* buttons = dialog.findChild<QDialogButtonBox*>();
  QPushButton* ok = buttons ? buttons->button(QDialogButtonBox::Ok) : nullptr;
  EXPECT_NE(ok, nullptr);
  return ok;
}

// Admins see every control enabled; the tests that need another user say so.
class DialogTest : public ::testing::Test {
 protected:
  // The override outlives a single dialog. Clearing it in TearDown lets a test switch to a
  // non-admin in its body without restoring anything itself.
  void SetUp() override { SetServiceAdminForTest(true); }
  void TearDown() override { SetServiceAdminForTest(std::nullopt); }
};

// One row of input flags and the expected display. In the rows used, bit 1 goes with "required"
// and the visible note, and bit 2 with the reboot answer: 2 gives optional and Yes, 3 gives
// required, note and Yes.
struct UpgradeCase {
  int flags;
  const char* kind;
  bool noteShown;
  const char* reboot;
};

// GoogleTest finds this by argument-dependent lookup and prints the flags of a failing case
// instead of the raw bytes of the struct.
void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << "flags " << c.flags; }

class UpgradeNotice : public DialogTest, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(UpgradeNotice, ShowsTheFlags) {
  const UpgradeCase& c = GetParam();
  CUpgradeNoticeDlg dialog;
  dialog.SetUpgradeFlags(c.flags);
  DialogScript script([&](QDialog& shown) {
    EXPECT_EQ(Find<QLabel>(shown, "upgradeText")->text(),
              QStringLiteral("Quillet Backup needs to upgrade your software.  This upgrade is %1.").arg(QLatin1String(c.kind)));
    // Has to be asked while the dialog is open, since a child of a hidden window reports itself as
    // not visible whatever its own setting.
    EXPECT_EQ(Find<QLabel>(shown, "note")->isVisible(), c.noteShown);
    EXPECT_EQ(Find<QLabel>(shown, "rebootAnswer")->text(), QLatin1String(c.reboot));
    EXPECT_EQ(Find<QLabel>(shown, "rebootAnswer")->font().weight(), QFont::Bold);
    // The flags are part of the name, so the three cases do not share one.
    CheckWindow(shown, QStringLiteral("upgrade_notice_flags_%1").arg(c.flags));
    Find<QPushButton>(shown, "yes")->click();
  });
  EXPECT_EQ(DialogHost::Exec(dialog), QDialog::Accepted) << "Yes";
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Quillet Backup"));
}

INSTANTIATE_TEST_SUITE_P(Flags, UpgradeNotice,
                         ::testing::Values(UpgradeCase{0, "optional", false, "No"},
                                           UpgradeCase{2, "optional", false, "Yes"},
                                           UpgradeCase{3, "required", true, "Yes"}),
                         [](const ::testing::TestParamInfo<UpgradeCase>& info) {
                           // Test name suffixes must be unique and alphanumeric; the distinct
                           // flags give Flags0, Flags2 and Flags3.
                           return "Flags" + std::to_string(info.param.flags);
                         });

TEST_F(DialogTest, UpgradeNoticeNoLaterAndYesOnlyForAdmins) {
  CUpgradeNoticeDlg later;
  DialogScript no([&](QDialog& shown) { ButtonWithText(shown, QStringLiteral("No"))->click(); });
  EXPECT_EQ(DialogHost::Exec(later), QDialog::Rejected);

  // Set before the second dialog is built. That dialog is never run: its button must be disabled
  // right after construction.
  SetServiceAdminForTest(false);
  CUpgradeNoticeDlg notAdmin;
  QPushButton* yes = Find<QPushButton>(notAdmin, "yes");
  EXPECT_FALSE(yes->isEnabled());
  EXPECT_EQ(yes->toolTip(), QString::fromUtf8(kAdminOnlyTip));
}

TEST_F(DialogTest, SuspendOpensAtFourHoursAndGivesTheHoursOfEachChoice) {
  // Expected hours by combo index. The last entry, 168, is 7 * 24 and belongs to the choice
  // labelled "1 week".
  const int hours[] = {1, 2, 4, 8, 24, 48, 168};
  for (int index = 0; index < 7; ++index) {
    // A new dialog for each index, so that each pass also checks the default of index 2, 4 hours.
    CSuspendDlg dialog;
    EXPECT_EQ(dialog.GetSelectedIndex(), 2);
    EXPECT_EQ(dialog.GetHours(), 4);
    DialogScript script([&](QDialog& shown) {
      auto* combo = Find<QComboBox>(shown, "hours");
      EXPECT_EQ(combo->currentText(), QStringLiteral("4 hours"));
      // For index 2 this changes nothing and Qt sends no change signal, yet OK must still give 4.
      combo->setCurrentIndex(index);
      if (index == 6) {
        EXPECT_EQ(combo->currentText(), QStringLiteral("1 week"));
        for (QLabel* label : shown.findChildren<QLabel*>()) {
          EXPECT_NE(label->text(), QStringLiteral("hours")) << "the unit is in the choice: no \"1 week hours\"";
        }
        CheckWindow(shown, QStringLiteral("suspend"));
      }
      OkButton(shown)->click();
    });
    EXPECT_EQ(DialogHost::Exec(dialog), QDialog::Accepted);
    EXPECT_EQ(dialog.GetHours(), hours[index]) << index;
  }
  CSuspendDlg cancelled;
  DialogScript cancel([](QDialog& shown) {
    // Index 0 would mean 1 hour if it were accepted.
    Find<QComboBox>(shown, "hours")->setCurrentIndex(0);
    shown.reject();
  });
  EXPECT_EQ(DialogHost::Exec(cancelled), QDialog::Rejected);
  EXPECT_EQ(cancelled.GetHours(), 4) << "a cancelled choice is not kept";
}

TEST_F(DialogTest, NoFilesNagLearnHowOpensTheArticleWithChoiceZero) {
  UrlCatcher browser;
  CNoFilesNagDlg dialog;
  DialogScript script([](QDialog& shown) {
    CheckWindow(shown, QStringLiteral("no_files_nag"));
    Find<QPushButton>(shown, "learnHow")->click();
  });
  EXPECT_EQ(DialogHost::Exec(dialog), QDialog::Accepted);
  // Cancel also leaves choice 0, so only the Accepted result tells the two apart.
  EXPECT_EQ(dialog.GetChoice(), 0);
  // Fatal on purpose: the next line indexes the first element.
  ASSERT_EQ(browser.urls.size(), 1u);
  EXPECT_EQ(browser.urls[0].toString().toStdString(), GetServerBaseUrl() + "/urls/ShowArticle.aspx?id=103");
}

TEST_F(DialogTest, NoFilesNagBackupAllOrCancel) {
  struct Case {
    const char* button;
    int result;
    int choice;
  } cases[] = {{"backupAll", QDialog::Accepted, 1}, {"cancel", QDialog::Rejected, 0}};
  for (const Case& c : cases) {
    CNoFilesNagDlg dialog;
    DialogScript script([&](QDialog& shown) { Find<QPushButton>(shown, c.button)->click(); });
    EXPECT_EQ(DialogHost::Exec(dialog), c.result) << c.button;
    EXPECT_EQ(dialog.GetChoice(), c.choice) << c.button;
  }
  SetServiceAdminForTest(false);
  CNoFilesNagDlg notAdmin;
  EXPECT_FALSE(Find<QPushButton>(notAdmin, "backupAll")->isEnabled()) << "it would change the settings";
  EXPECT_TRUE(Find<QPushButton>(notAdmin, "learnHow")->isEnabled());
}

// The stored show-once value of name, or -1 when there is none.
int64_t NoShowValue(const char* name) {
  // A key that does not open and a value that does not read both end as -1, which stays distinct
  // from a stored 0.
  auto key = qb::platform::RegistryKey::Open(qb::platform::RegistryHive::CurrentUser,
                                             std::string(kRegClientBaseKey) + "\\" + kNoShowSubkey, false);
  qb::platform::RegistryValue value;
  return key.IsOpen() && key.Read(name, value) == qb::platform::kRegistryOk ? static_cast<int64_t>(value.number) : -1;
}

TEST_F(DialogTest, ShowOnceStoresTheTickAndStaysSilentAfterIt) {
  int shown = 0;
  bool tick = false;
  // This one script serves each box the test opens. It captures tick by reference, so changing the
  // variable later changes what the next box gets, and shown stays put when a call opens no box.
  DialogScript script([&](QDialog& box) {
    ++shown;
    if (shown == 1) CheckWindow(box, QStringLiteral("message_box_no_show"));
    Find<QCheckBox>(box, "doNotShow")->setChecked(tick);
    OkButton(box)->click();
  });
  EXPECT_EQ(NoShowValue("bNoShowRetryFileCtx"), -1);
  ShowMessageBoxNoShow(207, "bNoShowRetryFileCtx");
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(NoShowValue("bNoShowRetryFileCtx"), 0) << "unticked stores 0";
  tick = true;
  ShowMessageBoxNoShow(207, "bNoShowRetryFileCtx");
  EXPECT_EQ(shown, 2) << "shown again while 0";
  EXPECT_EQ(NoShowValue("bNoShowRetryFileCtx"), 1);
  // With 1 stored, neither call may run the script, so the count stays at 2.
  ShowMessageBoxNoShow(207, "bNoShowRetryFileCtx");
  ShowMessageBoxNoShow(207, "bNoShowRetryFileCtx");
  EXPECT_EQ(shown, 2) << "never again for that value";
  ShowMessageBoxNoShow(208, "bNoShowFileRemovedCtx");
  EXPECT_EQ(shown, 3) << "another value is its own";
}

TEST_F(DialogTest, TheMessageIsTheStringOfItsNumberInBold) {
  CMessageBoxNoShow box(209);
  QLabel* message = nullptr;
  // The label is searched for by its text, so finding it already proves that the message is string
  // 209.
  for (QLabel* label : box.findChildren<QLabel*>()) {
    if (label->text() == QbText(209)) message = label;
  }
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->font().weight(), QFont::Bold);
  DialogScript closeBox([](QDialog& shown) {
    Find<QCheckBox>(shown, "doNotShow")->setChecked(true);
    shown.reject();
  });
  DialogHost::Exec(box);
  EXPECT_EQ(box.GetDoNotShow(), 0) << "the tick counts only with OK";
}

TEST_F(DialogTest, AboutWithoutTheServiceShowsEmptyValues) {
  PublishServiceInterface(nullptr);
  // Must be capturing before the dialog is built, because the trace line is expected from
  // construction alone, without Exec.
  TraceCapture trace;
  CAboutDlg about;
  EXPECT_EQ(Find<QLabel>(about, "version")->text(), QStringLiteral("Quillet Backup Client Version 1.00.00.077"));
  EXPECT_EQ(Find<QLabel>(about, "clientId")->text(), QStringLiteral("Client ID: "));
  EXPECT_EQ(Find<QLabel>(about, "email")->text(), QStringLiteral("User Email: "));
  const QString thanks = Find<QLabel>(about, "acknowledgement")->text();
  EXPECT_TRUE(thanks.contains(QStringLiteral("zlib")) && thanks.contains(QStringLiteral("librsync")));
  EXPECT_TRUE(trace.Contains("CAboutDlg::OnInitDialog() Displaying About Box"));
}

class AboutWithService : public ServiceFixture {
 protected:
  void SetUp() override {
    // The welcome data goes into the fake before the base set-up runs, so it is in place from the
    // start.
    fake.SetWelcome("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", 1, 1, "user@example.com");
    ServiceFixture::SetUp();
  }
};

TEST_F(AboutWithService, ShowsTheClientIdAndTheAccount) {
  CAboutDlg about;
  EXPECT_EQ(Find<QLabel>(about, "clientId")->text(), QStringLiteral("Client ID: 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
  EXPECT_EQ(Find<QLabel>(about, "email")->text(), QStringLiteral("User Email: user@example.com"));
  DialogScript script([](QDialog& shown) {
    CheckWindow(shown, QStringLiteral("about"));
    shown.accept();
  });
  EXPECT_EQ(DialogHost::Exec(about), QDialog::Accepted);
}

TEST(ConnectProgDlg, TheTimeOutEndsItAsCancelled) {
  TraceCapture trace;
  CConnectProgDlg dialog(nullptr, 50);
  DialogScript script([&](QDialog& shown) {
    CheckWindow(shown, QStringLiteral("connect_progress"));
    EXPECT_EQ(shown.findChild<QProgressBar*>()->maximum(), 0) << "a busy bar";
    // The script closes nothing itself. It pumps events until the dialog's own 50 ms timer has
    // hidden it.
    EXPECT_TRUE(PumpUntil([&] { return !shown.isVisible(); }));
  });
  EXPECT_EQ(DialogHost::Exec(dialog), QDialog::Rejected);
  // Rejected alone could also be a plain cancel; this flag marks the time-out.
  EXPECT_EQ(dialog.IsTimedOut(), 1);
  EXPECT_TRUE(trace.Contains("CConnectProgDlg::OnInitDialog() : Starting timer 50 ms"));
  EXPECT_TRUE(trace.Contains("CConnectProgDlg::OnTimer() : 50 ms TIMEOUT - BAILING"));
}

TEST(ConnectProgDlg, TheOwnersOkEndsItBeforeTheTimeOut) {
  // 300000 ms is five minutes, far longer than the test runs, so the timer does not interfere.
  CConnectProgDlg dialog(nullptr, 300000);
  DialogScript script([&](QDialog&) {
    dialog.PostOk();
    // Events are pumped after PostOk until the dialog has gone, and only then does the script
    // return.
    EXPECT_TRUE(PumpUntil([&] { return !dialog.isVisible(); }));
  });
  EXPECT_EQ(DialogHost::Exec(dialog), QDialog::Accepted);
  EXPECT_EQ(dialog.IsTimedOut(), 0);

  CConnectProgDlg fiveMinutes(nullptr, 300000);
  DialogScript timeOut([&](QDialog&) {
    fiveMinutes.OnTimer(CConnectProgDlg::kTimeoutTimer);  // as the timer would after five minutes
    EXPECT_TRUE(PumpUntil([&] { return !fiveMinutes.isVisible(); }));
  });
  EXPECT_EQ(DialogHost::Exec(fiveMinutes), QDialog::Rejected);
  EXPECT_EQ(fiveMinutes.IsTimedOut(), 1);
}

}  // namespace
