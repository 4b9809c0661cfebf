// The first-run set-up window end to end (the web peer as the site, the scripted service,
// the questions answered by scripts) and the account dialogs on their own, offscreen.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <string>

#include "ProvisioningSite.h"
#include "TrayTestSupport.h"
#include "common/WebRequests.h"
#include "common/ipc/BusMsgTypes.h"
#include "tray/CAccountDlg.h"
#include "tray/CAskPasswordDlg.h"
#include "tray/CInstallTypeDlg.h"
#include "tray/CScanStartDlg.h"
#include "tray/CServerWarnDlg.h"
#include "tray/CWelcomeDlg.h"
#include "tray/TrayStrings.h"
#include "tray/WebPages.h"

using namespace qb::test;
using qb::peer::WebReply;

namespace {

constexpr char kGuid[] = "0B6D7C1E-2F3A-4B5C-9D8E-1F2A3B4C5D6E";
constexpr char kKnownInstallation[] = "OK|NAME=a@b.c|PASSWORD=pw1234|MODE=MOVING\r\n";

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The callers use
// the pointer at once, so the name must belong to a child of type T in that dialog.
template <class T>
T* Find(QWidget& dialog, const char* name) {
  T* child = dialog.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(child, nullptr) << name;
  return child;
}

// The ASSERT leaves only this function, not the test that called it. The dialog needs a button box
// with an Ok button.
void ClickOk(QDialog& dialog) {
  auto* buttons = dialog.findChild<QDialogButtonBox*>();
  ASSERT_NE(buttons, nullptr);
  buttons->button(QDialogButtonBox::Ok)->click();
}

// Fills the account dialog for a new account and presses OK.
void CreateAccount(QDialog& dialog, const QString& email, const QString& password) {
  // The rules for a new account, confirmations included, apply under this choice; an existing
  // account is accepted even with empty fields.
  Find<QRadioButton>(dialog, "createNew")->click();
  Find<QLineEdit>(dialog, "email")->setText(email);
  Find<QLineEdit>(dialog, "emailConfirm")->setText(email);
  Find<QLineEdit>(dialog, "password")->setText(password);
  Find<QLineEdit>(dialog, "passwordConfirm")->setText(password);
  ClickOk(dialog);
}

// The scripted service has welcomed the program; the set-up window's waits never end by
// themselves, so the tests step its display with OnTimer.
class WelcomeTest : public ServiceFixture {
 protected:
  void SetUp() override {
    // Set before the base class's SetUp, so that the welcome is in place by the time the service
    // is brought up for the test.
    fake.SetWelcome(kGuid, 0, 0, "");
    ServiceFixture::SetUp();
  }

  // A member of the fixture, so it outlives the dialogs, which are locals of the tests.
  ManualWelcomeSteps steps;

