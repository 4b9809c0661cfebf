/*
 * Checks that user-interface messages posted from another thread reach Qt objects as events on the
 * GUI thread, and that their payloads are freed whether or not the target still exists. The
 * delivery tests register a Receiver with a CQtUiSink, then pump the event loop until the expected
 * result shows, since a posted event is handled only when that loop runs. The last test has a
 * CQBServiceInterface, fed by the scripted service, do the posting.
 */
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <memory>
#include <thread>

#include "TrayTestSupport.h"
#include "support/FakeService.h"
#include "support/WaitUntil.h"
#include "tray/UiMessageEvent.h"
#include "tray/uiclient/CQBServiceInterface.h"
#include "tray/uiclient/UiMessageNames.h"

using namespace qb::test;

namespace {

// A payload that counts its own destruction.
class CountedPayload : public UiPayload {
 public:
  explicit CountedPayload(std::atomic<int>& freed) : m_freed(freed) {}
  ~CountedPayload() override { ++m_freed; }

 private:
  // Held by reference, so the counter must outlive the payloads; atomic because a payload may be
  // freed on the posting thread or on the GUI thread.
  std::atomic<int>& m_freed;
};

// A window that records the user-interface messages it receives.
class Receiver : public QObject {
 public:
  struct Got {
    std::string name;
    intptr_t wParam;
    bool onGuiThread;
    // Only the payload's presence is recorded, because the payload itself is freed with the event.
    bool hadPayload;
  };
  std::vector<Got> got;

 protected:
  bool event(QEvent* event) override {
    if (auto* message = dynamic_cast<UiMessageEvent*>(event)) {
      got.push_back(Got{message->GetName(), message->GetWParam(), QThread::currentThread() == thread(),
                        message->GetPayload() != nullptr});
      return true;
    }
    // Events of other kinds keep QObject's own handling.
    return QObject::event(event);
  }
};

// The test program's QApplication comes from TrayTestSupport.
class UiEventTest : public ::testing::Test {
 protected:
  static bool Pump(const std::function<bool()>& done) { return PumpUntil(done); }
};

TEST_F(UiEventTest, EachMessageNameHasItsOwnEventType) {
  const QEvent::Type first = UiMessageEvent::TypeOf(WM_BACKUP_STATS_RECVD);
  EXPECT_EQ(UiMessageEvent::TypeOf(WM_BACKUP_STATS_RECVD), first);
  EXPECT_NE(UiMessageEvent::TypeOf(WM_RESTORE_STATS_RECVD), first);
  // Qt keeps the values below QEvent::User for its own events, so a lower type could be mistaken
  // for one of them.
  EXPECT_GE(static_cast<int>(first), static_cast<int>(QEvent::User));
}

TEST_F(UiEventTest, AMessageFromThePipeThreadReachesTheGuiThread) {
  CQtUiSink sink;
  Receiver window;
  const UiTarget target = sink.AddTarget(&window);
  std::atomic<int> freed{0};
  std::thread pipeThread([&] { sink.Post(target, WM_UPGRADE_READY, 3, std::make_unique<CountedPayload>(freed)); });
  pipeThread.join();
  ASSERT_TRUE(Pump([&] { return !window.got.empty(); }));
  EXPECT_EQ(window.got[0].name, WM_UPGRADE_READY);
  EXPECT_EQ(window.got[0].wParam, 3);
  EXPECT_TRUE(window.got[0].onGuiThread);
  EXPECT_TRUE(window.got[0].hadPayload);
  EXPECT_EQ(freed.load(), 1) << "freed with the event";
  EXPECT_TRUE(sink.IsAlive(target));
}

TEST_F(UiEventTest, AMessageForADeletedTargetFreesItsPayload) {
  CQtUiSink sink;
  auto window = std::make_unique<Receiver>();
  const UiTarget target = sink.AddTarget(window.get());
  std::atomic<int> freed{0};
  std::thread pipeThread([&] { sink.Post(target, WM_RESTORE_FILE_ERROR, 0, std::make_unique<CountedPayload>(freed)); });
  pipeThread.join();
  window.reset();  // gone before its event is handled
  EXPECT_FALSE(sink.IsAlive(target));
  sink.Post(target, WM_RESTORE_FILE_ERROR, 0, std::make_unique<CountedPayload>(freed));  // and after
  sink.Post(12345, WM_RESTORE_FILE_ERROR, 0, std::make_unique<CountedPayload>(freed));   // never known
  // One payload queued before the window went, one posted after and one for an unknown target make
  // 3. Waiting for them all also keeps freed alive until the last destructor has counted.
  EXPECT_TRUE(Pump([&] { return freed.load() == 3; }));
}

TEST_F(UiEventTest, TheServiceInterfaceReachesAWindowThroughTheSink) {
  FakeService fake;
  ASSERT_TRUE(fake.Start());
  // The sink and the window are declared before the interface and so destroyed after it, as the
  // interface is given a bare pointer to the sink.
  CQtUiSink sink;
  Receiver window;
  CServiceInterfaceOptions options;
  options.client.retryIntervalMs = 20;
  CQBServiceInterface ui(&sink, options);
  ui.SetNotifyWindow(sink.AddTarget(&window));
  ASSERT_TRUE(Pump([&] { return !window.got.empty(); }));
  EXPECT_EQ(window.got[0].name, WM_QB_SERVICE_CONNECTED);
  fake.ServerMessage("Backup complete");
  ASSERT_TRUE(Pump([&] { return window.got.size() == 2; }));
  EXPECT_EQ(window.got[1].name, WM_BALLOON_TO_USER);
  EXPECT_TRUE(window.got[1].hadPayload);
}

}  // namespace
