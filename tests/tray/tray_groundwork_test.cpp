/*
 * Checks the helpers that the tray's windows rest on: numbered texts, a replaceable clock, timers
 * told apart by number, accessible names, controls for administrators, icons, menus and scripted
 * dialogs. The tests do not build on each other, but some switch state of the whole process, such
 * as the time zone, the clock or the administrator override. They put it back before they end,
 * since later tests in the same process would otherwise run with it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "TrayTestSupport.h"
#include "tray/AccessibleNames.h"
#include "tray/DialogHost.h"
#include "tray/NumberedTimers.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayClock.h"
#include "tray/TrayResources.h"
#include "tray/TrayStrings.h"

using namespace qb::test;

namespace {

TEST(TrayStrings, FoundByNumber) {
  EXPECT_STREQ(QbString(101), "&About Quillet Backup Client...");
  EXPECT_STREQ(QbString(130), "Quillet Backup");
  EXPECT_STREQ(QbString(221), "Currently Preparing:");
  EXPECT_STREQ(QbString(100), "") << "no such string";
  // String 107 is itself a printf format taking a string and then an int, so a change to its text
  // must keep both placeholders in that order.
  EXPECT_EQ(QString::asprintf(QbString(107), QbString(113), 50), QStringLiteral("Quillet Backup - Status: Active (50% of the bytes backed up)"));
}

TEST(TrayStrings, NoMisspellingsReachTheUser) {
  const char* misspelt[] = {"acess", "veryfy", "Recomended", "comunicat", "restore you files"};
  // Numbers without a string give "", as 100 does, so the whole range can be searched without
  // knowing which are in use.
  for (int id = 100; id < 300; ++id) {
    for (const char* word : misspelt) EXPECT_EQ(std::string(QbString(id)).find(word), std::string::npos) << id;
  }
}

TEST(TrayClock, TestClockGivesNowAndTheLocalHour) {
  const char* oldTz = getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // Day 10 at 07:59 UTC. One minute before the next hour, the result 7 shows that the hour is cut,
  // not rounded.
  TrayClock::SetForTest([] { return int64_t{86400 * 10 + 3600 * 7 + 59 * 60}; });
  EXPECT_EQ(TrayClock::Now(), 86400 * 10 + 3600 * 7 + 59 * 60);
  EXPECT_EQ(TrayClock::LocalHour(), 7);
  // The sign in a POSIX TZ is reversed: -5:30 lies ahead of UTC. 07:59 + 5:30 = 13:29, hence hour
  // 13; an offset of whole hours would not test the half hour.
  setenv("TZ", "XST-5:30", 1);
  tzset();
  EXPECT_EQ(TrayClock::LocalHour(), 13);
  TrayClock::SetForTest(nullptr);
  EXPECT_NEAR(static_cast<double>(TrayClock::Now()), static_cast<double>(time(nullptr)), 5.0);
  // An unset TZ means the system's zone but an empty one means UTC, so a variable that was absent
  // must be removed, not set to "".
  if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(NumberedTimers, TicksReachOnTimerUntilKilled) {
  QObject window;
  std::vector<int> ticks;
  NumberedTimers timers(&window, [&](int id) { ticks.push_back(id); });
  EXPECT_EQ(timers.TimerInterval(2), -1);
  timers.SetTimer(2, 5);
  // With a period of 100 seconds this one cannot tick during the test, so both recorded ticks must
  // come from timer 2, which also shows that it repeats.
  timers.SetTimer(6, 100000);
  EXPECT_TRUE(timers.IsTimerActive(2));
  EXPECT_EQ(timers.TimerInterval(6), 100000);
  ASSERT_TRUE(PumpUntil([&] { return ticks.size() >= 2; }));
  EXPECT_EQ(ticks[0], 2);
  EXPECT_EQ(ticks[1], 2);
  timers.SetTimer(2, 3000);
  EXPECT_EQ(timers.TimerInterval(2), 3000) << "set again with a new period";
  timers.KillTimer(2);
  // This number was never set; killing it must do no harm.
  timers.KillTimer(99);
  EXPECT_FALSE(timers.IsTimerActive(2));
  EXPECT_EQ(timers.TimerInterval(2), -1);
}

TEST(AccessibleNames, FindsTheControlsThatCannotBeNamed) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  const auto add = [&](QWidget* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    // The layout makes window the parent, which then deletes the control, so nothing here is freed
    // by hand.
    layout->addWidget(widget);
    return widget;
  };
  add(new QPushButton(QStringLiteral("&Retry")), "textButton");
  auto* iconButton = static_cast<QPushButton*>(add(new QPushButton, "iconButton"));
  iconButton->setIcon(LoadQbIcon(kIconWarning));
  auto* combo = static_cast<QComboBox*>(add(new QComboBox, "combo"));
  combo->addItems({QStringLiteral("1"), QStringLiteral("2")});
  auto* namedCombo = static_cast<QComboBox*>(add(new QComboBox, "namedCombo"));
  namedCombo->setAccessibleName(QStringLiteral("Hours"));
  auto* emailLabel = static_cast<QLabel*>(add(new QLabel(QStringLiteral("E-mail:")), "emailLabel"));
  // The buddy label lends its text to the edit, so "email" is not reported while "loneEdit" is.
  emailLabel->setBuddy(add(new QLineEdit, "email"));
  add(new QLineEdit, "loneEdit");
  add(new QProgressBar, "bar");
  add(new QTableView, "table");
  auto* picture = static_cast<QLabel*>(add(new QLabel, "picture"));
  picture->setPixmap(LoadQbIcon(kIconApplication).pixmap(16, 16));
  window.show();

  // Four controls pass: the button and the label by their own text, namedCombo by its explicit
  // name and email by its buddy. An icon, list items or a pixmap do not count as a name. The rest
  // are listed in the order they were added.
  const QStringList missing = FindControlsWithoutAccessibleName(window);
  EXPECT_EQ(missing, (QStringList{QStringLiteral("QPushButton \"iconButton\""), QStringLiteral("QComboBox \"combo\""),
                                  QStringLiteral("QLineEdit \"loneEdit\""), QStringLiteral("QProgressBar \"bar\""),
                                  QStringLiteral("QTableView \"table\""), QStringLiteral("QLabel \"picture\"")}))
      << missing.join(QStringLiteral(", ")).toStdString();
}

TEST(ServiceAdmin, OtherUsersSeeAdminControlsDisabledWithTheReason) {
  // Asked before any override is set. For other users the answer depends on the machine's groups,
  // so nothing is expected of it.
  if (getuid() == 0) {
    EXPECT_TRUE(IsServiceAdmin()) << "root is an admin";
  }
  QPushButton control(QStringLiteral("Apply"));
  SetServiceAdminForTest(true);
  SetAdminOnly(&control);
  EXPECT_TRUE(control.isEnabled());
  EXPECT_TRUE(control.toolTip().isEmpty());
  SetServiceAdminForTest(false);
  SetAdminOnly(&control);
  // Dropped before the checks. The control keeps what the last SetAdminOnly gave it, so it stays
  // disabled even when the tests run as root.
  SetServiceAdminForTest(std::nullopt);
  EXPECT_FALSE(control.isEnabled());
  EXPECT_EQ(control.toolTip(), QStringLiteral("Only members of the group \"quilletbackup\" can change this."));
}

TEST(TrayResources, IconsComeFromTheProgramWhenTheThemeLacksThem) {
  for (int id : {kIconApplication, kIconNormal, kIconBusy, kIconWarning}) {
    EXPECT_FALSE(LoadQbIcon(id).isNull()) << id;
    EXPECT_FALSE(LoadQbIcon(id).pixmap(22, 22).isNull()) << id;
  }
  EXPECT_STREQ(IconThemeName(kIconBusy), "quilletbackup-busy");
  EXPECT_TRUE(LoadQbIcon(999).isNull());
}

TEST(TrayResources, TheTrayMenuIsBuiltAfreshOnEveryLoad) {
  QMenu menu;
  ASSERT_TRUE(LoadMenuResource(kMenuTray, menu));
  QAction* first = menu.actions().first();
  EXPECT_EQ(MenuCommandOf(first), kCmdConfigure);
  EXPECT_EQ(first->text(), QStringLiteral("Configure Quillet Backup..."));
  menu.removeAction(FindMenuCommand(menu, kCmdUpdateSoftware));
  EXPECT_EQ(FindMenuCommand(menu, kCmdUpdateSoftware), nullptr);
  // Loading into the same menu must replace its items, which brings the removed one back.
  ASSERT_TRUE(LoadMenuResource(kMenuTray, menu));
  EXPECT_NE(FindMenuCommand(menu, kCmdUpdateSoftware), nullptr);
  EXPECT_EQ(MenuCommandOf(menu.actions().last()), kCmdExit);
  // An unknown menu number fails and leaves the menu empty, not filled with the items of the
  // previous load.
  EXPECT_FALSE(LoadMenuResource(130, menu));
  EXPECT_TRUE(menu.actions().isEmpty());
}

TEST(DialogHost, AScriptAnswersEachDialogAsTheActiveModalWindow) {
  QDialog outer;
  outer.setWindowTitle(QStringLiteral("outer"));
  QMessageBox::StandardButton inner = QMessageBox::NoButton;
  DialogScript script([&](QDialog& dialog) {
    EXPECT_EQ(QApplication::activeModalWidget(), &dialog);
    if (&dialog == &outer) {
      // Opens a second dialog while the script is still answering the first, so this same function
      // is entered again for the message box. Only after Cancel has closed it does the outer
      // dialog get accepted.
      inner = DialogHost::MessageBox(&outer, QStringLiteral("Sure?"), QMessageBox::Question,
                                     QMessageBox::Ok | QMessageBox::Cancel);
      dialog.accept();
    } else {
      CheckWindow(dialog, QStringLiteral("message_box"));
      EXPECT_TRUE(ClickMessageBoxButton(dialog, QMessageBox::Cancel));
    }
  });
  EXPECT_EQ(DialogHost::Exec(outer), QDialog::Accepted);
  EXPECT_EQ(inner, QMessageBox::Cancel);
  ASSERT_EQ(script.Titles().size(), 2u);
  EXPECT_EQ(script.Titles()[1], QStringLiteral("Quillet Backup"));

  QDialog unanswered;
  // Takes over from the script above, which is still alive. A dialog that its script leaves open
  // must be closed as rejected, or Exec would never return; a message box then reports NoButton,
  // not one of its own buttons.
  DialogScript leaveOpen([](QDialog&) {});
  EXPECT_EQ(DialogHost::Exec(unanswered), QDialog::Rejected);
  EXPECT_FALSE(unanswered.isVisible());
  EXPECT_EQ(DialogHost::MessageBox(nullptr, QStringLiteral("Left open"), QMessageBox::Warning), QMessageBox::NoButton);
}

}  // namespace