  // The items of the last account the service received.
  BusItems LastAccount() {
    // The items are the e-mail, the password, the install type and the scan choice, in that order.
    // With nothing received the list is empty, so a comparison fails plainly instead of reading
    // past the record.
    const auto received = fake.Received(MSG_SET_ACCOUNT_INFO);
    return received.empty() ? BusItems() : received.back().items;
  }
  // Steps the display to step 4, saving each step.
  void WalkToDone(CWelcomeDlg& dialog, const char* name) {
    // Goes on from the step now shown. From step 0 with the name "welcome" it saves welcome_step1
    // to welcome_step4. A step tick moves the display by one, which the ASSERT checks before the
    // picture is taken; on failure the walk stops, but the calling test continues.
    for (int step = dialog.GetCurrentStep() + 1; step <= CWelcomeDlg::kDoneStep; ++step) {
      dialog.OnTimer(CWelcomeDlg::kDotsTimer);
      dialog.OnTimer(CWelcomeDlg::kStepTimer);
      if (step < CWelcomeDlg::kDoneStep) dialog.OnTimer(CWelcomeDlg::kDotsTimer);
      ASSERT_EQ(dialog.GetCurrentStep(), step);
      CheckWindow(dialog, QStringLiteral("%1_step%2").arg(QLatin1String(name)).arg(step));
    }
  }
};

TEST_F(WelcomeTest, AKnownInstallationIsAskedWhatToBackUpSendsTheAccountAndWalksToDone) {
  ProvisioningSite site;
  ASSERT_TRUE(site.Started());
  site.Answer(kKnownInstallation);
  DialogScript script([](QDialog& shown) {
    // A known installation needs neither the account nor the install type question, so a dialog
    // other than the scan question fails here.
    ASSERT_NE(dynamic_cast<CScanStartDlg*>(&shown), nullptr) << shown.windowTitle().toStdString();
    ClickOk(shown);
  });
  CWelcomeDlg dialog(sink);
  dialog.show();
  EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  for (int i = 0; i < 3; ++i) dialog.OnTimer(CWelcomeDlg::kDotsTimer);
  CheckWindow(dialog, QStringLiteral("welcome_step0"));

  // The target step is how far the work has come, and the current step is what the window shows.
  // The target reaches the end without a step tick, so the account is already sent while Done is
  // still hidden.
  ASSERT_TRUE(PumpUntil([&] { return dialog.GetTargetStep() == CWelcomeDlg::kDoneStep; }));
  ASSERT_TRUE(fake.WaitFor(MSG_SET_ACCOUNT_INFO));
  // Type 2 comes from MODE=MOVING, and 1 from pressing OK in the scan question without choosing,
  // which means everything.
  EXPECT_EQ(LastAccount(), (BusItems{std::string("a@b.c"), std::string("pw1234"), 2, 1}));
  EXPECT_EQ(script.Titles(), std::vector<QString>{QStringLiteral("What to Back Up")});
  EXPECT_EQ(dialog.GetResult(), 0);
  EXPECT_EQ(dialog.GetScanEverything(), 1);
  EXPECT_FALSE(Find<QPushButton>(dialog, "done")->isVisible()) << "Done waits for the display";

  // Nothing closes the window before Done shows.
  dialog.reject();
  // Closing arrives by different ways: close() sends a close event, while Escape ends in reject().
  // The window has to hold off each of them, and the events are run before the check so that a
  // delayed close would show.
  dialog.close();
  QTest::keyClick(&dialog, Qt::Key_Escape);
  QCoreApplication::processEvents();
  EXPECT_TRUE(dialog.isVisible());

  WalkToDone(dialog, "welcome");
  QPushButton* done = Find<QPushButton>(dialog, "done");
  EXPECT_TRUE(done->isVisible());
  EXPECT_EQ(done->text(), QStringLiteral("Done"));
  EXPECT_FALSE(Find<QPushButton>(dialog, "exit")->isVisible());
  done->click();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // Counted again at the end, since neither the walk through the steps nor Done may send the
  // account a second time.
  EXPECT_EQ(fake.Count(MSG_SET_ACCOUNT_INFO), 1u);
}

// Statistics of the service with its link to the backup servers (the last item).
BusItems StatsWithLink(int32_t link) {
  // A plain 0 would be an int item; the named int64_t makes these three items 64 bits wide. The
  // order matters as well, because the link is recognised by its place as the seventeenth and last
  // item.
  const int64_t zero = 0;
  return {0, 0, 0, 0, 0, zero, zero, zero, std::string(), 0, 0, 0, 0, 0, 0, std::string(), link};
}

TEST_F(WelcomeTest, TheEndSaysWhatWasReachedTheWebSiteOnlyOrTheBackupServersToo) {
  ProvisioningSite site;
  ASSERT_TRUE(site.Started());
  site.Answer(kKnownInstallation);
  fake.SetReply(MSG_REQUEST_BACKUP_STATS, StatsWithLink(kServerLinkUnreachable));
  DialogScript script([](QDialog& shown) { ClickOk(shown); });
  CWelcomeDlg dialog(sink);
  dialog.show();
  // Waits for the message as well as for the target step, since the service may record the account
  // a little after the dialog has sent it.
  ASSERT_TRUE(PumpUntil([&] { return dialog.GetTargetStep() == CWelcomeDlg::kDoneStep && fake.Count(MSG_SET_ACCOUNT_INFO) == 1; }));
  WalkToDone(dialog, "welcome_no_servers");
  // Reads the window's text through its accessible description. The dialog is captured by
  // reference, so each call sees the text as it is at that moment.
  const auto said = [&](const char* text) { return dialog.accessibleDescription().contains(QString::fromUtf8(text)); };
  ASSERT_TRUE(PumpUntil([&] { return said("the backup servers cannot be reached right now"); }))
      << dialog.accessibleDescription().toStdString();
  EXPECT_FALSE(said("Congratulations")) << "only the web site answered";
  EXPECT_TRUE(said("Connecting to the Quillet Backup web site"));
  EXPECT_TRUE(said("Connecting to the backup servers: cannot reach them right now"));
  EXPECT_TRUE(Find<QPushButton>(dialog, "done")->isVisible()) << "the set-up itself is done";
  CheckWindow(dialog, QStringLiteral("welcome_servers_unreachable"));

  // Once the service reaches them, the window says so.
  fake.SetReply(MSG_REQUEST_BACKUP_STATS, StatsWithLink(kServerLinkConnected));
  // Step ticks still have a use after Done shows: this one leads to the new statistics, and the
  // text changes from the unreachable servers to the congratulations without a new set-up.
  dialog.OnTimer(CWelcomeDlg::kStepTimer);
  ASSERT_TRUE(PumpUntil([&] { return said("Congratulations"); })) << dialog.accessibleDescription().toStdString();
  EXPECT_FALSE(said("cannot reach"));
  CheckWindow(dialog, QStringLiteral("welcome_servers_reached"));
}

TEST_F(WelcomeTest, ANewAccountIsAskedForAndClosedQuestionsAreAskedAgain) {
  ProvisioningSite site;
  // The first answer leads to the account question, the second, with its unknown mode, to the
  // install type question. Its NAME=x and PASSWORD=y differ from what the script types, so the
  // check on the sent account shows whose entries were used.
  site.Answer({WebReply::Text(200, "RECORD_NOT_FOUND"), WebReply::Text(200, "OK|NAME=x|PASSWORD=y|MODE=UNKNOWN")});
  int accountShown = 0;
  int installShown = 0;
  DialogScript script([&](QDialog& shown) {
    if (dynamic_cast<CAccountDlg*>(&shown)) {
      // Returning without pressing a button leaves the question unanswered, and the set-up has to
      // ask it once more. The counter makes the script answer the second time; otherwise the
      // question would keep coming back.
      if (++accountShown == 1) {
        CheckWindow(shown, QStringLiteral("account"));
        return;  // closed: asked again
      }
      // The space and the & in the password would break a query that is not escaped. The request
      // is decoded at the end of the test and must give back the same text.
      CreateAccount(shown, QStringLiteral("new.user@b.c"), QStringLiteral("Secret 1&2"));
    } else if (dynamic_cast<CInstallTypeDlg*>(&shown)) {
      if (++installShown == 1) return;  // closed: asked again
      Find<QRadioButton>(shown, "restore")->click();
      ClickOk(shown);
    } else if (dynamic_cast<CScanStartDlg*>(&shown)) {
      Find<QRadioButton>(shown, "onlySelected")->click();
      ClickOk(shown);
    }
  });
  CWelcomeDlg dialog(sink);
  dialog.show();
  ASSERT_TRUE(PumpUntil([&] { return fake.Count(MSG_SET_ACCOUNT_INFO) == 1; }));
  // Type 3 is the restore choice, and 0 is the scan of selected files only.
  EXPECT_EQ(LastAccount(), (BusItems{std::string("new.user@b.c"), std::string("Secret 1&2"), 3, 0}))
      << "the user's own entries, the install type chosen";
  EXPECT_EQ(accountShown, 2);
  EXPECT_EQ(installShown, 2);
  EXPECT_EQ(dialog.GetTargetStep(), CWelcomeDlg::kDoneStep);
  EXPECT_EQ(dialog.GetScanEverything(), 0);
  // An ASSERT, because the next line reads the second request, the one that carries the new
  // account.
  ASSERT_EQ(site.Requests().size(), 2u);
  EXPECT_EQ(ProvisioningSite::Value(ProvisioningSite::Query(site.Requests()[1]), "passwd"), "Secret 1&2");
}

TEST_F(WelcomeTest, CancelInTheAccountQuestionEndsTheSetUpWithTryAgainAndExit) {
  ProvisioningSite site;
  site.Answer({WebReply::Text(200, "RECORD_NOT_FOUND")});
  int accountShown = 0;
  DialogScript script([&](QDialog& shown) {
    if (dynamic_cast<CAccountDlg*>(&shown)) {
      ++accountShown;
      auto* buttons = shown.findChild<QDialogButtonBox*>();
      ASSERT_NE(buttons, nullptr);
      QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
      ASSERT_NE(cancel, nullptr) << "Account Information has a Cancel";
      CheckWindow(shown, QStringLiteral("account_with_cancel"));
      cancel->click();
    } else {
      // Reached in the second run, where the known installation brings up the scan question.
      ClickOk(shown);
    }
  });
  CWelcomeDlg dialog(sink);
  dialog.show();
  // One button serves as Done and as Try Again, so the pointer stays good for both and only the
  // text tells them apart.
  QPushButton* tryAgain = Find<QPushButton>(dialog, "done");
  QPushButton* exitButton = Find<QPushButton>(dialog, "exit");
  // The Exit button appears when a set-up ends without success, which makes it the sign that this
  // run is over.
  ASSERT_TRUE(PumpUntil([&] { return exitButton->isVisible(); }));
  EXPECT_EQ(accountShown, 1) << "a Cancel is an answer: not asked again";
  EXPECT_EQ(tryAgain->text(), QStringLiteral("Try Again"));
  EXPECT_TRUE(dialog.accessibleDescription().contains(QStringLiteral("The set-up was cancelled")));
  EXPECT_EQ(fake.Count(MSG_SET_ACCOUNT_INFO), 0u);
  CheckWindow(dialog, QStringLiteral("welcome_cancelled"));

  // The answer is replaced before the click, because the new run starts with a request to the site
  // and would otherwise not find an account again.
  site.Answer(kKnownInstallation);
  tryAgain->click();
  ASSERT_TRUE(PumpUntil([&] { return fake.Count(MSG_SET_ACCOUNT_INFO) == 1; }));
  EXPECT_EQ(LastAccount(), (BusItems{std::string("a@b.c"), std::string("pw1234"), 2, 1}));
}

TEST_F(WelcomeTest, AFailureShowsTheErrorThenTryAgainStartsAnewAndExitEndsTheProgram) {
  ProvisioningSite site;
  site.Answer({WebReply::Text(500, "later")});
  QString boxText;
  DialogScript script([&](QDialog& shown) {
    // The error arrives in a message box, which goes through the same script as the dialogs. The
    // other branch answers the scan question of the second run.
    if (auto* box = qobject_cast<QMessageBox*>(&shown)) {
      boxText = box->text();
      CheckWindow(shown, QStringLiteral("welcome_error_box"));
      ClickMessageBoxButton(shown, QMessageBox::Ok);
    } else {
      ClickOk(shown);
    }
  });
  CWelcomeDlg dialog(sink);
  dialog.show();
  QPushButton* tryAgain = Find<QPushButton>(dialog, "done");
  QPushButton* exitButton = Find<QPushButton>(dialog, "exit");
  ASSERT_TRUE(PumpUntil([&] { return exitButton->isVisible(); }));
  // Text 149 is a format that takes the web host, the error number and the error's name, in that
  // order. The site's status 500 is reported as error 10, a connection error.
  EXPECT_EQ(boxText, QString::asprintf(QbString(149), GetWebHost().c_str(), 10, "err: Connection"));
  EXPECT_TRUE(boxText.contains(QStringLiteral("go to 127.0.0.1 to verify"))) << boxText.toStdString();
  EXPECT_TRUE(dialog.IsErrorState());
  // The test has sent no timer tick up to here, so the failure itself brings the display to step
  // 2.
  EXPECT_EQ(dialog.GetCurrentStep(), 2);
  EXPECT_EQ(tryAgain->text(), QStringLiteral("Try Again"));
  EXPECT_TRUE(tryAgain->isVisible());
  EXPECT_TRUE(dialog.accessibleDescription().contains(QStringLiteral("*** An error has occurred. ***")));
  EXPECT_TRUE(dialog.accessibleDescription().contains(QStringLiteral("Please visit 127.0.0.1 to verify")));
  CheckWindow(dialog, QStringLiteral("welcome_error"));
  dialog.reject();
  EXPECT_TRUE(dialog.isVisible()) << "no close in the error state";

  site.Answer(kKnownInstallation);
  tryAgain->click();
  // Checked before events run again: the click itself clears the error, goes back to step 0, hides
  // both buttons and turns Try Again back into Done.
  EXPECT_FALSE(dialog.IsErrorState());
  EXPECT_EQ(dialog.GetCurrentStep(), 0);
  EXPECT_FALSE(tryAgain->isVisible());
  EXPECT_FALSE(exitButton->isVisible());
  EXPECT_EQ(tryAgain->text(), QStringLiteral("Done"));
  ASSERT_TRUE(PumpUntil([&] { return fake.Count(MSG_SET_ACCOUNT_INFO) == 1; }));
  // The site counts over both runs: one request that failed and one that the second run needed.
  EXPECT_EQ(site.Requests().size(), 2u) << "a new set-up from the first request";

  site.Answer({WebReply::Text(200, "ACCOUNT_DISABLED")});
  CWelcomeDlg failing(sink);
  failing.show();
  // The error state alone is not enough to wait for, since the run may still be busy, for instance
  // with its message box. The result and the Exit button are used once both conditions hold.
  ASSERT_TRUE(PumpUntil([&] { return failing.IsErrorState() && !failing.IsBusy(); }));
  EXPECT_EQ(failing.GetResult(), 18);
  Find<QPushButton>(failing, "exit")->click();
  // Exit closes with a result of its own instead of Accepted, so the caller can tell it from Done.
  EXPECT_EQ(failing.result(), CWelcomeDlg::kExitProgram);
  EXPECT_FALSE(failing.isVisible());
}

// A site at a plain http address never gets the account: the set-up ends with a box that says
// why and what to change.
TEST_F(WelcomeTest, APlainHttpSiteIsRefusedWithAnErrorThatSaysWhatToChange) {
  ProvisioningSite site(ProvisioningSite::Kind::kPlainHttp);
  // Without a running site the empty request list below would prove nothing. The site is up and
  // has a good answer ready, so a missing request is the program's own refusal.
  ASSERT_TRUE(site.Started());
  site.Answer(kKnownInstallation);
  QString boxText;
  DialogScript script([&](QDialog& shown) {
    if (auto* box = qobject_cast<QMessageBox*>(&shown)) {
      boxText = box->text();
      CheckWindow(shown, QStringLiteral("welcome_plain_http_box"));
      ClickMessageBoxButton(shown, QMessageBox::Ok);
    }
  });
  CWelcomeDlg dialog(sink);
  dialog.show();
  // Waits until the run is no longer busy, because boxText is filled by the script while the box
  // is open and is read right after this.
  ASSERT_TRUE(PumpUntil([&] { return dialog.IsErrorState() && !dialog.IsBusy(); }));
  EXPECT_TRUE(site.Requests().empty()) << "nothing went to the plain http site";
  const std::string text = boxText.toStdString();
  // The box must name the address in use, the setting to change, the reason, the way to go on and
  // the error code.
  for (const std::string& part : {GetServerBaseUrl(), std::string("WebBaseUrl"), std::string("only over https"),
                                  std::string("Try Again"), std::string("Error Code=10 err: Connection")}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
}

// The held account goes out when the main window forwards the welcome, or at the next step
// tick that finds the service connected.
class HeldAccount : public WelcomeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldAccount, AnAccountFinishedWhileTheServiceIsGoneWaitsForItsNextWelcome) {
  // True: the main window passes the welcome on. False: the dialog has to notice the connection by
  // itself at a step tick.
  const bool forwarded = GetParam();
  ProvisioningSite site;
  site.Answer(kKnownInstallation);
  DialogScript script([&](QDialog& shown) {
    // The scan question is the last one before the account is sent. Cutting the connection here
    // gives a finished account with no service to take it.
    Disconnect();
    ClickOk(shown);
  });
  CWelcomeDlg dialog(sink);
  dialog.show();
  ASSERT_TRUE(PumpUntil([&] { return dialog.GetTargetStep() == CWelcomeDlg::kDoneStep; }));
  EXPECT_TRUE(dialog.IsAccountPending());
  // Six ticks would be more than enough for all four steps, so stopping at 3 shows that the
  // pending account holds the display back and not a lack of ticks.
  for (int i = 0; i < 6; ++i) dialog.OnTimer(CWelcomeDlg::kStepTimer);
  EXPECT_EQ(dialog.GetCurrentStep(), 3) << "Done waits for the service";
  EXPECT_FALSE(Find<QPushButton>(dialog, "done")->isVisible());
  dialog.reject();
  EXPECT_TRUE(dialog.isVisible());
  // The window looks the same in both runs at this point, so one picture is enough.
  if (forwarded) CheckWindow(dialog, QStringLiteral("welcome_waiting_for_service"));

