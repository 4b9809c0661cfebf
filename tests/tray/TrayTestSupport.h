// What the tests of the tray program's windows share. The program runs offscreen with DejaVu
// fonts in one QApplication per test program, made before the first test and freed after the
// last. Dialogs are answered by scripts (DialogHost), saved as PNG under the build tree's
// test-artifacts/tray/ and checked for controls without an accessible name; addresses opened
// are caught instead of reaching a browser; the tray icon's calls are recorded; and the
// scripted service stands in for the real one.
#pragma once

#include <gtest/gtest.h>

#include <QDialog>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/FakeService.h"
#include "tray/DialogHost.h"
#include "tray/TrayBackend.h"
#include "tray/UiMessageEvent.h"
#include "tray/uiclient/CQBServiceInterface.h"

namespace qb::test {

// Runs the GUI thread's events until done holds or the bounded wait ends.
bool PumpUntil(const std::function<bool()>& done, int ms = 10000);

// Saves window as test-artifacts/tray/<name>.png and expects every control to have an
// accessible name.
void CheckWindow(QWidget& window, const QString& name);

// Answers every dialog with script while it lives, counting the dialogs it saw.
class DialogScript {
 public:
  explicit DialogScript(DialogHost::Script script);
  ~DialogScript();
  DialogScript(const DialogScript&) = delete;
  DialogScript& operator=(const DialogScript&) = delete;

  // The window titles of the dialogs run, in order (nested ones after their parent's start).
  const std::vector<QString>& Titles() const { return m_titles; }

 private:
  std::vector<QString> m_titles;
};

// Clicks the button of box (a QMessageBox) with that role; false when there is none.
bool ClickMessageBoxButton(QDialog& box, int standardButton);

// Whether the text of the shown box holds part on one line, laid out as its label lays it out.
bool ShowsUnbroken(QDialog& box, const QString& part);
// Whether the label of the shown box that holds part has room for all of its text, none of it
// cut off at the label's edge.
bool ShowsAllOf(QDialog& box, const QString& part);

// The calling thread acts with the user's effective ids while this lives, and so do the
// threads it starts meanwhile (raw calls: no other thread of the process changes), so that a
// pipe client started meanwhile is that user's peer of the service.
class ThreadActsAs {
 public:
  explicit ThreadActsAs(uint32_t id);
  ~ThreadActsAs();
  ThreadActsAs(const ThreadActsAs&) = delete;
  ThreadActsAs& operator=(const ThreadActsAs&) = delete;
};

// Catches every http, https and mailto address opened while it lives.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  UrlCatcher();
  ~UrlCatcher() override;
  std::vector<QUrl> urls;

 public slots:
  void Open(const QUrl& url);
};

// A notification area that records the calls and says yes (or no, when told).
class RecordingTrayBackend : public TrayBackend {
 public:
  struct Call {
    TrayOperation operation;
    TrayIconData data;
  };
  struct Record {
    std::vector<Call> calls;
    QMenu* menu = nullptr;
    bool refuse = false;
  };

  explicit RecordingTrayBackend(std::shared_ptr<Record> record) : m_record(std::move(record)) {}
  bool Notify(TrayOperation operation, const TrayIconData& data) override;
  void SetMenu(QMenu* menu) override { m_record->menu = menu; }
  // What the notification area does when the user double-clicks.
  void DoubleClick() { Activated(kWmLButtonDblClk); }

 private:
  std::shared_ptr<Record> m_record;
};

// The program's sink, which can also keep the thread that posts (the pipe client's) inside
// one post, as a thread kept busy would be, until released.
class HoldingUiSink : public CQtUiSink {
 public:
  // The next post waits in Post until Release.
  void HoldNextPost();
  // True once a post waits (bounded wait).
  bool WaitUntilHeld(int ms = 30000);
  // Lets the held post go on, and no later one is held.
  void Release();

  void Post(UiTarget target, const char* name, intptr_t wParam, std::unique_ptr<UiPayload> payload) override;

 private:
  std::mutex m_holdLock;
  std::condition_variable m_holdChanged;
  bool m_holdNext = false;  // guarded by m_holdLock
  bool m_holding = false;   // guarded by m_holdLock
};

// The scripted service and a service interface it has welcomed, published for the dialogs.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Stops the fake and waits until the interface knows it is not connected.
  void Disconnect();

  FakeService fake;
  HoldingUiSink sink;
  QObject window;
  std::unique_ptr<CQBServiceInterface> service;
};

// Stands for the main window: records the registered messages (their names and wParams) and
// the menu commands posted to it.
class MainWindowRecorder : public QWidget {
 public:
  std::vector<std::string> messages;
  std::vector<intptr_t> wParams;
  std::vector<int> commands;
  size_t Count(const char* name) const;

 protected:
  bool event(QEvent* event) override;
};

// While it lives, the set-up window asks the site at once and its step and dot waits never
// end by themselves: tests step its display with OnTimer.
class ManualWelcomeSteps {
 public:
  ManualWelcomeSteps();
  ~ManualWelcomeSteps();
  ManualWelcomeSteps(const ManualWelcomeSteps&) = delete;
  ManualWelcomeSteps& operator=(const ManualWelcomeSteps&) = delete;
};

// One file of a catalogue file written by WriteCatalogFile.
struct CatalogFileEntry {
  std::string path;
  int32_t status = 2;
  int32_t deletedFlags = 0;
  int64_t size = 0;
  // The modification time of each history entry, the current one first.
  std::vector<int64_t> versions = {1700000000};
  int64_t lastTime = 0;
  int64_t nextTime = 0;
};

// Writes a catalogue file as the service does (byte-order mark, "101", folders in brackets, a
// line per file) holding files, grouped by folder; true on success.
bool WriteCatalogFile(const std::string& path, std::vector<CatalogFileEntry> files);

}  // namespace qb::test
