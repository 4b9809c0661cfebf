/*
 * Checks the tray icon against a backend that records calls instead of showing anything. Setting
 * an icon, a tip or a balloon becomes an add, modify or delete in the record, while clicks travel
 * the other way: the menu window first prepares the menu, then the notify window gets the command.
 * One test window plays both parts. The last test leaves the recorder out and uses the default
 * backend on a platform without a notification area.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWidget>
#include <memory>
#include <vector>

#include "TrayTestSupport.h"
#include "tray/CTrayIcon.h"
#include "tray/TrayEvents.h"
#include "tray/TrayResources.h"
#include "tray/TrayStrings.h"

using namespace qb::test;

namespace {

// The main window as the tray icon sees it: notify window and menu window at once. It records
// the commands it gets and, when asked, greys every item before the menu shows.
class NotifyWindow : public QWidget {
 public:
  std::vector<int> commands;
  int menuEvents = 0;
  bool greyAll = false;
  int removeCommand = 0;

 protected:
  bool event(QEvent* event) override {
    if (auto* command = dynamic_cast<CommandEvent*>(event)) {
      commands.push_back(command->GetCommand());
      return true;
    }
    if (auto* prepare = dynamic_cast<TrayMenuEvent*>(event)) {
      ++menuEvents;
      // The event carries the menu itself, and these changes are in place before it opens or a
      // double click picks its item. With greyAll false, all items are enabled.
      for (QAction* action : prepare->GetMenu()->actions()) action->setEnabled(!greyAll);
      if (QAction* action = FindMenuCommand(*prepare->GetMenu(), removeCommand)) prepare->GetMenu()->removeAction(action);
      return true;
    }
    return QWidget::event(event);
  }
};

class TrayIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<RecordingTrayBackend>(record);
    // The icon takes ownership in the next line, so this pointer is good only as long as icon
    // lives.
    backendPtr = backend.get();
    icon = std::make_unique<CTrayIcon>(kMenuTray, std::move(backend));
    icon->SetNotifyWindow(&window, kTrayCallbackMessage);
    icon->SetMenuWindow(&window);
  }

  // Needs at least one recorded call; on an empty list back() is undefined.
  const RecordingTrayBackend::Call& LastCall() const { return record->calls.back(); }

  // Shared with the backend, so the record can still be read after icon.reset() has destroyed both
  // icon and backend.
  std::shared_ptr<RecordingTrayBackend::Record> record = std::make_shared<RecordingTrayBackend::Record>();
  RecordingTrayBackend* backendPtr = nullptr;
  // Stands above icon so that it is destroyed after it, as the icon is given its address in SetUp.
  NotifyWindow window;
  std::unique_ptr<CTrayIcon> icon;
};

TEST_F(TrayIconTest, AddChangeAndRemoveTheIconAndItsTip) {
  EXPECT_EQ(icon->GetIconData().tip, QbText(kMenuTray)) << "the initial tip is the string of the icon's id";
  ASSERT_TRUE(icon->SetIcon(LoadQbIcon(kIconNormal), QbText(130)));
  // Exactly one call: building the icon and setting its windows must not reach the backend.
  ASSERT_EQ(record->calls.size(), 1u);
  EXPECT_EQ(LastCall().operation, TrayOperation::kAdd);
  EXPECT_EQ(LastCall().data.flags, kNifIcon | kNifTip | kNifMessage);
  EXPECT_EQ(LastCall().data.tip, QStringLiteral("Quillet Backup"));
  EXPECT_EQ(LastCall().data.callbackMessage, kTrayCallbackMessage);

  ASSERT_TRUE(icon->SetIcon(LoadQbIcon(kIconBusy)));
  EXPECT_EQ(LastCall().operation, TrayOperation::kModify);
  EXPECT_EQ(LastCall().data.tip, QStringLiteral("Quillet Backup")) << "no tip given keeps the stored one";

  // A null icon means removal. The stored icon is cleared with it, so the next icon is added anew
  // and not modified.
  ASSERT_TRUE(icon->SetIcon(QIcon()));
  EXPECT_EQ(LastCall().operation, TrayOperation::kDelete);
  EXPECT_TRUE(icon->GetIconData().icon.isNull());
  const size_t calls = record->calls.size();
  EXPECT_TRUE(icon->SetIcon(QIcon())) << "removing when none is shown succeeds";
  EXPECT_TRUE(icon->SetIconResource(0));
  EXPECT_EQ(record->calls.size(), calls) << "and calls nothing";

  ASSERT_TRUE(icon->SetIconResource(kIconNormal));
  EXPECT_EQ(LastCall().operation, TrayOperation::kAdd);
  // Without a tip of its own, an icon set by number takes the string with the same number.
  EXPECT_EQ(LastCall().data.tip, QbText(kIconNormal));
  icon.reset();
  EXPECT_EQ(record->calls.back().operation, TrayOperation::kDelete) << "the icon goes with the object";
}

TEST_F(TrayIconTest, TextsAreCutToTheirFields) {
  // Lengths are in UTF-16 units. In the last row 126 letters and a character of two units make
  // 128; a cut at 127 would split the pair, so the whole character goes and 126 remain.
  struct Case {
    QString tip;
    int expected;
  } cases[] = {
      {QString(200, QLatin1Char('t')), 127},
      {QString(127, QLatin1Char('t')), 127},
      {QString(126, QLatin1Char('t')) + QString::fromUtf8("\xF0\x9F\x98\x80"), 126},  // no half of a pair
  };
  for (const Case& c : cases) {
    icon->SetIcon(LoadQbIcon(kIconNormal), c.tip);
    EXPECT_EQ(LastCall().data.tip.size(), c.expected);
    EXPECT_EQ(LastCall().data.tip, c.tip.left(c.expected));
  }
  ASSERT_TRUE(icon->ShowBalloon(QString(300, QLatin1Char('b')), QString(100, QLatin1Char('h')), 10000, 0x11));
  EXPECT_EQ(LastCall().operation, TrayOperation::kModify);
  // Only the balloon fields are flagged as changed. Its text is cut to 255 units and its title to
  // 63.
  EXPECT_EQ(LastCall().data.flags, kNifInfo);
  EXPECT_EQ(LastCall().data.info.size(), 255);
  EXPECT_EQ(LastCall().data.infoTitle.size(), 63);
  EXPECT_EQ(LastCall().data.infoFlags, kNiifInfo | kNiifNoSound);
  EXPECT_EQ(LastCall().data.timeoutMs, 10000);
  EXPECT_FALSE(LastCall().data.icon.isNull()) << "icon and tip stay";
}

TEST_F(TrayIconTest, ARefusedAddCountsAsNotShown) {
  record->refuse = true;
  EXPECT_FALSE(icon->SetIcon(LoadQbIcon(kIconNormal), QbText(130)));
  // The refused icon must not be kept: the next call would then send a modify for an icon that the
  // backend does not have.
  EXPECT_TRUE(icon->GetIconData().icon.isNull());
  record->refuse = false;
  ASSERT_TRUE(icon->SetIcon(LoadQbIcon(kIconNormal)));
  EXPECT_EQ(LastCall().operation, TrayOperation::kAdd) << "tried anew";
}

TEST_F(TrayIconTest, TheIconComesBackWithItsTipWhenTheNotificationAreaReturns) {
  ASSERT_TRUE(icon->SetIcon(LoadQbIcon(kIconWarning), QbText(177)));
  // A new notification area knows nothing of the old icon, so it must be added again, not
  // modified, from the stored icon and tip.
  BroadcastTaskbarCreated();
  ASSERT_EQ(record->calls.size(), 2u);
  EXPECT_EQ(LastCall().operation, TrayOperation::kAdd);
  EXPECT_EQ(LastCall().data.tip, QbText(177));
  EXPECT_EQ(LastCall().data.icon.cacheKey(), record->calls[0].data.icon.cacheKey()) << "the same icon";

  icon->SetIcon(QIcon());
  const size_t calls = record->calls.size();
  BroadcastTaskbarCreated();
  EXPECT_EQ(record->calls.size(), calls) << "no icon, nothing to put back";
}

TEST_F(TrayIconTest, DoubleClickRunsTheFirstItemEvenWhenGreyed) {
  window.greyAll = true;
  // A disabled QAction ignores trigger(), so the command has to be sent without going through the
  // action.
  backendPtr->DoubleClick();
  EXPECT_EQ(window.menuEvents, 1) << "the menu window prepares the menu first";
  ASSERT_EQ(window.commands.size(), 1u) << "sent at once";
  EXPECT_EQ(window.commands[0], kCmdConfigure);
  EXPECT_FALSE(icon->GetMenu()->actions().first()->isEnabled());
}

TEST_F(TrayIconTest, TheMenuIsPreparedAfreshBeforeItShows) {
  ASSERT_EQ(record->menu, icon->GetMenu());
  window.removeCommand = kCmdUpdateSoftware;
  QMenu* menu = icon->GetMenu();
  // Emitted by hand in place of a real opening. Each emission loads the menu again and then lets
  // the menu window change it, so a removal does not carry over to the second showing.
  emit menu->aboutToShow();
  EXPECT_EQ(window.menuEvents, 1);
  EXPECT_EQ(FindMenuCommand(*menu, kCmdUpdateSoftware), nullptr);
  // The default item is the one a double click runs.
  EXPECT_EQ(menu->defaultAction(), menu->actions().first());
  window.removeCommand = 0;
  emit menu->aboutToShow();
  EXPECT_NE(FindMenuCommand(*menu, kCmdUpdateSoftware), nullptr) << "removed only until the next showing";

  // Looked up again because the menu has been rebuilt. Unlike a double click, a chosen item's
  // command is posted, so it arrives only once events are pumped.
  FindMenuCommand(*menu, kCmdAbout)->trigger();
  EXPECT_TRUE(window.commands.empty()) << "a chosen item is posted";
  ASSERT_TRUE(PumpUntil([&] { return !window.commands.empty(); }));
  EXPECT_EQ(window.commands, std::vector<int>{kCmdAbout});
}

TEST_F(TrayIconTest, NoticesOfAnotherIconOrMessageAreIgnored) {
  // Right message but the wrong icon number, then the right icon with another message: both return
  // 0 and leave the menu alone. Only when both match is the menu prepared and 1 returned.
  EXPECT_EQ(icon->OnTrayNotification(kMenuTray + 1, kWmRButtonUp), 0);
  EXPECT_EQ(icon->OnTrayNotification(kMenuTray, 0x202), 0);
  EXPECT_EQ(window.menuEvents, 0);
  EXPECT_EQ(icon->OnTrayNotification(kMenuTray, kWmRButtonUp), 1);
  EXPECT_EQ(window.menuEvents, 1);
}

}  // namespace

namespace {

TEST(SystemTrayBackend, OffscreenHasNoNotificationArea) {
  // With no backend passed, the icon makes its own. The offscreen platform offers no notification
  // area, so the add fails as a refused one does, and a balloon without a shown icon fails too.
  CTrayIcon icon(kMenuTray);
  EXPECT_FALSE(icon.SetIcon(LoadQbIcon(kIconNormal), QbText(130)));
  EXPECT_TRUE(icon.GetIconData().icon.isNull()) << "not shown, so the next call tries to add it again";
  EXPECT_FALSE(icon.ShowBalloon(QStringLiteral("text"), QStringLiteral("title"), 10000, 0x11));
}

}  // namespace