  // Empties the record before the restart, so that the count at the end covers what the new
  // connection received.
  fake.ClearRecord();
  ASSERT_TRUE(fake.Restart());
  ASSERT_TRUE(PumpUntil([&] { return service->IsConnected() == 1; }));
  // When forwarded, this call sends the account and the tick after it only moves the display from
  // 3 to 4. In the other run that one tick does both.
  if (forwarded) dialog.OnServiceConnected();
  dialog.OnTimer(CWelcomeDlg::kStepTimer);
  ASSERT_TRUE(fake.WaitFor(MSG_SET_ACCOUNT_INFO));
  EXPECT_EQ(LastAccount(), (BusItems{std::string("a@b.c"), std::string("pw1234"), 2, 1}));
  EXPECT_FALSE(dialog.IsAccountPending());
  EXPECT_EQ(dialog.GetCurrentStep(), CWelcomeDlg::kDoneStep);
  EXPECT_TRUE(Find<QPushButton>(dialog, "done")->isVisible());
  // Both triggers are fired again. With the account no longer pending, neither may send it a
  // second time.
  dialog.OnServiceConnected();
  dialog.OnTimer(CWelcomeDlg::kStepTimer);
  EXPECT_EQ(fake.Count(MSG_SET_ACCOUNT_INFO), 1u) << "sent once";
}

INSTANTIATE_TEST_SUITE_P(Welcome, HeldAccount, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WelcomeForwarded" : "NextStepTick";
                         });

// One filling of the account dialog, and whether OK would take it. The name becomes part of the
// test's name, so it may hold only letters, digits and underscores and must be unique. The setup
// information asks for a federation key when keyRequired is set.
struct AccountCase {
  const char* name;
  bool createNew;
  const char* email;
  const char* emailConfirm;
  const char* password;
  const char* passwordConfirm;
  bool keyRequired;
  const char* key;
  bool valid;
};

class AccountRules : public ::testing::TestWithParam<AccountCase> {
 protected:
  // The setup information is kept outside the dialog, so it is emptied here; a required key would
  // otherwise carry over to tests that do not expect one.
  void TearDown() override { ProvisioningSite::WriteSetupInfo(""); }
};

TEST_P(AccountRules, DecideWhetherOkIsTaken) {
  const AccountCase& c = GetParam();
  // Written before the dialog is created, so that the dialog starts out with this setup.
  ProvisioningSite::WriteSetupInfo(c.keyRequired ? "[SetupInfo]\nFKReq=1\n" : "");
  CAccountDlg dialog;
  Find<QRadioButton>(dialog, c.createNew ? "createNew" : "existing")->click();
  Find<QLineEdit>(dialog, "email")->setText(QString::fromUtf8(c.email));
  Find<QLineEdit>(dialog, "emailConfirm")->setText(QString::fromUtf8(c.emailConfirm));
  Find<QLineEdit>(dialog, "password")->setText(QString::fromUtf8(c.password));
  Find<QLineEdit>(dialog, "passwordConfirm")->setText(QString::fromUtf8(c.passwordConfirm));
  Find<QLineEdit>(dialog, "federationKey")->setText(QString::fromUtf8(c.key));
  // Asks for the verdict directly. Pressing OK on invalid input would open a message box and empty
  // the passwords.
  EXPECT_EQ(dialog.IsInputValid(), c.valid);
}

// The rows sit on both sides of each limit: one character before the @ fails and two pass, a
// password of five fails and "secret" with six passes, a key of two fails and one of three passes.
// E-mail addresses are compared without regard to case, passwords with it. An existing account
// skips all of this, even a required key.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountRules,
    ::testing::Values(
        AccountCase{"ExistingAcceptsAnything", false, "", "", "", "", false, "", true},
        AccountCase{"NewWithEmailsDifferingInCase", true, "ab@c.d", "AB@C.D", "secret", "secret", false, "", true},
        AccountCase{"OneCharacterBeforeAt", true, "a@c.d", "a@c.d", "secret", "secret", false, "", false},
        AccountCase{"NoAt", true, "abc.d", "abc.d", "secret", "secret", false, "", false},
        AccountCase{"EmailsDiffer", true, "ab@c.d", "ab@c.e", "secret", "secret", false, "", false},
        AccountCase{"PasswordsDifferInCase", true, "ab@c.d", "ab@c.d", "Secret", "secret", false, "", false},
        AccountCase{"FiveCharacterPassword", true, "ab@c.d", "ab@c.d", "abcde", "abcde", false, "", false},
        AccountCase{"KeyOfTwo", true, "ab@c.d", "ab@c.d", "secret", "secret", true, "ab", false},
        AccountCase{"KeyOfThree", true, "ab@c.d", "ab@c.d", "secret", "secret", true, "abc", true},
        AccountCase{"ExistingNeedsNoKey", false, "", "", "", "", true, "", true}),
    [](const ::testing::TestParamInfo<AccountCase>& info) { return std::string(info.param.name); });

class AccountDialog : public ::testing::Test {
 protected:
  void TearDown() override { ProvisioningSite::WriteSetupInfo(""); }
};

TEST_F(AccountDialog, PromptAndChoiceFollowTheSetupAndAnEarlierFailure) {
  // A failed login or a required key is enough to preselect a new account. The prompt depends on
  // both: text 154 for the failure alone, 212 for the key alone and 214 for the two together.
  struct Case {
    const char* name;
    const char* setup;
    int loginFailed;
    int prompt;  // 0: the dialog's own prompt
    bool createNew;
    bool keyShown;
  } cases[] = {{"account_plain", "", 0, 0, false, false},
               {"account_login_failed", "", 1, 154, true, false},
               {"account_federation_key", "[SetupInfo]\nFKReq=1\n", 0, 212, true, true},
               {"account_federation_key_failed", "[SetupInfo]\nFKReq=1\n", 1, 214, true, true}};
  for (const Case& c : cases) {
    ProvisioningSite::WriteSetupInfo(c.setup);
    CAccountDlg dialog(c.loginFailed);
    // The window has to be shown, or isVisible() would be false for the key field in every case.
    dialog.show();
    const QString prompt = Find<QLabel>(dialog, "prompt")->text();
    EXPECT_EQ(prompt, c.prompt ? QbText(c.prompt)
                               : QStringLiteral("Please enter the email address and password for your Quillet Backup account."))
        << c.name;
    EXPECT_EQ(Find<QLabel>(dialog, "prompt")->font().weight(), QFont::Bold);
    EXPECT_EQ(Find<QRadioButton>(dialog, "createNew")->isChecked(), c.createNew) << c.name;
    EXPECT_EQ(Find<QRadioButton>(dialog, "existing")->isChecked(), !c.createNew) << c.name;
    EXPECT_EQ(Find<QLineEdit>(dialog, "federationKey")->isVisible(), c.keyShown) << c.name;
    EXPECT_EQ(Find<QLineEdit>(dialog, "emailConfirm")->isEnabled(), c.createNew) << c.name;
    EXPECT_EQ(Find<QLineEdit>(dialog, "password")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Find<QLineEdit>(dialog, "passwordConfirm")->echoMode(), QLineEdit::Password);
    CheckWindow(dialog, QLatin1String(c.name));
  }
}

TEST_F(AccountDialog, InvalidInputShowsTheErrorEmptiesThePasswordsAndStaysOpen) {
  QString boxText;
  int okPresses = 0;
  DialogScript script([&](QDialog& shown) {
    // The script is entered again for the error box while its first call is still inside
    // CreateAccount. This branch closes the box and returns, and the first call then goes on with
    // the checks on the emptied passwords.
    if (auto* box = qobject_cast<QMessageBox*>(&shown)) {
      boxText = box->text();
      ClickMessageBoxButton(shown, QMessageBox::Ok);
      return;
    }
    // One character before the @ makes this address invalid although both confirmations match. The
    // second attempt differs from it in the address alone and is accepted.
    CreateAccount(shown, QStringLiteral("x@b.c"), QStringLiteral("secret"));
    ++okPresses;
    EXPECT_TRUE(shown.isVisible());
    EXPECT_TRUE(Find<QLineEdit>(shown, "password")->text().isEmpty());
    EXPECT_TRUE(Find<QLineEdit>(shown, "passwordConfirm")->text().isEmpty());
    EXPECT_EQ(Find<QLineEdit>(shown, "email")->text(), QStringLiteral("x@b.c")) << "the e-mail stays";
    CreateAccount(shown, QStringLiteral("xy@b.c"), QStringLiteral("secret"));
    ++okPresses;
  });
  CAccountDlg dialog;
  EXPECT_EQ(DialogHost::Exec(dialog), QDialog::Accepted);
  EXPECT_EQ(okPresses, 2);
  EXPECT_EQ(boxText, QbText(203));
  EXPECT_EQ(dialog.GetEmail(), "xy@b.c");
  EXPECT_EQ(dialog.GetPassword(), "secret");
  EXPECT_EQ(dialog.GetCreateNew(), 1);
  EXPECT_EQ(dialog.GetFederationKey(), "");
}

// A confirmation that differs from its field is named as such; the rest of a new account's
// rules give the general message.
TEST_F(AccountDialog, AMismatchedConfirmationSaysTheTwoDoNotMatch) {
  struct Case {
    const char* email;
    const char* emailConfirm;
    const char* password;
    const char* passwordConfirm;
    QString told;  // empty: accepted
  };
  const QString general = QbText(203);
  const Case cases[] = {
      {"xy@b.c", "xy@b.d", "secret", "secret", QStringLiteral("The e-mail address and its confirmation do not match.")},
      {"xy@b.c", "XY@B.C", "secret", "secreT", QStringLiteral("The password and its confirmation do not match.")},
      {"x@b.c", "x@b.d", "secret", "secret", general},
      {"xy@b.c", "xy@b.c", "short", "shorT", general},
      {"xy@b.c", "XY@B.C", "secret", "secret", QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.emailConfirm) + " " + c.passwordConfirm);
    CAccountDlg dialog;
    Find<QRadioButton>(dialog, "createNew")->click();
    Find<QLineEdit>(dialog, "email")->setText(QString::fromUtf8(c.email));
    Find<QLineEdit>(dialog, "emailConfirm")->setText(QString::fromUtf8(c.emailConfirm));
    Find<QLineEdit>(dialog, "password")->setText(QString::fromUtf8(c.password));
    Find<QLineEdit>(dialog, "passwordConfirm")->setText(QString::fromUtf8(c.passwordConfirm));
    // InputProblem returns the message without opening a box; an empty text means the input is
    // accepted.
    EXPECT_EQ(dialog.InputProblem(), c.told);
  }
}

TEST(InstallTypeDialog, GivesOneWithoutAClickAndTheTypeOfEachChoice) {
  // Pressing OK at once gives 1, the same as choosing a new installation, so that is the
  // preselected type.
  struct Case {
    const char* radio;  // nullptr: no click
    int type;
  } cases[] = {{nullptr, 1}, {"restore", 3}, {"moving", 2}, {"newInstallation", 1}};
  for (const Case& c : cases) {
    CInstallTypeDlg dialog;
    DialogScript script([&](QDialog& shown) {
      if (c.radio) {
        Find<QRadioButton>(shown, c.radio)->click();
      } else {
        CheckWindow(shown, QStringLiteral("install_type"));
      }
      ClickOk(shown);
    });
    EXPECT_EQ(DialogHost::Exec(dialog), QDialog::Accepted);
    EXPECT_EQ(dialog.GetInstallType(), c.type) << (c.radio ? c.radio : "no click");
  }
}

TEST(ScanStartDialog, CannotBeCancelledAndGivesTheChoice) {
  CScanStartDlg dialog;
  DialogScript script([&](QDialog& shown) {
    CheckWindow(shown, QStringLiteral("scan_start"));
    // Escape, close() and reject() are tried in turn, and the dialog must still be open after the
    // pending events have run. OK is the way out, so the set-up gets a choice in any case.
    QTest::keyClick(&shown, Qt::Key_Escape);
    shown.close();
    shown.reject();
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown.isVisible());
    EXPECT_EQ(Find<QLabel>(shown, "note")->font().weight(), QFont::Bold);
    ClickOk(shown);
  });
  EXPECT_EQ(DialogHost::Exec(dialog), QDialog::Accepted);
  EXPECT_EQ(dialog.GetChoice(), 1) << "OK without a click";

  CScanStartDlg chosen;
  // The first script is still in scope here, but this one answers the next dialog: the 0 expected
  // below comes from its click on onlySelected.
  DialogScript only([&](QDialog& shown) {
    Find<QRadioButton>(shown, "onlySelected")->click();
    ClickOk(shown);
  });
  EXPECT_EQ(DialogHost::Exec(chosen), QDialog::Accepted);
  EXPECT_EQ(chosen.GetChoice(), 0);
}

TEST(ServerWarnDialog, KeepsTheDontShowChoice) {
  for (const bool tick : {false, true}) {
    CServerWarnDlg dialog;
    DialogScript script([&](QDialog& shown) {
      if (!tick) CheckWindow(shown, QStringLiteral("server_warning"));
      // Set in both rounds, so the unticked case is also a stated choice and does not rest on how
      // the box starts out.
      Find<QCheckBox>(shown, "dontShow")->setChecked(tick);
      ClickOk(shown);
    });
    EXPECT_EQ(DialogHost::Exec(dialog), QDialog::Accepted);
    EXPECT_EQ(dialog.GetDontShowAgain(), tick ? 1 : 0);
    EXPECT_EQ(Find<QLabel>(dialog, "warning")->font().weight(), QFont::Bold);
  }
}

TEST(AskPasswordDialog, TakesThePasswordOnlyOnOk) {
  CAskPasswordDlg dialog;
  EXPECT_EQ(Find<QLineEdit>(dialog, "password")->echoMode(), QLineEdit::Password);
  DialogScript script([&](QDialog& shown) {
    // Types key by key as a user would, so the field's own input handling is covered, with a space
    // and a sign in the text.
    QTest::keyClicks(Find<QLineEdit>(shown, "password"), QStringLiteral("n3w p@ss"));
    CheckWindow(shown, QStringLiteral("ask_password"));
    ClickOk(shown);
  });
  EXPECT_EQ(DialogHost::Exec(dialog), QDialog::Accepted);
  EXPECT_EQ(dialog.GetPassword(), "n3w p@ss");

  CAskPasswordDlg closed;
  // Fills in the password but presses nothing, so the dialog ends as rejected. The text was in the
  // field, yet GetPassword stays empty, which shows that the password is taken over on OK and not
  // while typing.
  DialogScript close([&](QDialog& shown) { Find<QLineEdit>(shown, "password")->setText(QStringLiteral("typed")); });
  EXPECT_EQ(DialogHost::Exec(closed), QDialog::Rejected);
  EXPECT_EQ(closed.GetPassword(), "");
}

}  // namespace
