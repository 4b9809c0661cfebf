/*
 * Shared support for the tray tests: one offscreen application, guards that swap process-wide
 * hooks while they live, recorders that stand in for the tray and the main window, and a fixture
 * that connects a service interface to the fake service. Most waits go through PumpUntil, since
 * work posted to the GUI thread is handled only while its events run. Layout checks rebuild a
 * label's text in a QTextDocument and measure it. WriteCatalogFile turns plain entries into the
 * nested text format.
 */
#include "TrayTestSupport.h"

#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <chrono>

#include "common/CRegItemBase.h"
#include "common/FileHelpers.h"
#include "support/TempDir.h"
#include "tray/TrayEvents.h"
#include "support/WaitUntil.h"
#include "tray/AccessibleNames.h"
#include "tray/CWelcomeDlg.h"
#include "tray/TrayService.h"

namespace qb::test {

namespace {

// The one application of the test program.
class TrayAppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Qt chooses its platform plugin while QApplication is constructed, so this must come first.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv, so both must outlive it; hence the statics.
    static int argc = 1;
    static char name[] = "tray_tests";
    static char* argv[] = {name, nullptr};
    m_app = std::make_unique<QApplication>(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    CRegItemBase::SetBaseKey(kRegClientBaseKey);
  }
  void TearDown() override { m_app.reset(); }

 private:
  std::unique_ptr<QApplication> m_app;
};

// Registered during static initialisation, before the tests run; the test framework owns and
// deletes the environment.
const ::testing::Environment* const g_trayApp = ::testing::AddGlobalTestEnvironment(new TrayAppEnvironment);

}  // namespace

bool PumpUntil(const std::function<bool()>& done, int ms) {
  return WaitUntil(
      [&] {
        QCoreApplication::processEvents();
        return done();
      },
      ms);
}

void CheckWindow(QWidget& window, const QString& name) {
  const QDir dir(QStringLiteral(QB_TEST_ARTIFACTS_DIR));
  ASSERT_TRUE(dir.mkpath(QStringLiteral(".")));
  // A window never shown has no final size yet, so it takes its size hint before the grab; a
  // visible one keeps the size under test.
  if (!window.isVisible()) window.adjustSize();
  EXPECT_TRUE(window.grab().save(dir.filePath(name + QStringLiteral(".png"))));
  const QStringList missing = FindControlsWithoutAccessibleName(window);
  EXPECT_TRUE(missing.isEmpty()) << name.toStdString() << ": " << missing.join(QStringLiteral(", ")).toStdString();
}

DialogScript::DialogScript(DialogHost::Script script) {
  DialogHost::SetScript([this, script = std::move(script)](QDialog& dialog) {
    m_titles.push_back(dialog.windowTitle());
    script(dialog);
  });
}

DialogScript::~DialogScript() { DialogHost::SetScript(nullptr); }

// The group changes first, because giving up effective user 0 also gives up the right to change
// groups. Passing -1 leaves the real and saved ids alone, which lets the destructor return to 0.
ThreadActsAs::ThreadActsAs(uint32_t id) {
  ::syscall(SYS_setresgid, -1, id, -1);
  ::syscall(SYS_setresuid, -1, id, -1);
}

ThreadActsAs::~ThreadActsAs() {
  ::syscall(SYS_setresuid, -1, 0, -1);
  ::syscall(SYS_setresgid, -1, 0, -1);
}

bool ShowsAllOf(QDialog& box, const QString& part) {
  for (QLabel* label : box.findChildren<QLabel*>()) {
    if (!label->text().contains(part)) continue;
    QTextDocument document;
    document.setDefaultFont(label->font());
    document.setDocumentMargin(0);
    document.setPlainText(label->text());
    // Laid out as the label lays it out: at its width when it wraps, else each line whole.
    const QRect room = label->contentsRect();
    if (label->wordWrap()) document.setTextWidth(room.width());
    const QSizeF needed = document.size();
    // One pixel of slack absorbs fractional text sizes: a label 200 wide accepts a text needing
    // 201 but not 202. Only the first label holding part is judged.
    return needed.width() <= room.width() + 1 && needed.height() <= room.height() + 1;
  }
  return false;
}

bool ShowsUnbroken(QDialog& box, const QString& part) {
  auto* messageBox = qobject_cast<QMessageBox*>(&box);
  if (!messageBox) return false;
  for (QLabel* label : messageBox->findChildren<QLabel*>()) {
    if (!label->text().contains(part)) continue;
    QTextDocument document;
    document.setDefaultFont(label->font());
    document.setDocumentMargin(0);
    if (Qt::mightBeRichText(label->text())) {
      document.setHtml(label->text());
    } else {
      document.setPlainText(label->text());
    }
    document.setTextWidth(label->contentsRect().width());
    document.documentLayout();  // lays the lines out
    // Positions are counted in the plain text, since markup in the label's text would shift them.
    const QString plain = document.toPlainText();
    const int start = static_cast<int>(plain.indexOf(part));
    if (start < 0) return false;
    // The end is inclusive: a part of 5 characters starting at 10 ends at 14.
    const int end = start + static_cast<int>(part.size()) - 1;
    const QTextBlock block = document.findBlock(start);
    // A part that runs on into another paragraph counts as broken.
    if (!block.contains(end) || !block.layout()) return false;
    // Line lookup wants positions relative to the block: with a block starting at 40, position 52
    // becomes 12.
    const QTextLine first = block.layout()->lineForTextPosition(start - block.position());
    const QTextLine last = block.layout()->lineForTextPosition(end - block.position());
    return first.isValid() && last.isValid() && first.lineNumber() == last.lineNumber();
  }
  return false;
}

bool ClickMessageBoxButton(QDialog& box, int standardButton) {
  auto* messageBox = qobject_cast<QMessageBox*>(&box);
  QAbstractButton* button =
      messageBox ? messageBox->button(static_cast<QMessageBox::StandardButton>(standardButton)) : nullptr;
  if (!button) return false;
  button->click();
  return true;
}

UrlCatcher::UrlCatcher() {
  // Qt calls the handler by its name, so Open must remain a slot spelled exactly like this.
  for (const char* scheme : {"http", "https", "mailto"}) QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "Open");
}

UrlCatcher::~UrlCatcher() {
  for (const char* scheme : {"http", "https", "mailto"}) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

void UrlCatcher::Open(const QUrl& url) { urls.push_back(url); }

bool RecordingTrayBackend::Notify(TrayOperation operation, const TrayIconData& data) {
  // The call is recorded even when it is then refused.
  m_record->calls.push_back(Call{operation, data});
  return !m_record->refuse;
}

void HoldingUiSink::HoldNextPost() {
  std::lock_guard<std::mutex> hold(m_holdLock);
  m_holdNext = true;
}

bool HoldingUiSink::WaitUntilHeld(int ms) {
  std::unique_lock<std::mutex> hold(m_holdLock);
  // The predicate is tested before waiting, so a post already held returns true at once.
  return m_holdChanged.wait_for(hold, std::chrono::milliseconds(ms), [&] { return m_holding; });
}

void HoldingUiSink::Release() {
  {
    std::lock_guard<std::mutex> hold(m_holdLock);
    // Clearing this too cancels a hold that no post has reached yet, so Release may be called at
    // any time.
    m_holdNext = false;
    m_holding = false;
  }
  m_holdChanged.notify_all();
}

void HoldingUiSink::Post(UiTarget target, const char* name, intptr_t wParam, std::unique_ptr<UiPayload> payload) {
  {
    std::unique_lock<std::mutex> hold(m_holdLock);
    if (m_holdNext) {
      // Cleared before waiting, so just this post is held; the wait frees the mutex and others
      // pass meanwhile.
      m_holdNext = false;
      m_holding = true;
      m_holdChanged.notify_all();
      m_holdChanged.wait(hold, [&] { return !m_holding; });
    }
  }
  // Forwarded after the lock is dropped, so the base sink never runs under m_holdLock.
  CQtUiSink::Post(target, name, wParam, std::move(payload));
}

// The order matters: the fake listens before the interface is made, and the interface is published
// only once connected, so dialogs find a working one.
void ServiceFixture::SetUp() {
  ASSERT_TRUE(fake.Start());
  CServiceInterfaceOptions options;
  options.client.retryIntervalMs = 20;
  service = std::make_unique<CQBServiceInterface>(&sink, options);
  service->SetNotifyWindow(sink.AddTarget(&window));
  ASSERT_TRUE(PumpUntil([&] { return service->IsConnected() == 1; }));
  PublishServiceInterface(service.get());
}

void ServiceFixture::TearDown() {
  // A posting thread still held would otherwise never go on while the service is being destroyed.
  // Unpublishing precedes the reset so that no dialog finds a freed interface.
  sink.Release();
  PublishServiceInterface(nullptr);
  service.reset();
}

void ServiceFixture::Disconnect() {
  fake.Stop();
  ASSERT_TRUE(PumpUntil([&] { return service->IsConnected() == 0; }));
}

ManualWelcomeSteps::ManualWelcomeSteps() {
  WelcomeTimings timings;
  timings.firstRequestDelayMs = 0;
  // One hour, far longer than a test runs.
  timings.stepMs = 3600 * 1000;
  timings.dotsMs = 3600 * 1000;
  CWelcomeDlg::SetTimingsForTest(timings);
}

ManualWelcomeSteps::~ManualWelcomeSteps() { CWelcomeDlg::SetTimingsForTest(WelcomeTimings()); }

size_t MainWindowRecorder::Count(const char* name) const { return std::count(messages.begin(), messages.end(), name); }

bool MainWindowRecorder::event(QEvent* event) {
  // Messages and wParams grow together, so equal indexes belong to the same post. Returning true
  // ends the handling here.
  if (auto* message = dynamic_cast<UiMessageEvent*>(event)) {
    messages.push_back(message->GetName());
    wParams.push_back(message->GetWParam());
    return true;
  }
  if (event->type() == CommandEvent::EventType()) {
    commands.push_back(static_cast<CommandEvent*>(event)->GetCommand());
    return true;
  }
  return QWidget::event(event);
}

namespace {

// The folder levels of a folder path: "/" and then each component with its "/".
std::vector<std::string> FolderLevels(const std::string& folder) {
  // "/a/b/" gives "/", "a/" and "b/". The folder must end with "/", because each round searches
  // for the next one.
  std::vector<std::string> levels{"/"};
  for (size_t at = 1; at < folder.size();) {
    const size_t end = folder.find('/', at);
    levels.push_back(folder.substr(at, end - at + 1));
    at = end + 1;
  }
  return levels;
}

}  // namespace

bool WriteCatalogFile(const std::string& path, std::vector<CatalogFileEntry> files) {
  const auto folderOf = [](const CatalogFileEntry& file) { return file.path.substr(0, file.path.rfind('/') + 1); };
  // Sorting on the folder with its trailing "/" keeps each subtree together, so no folder is
  // opened twice. Files of one folder keep the order given.
  std::stable_sort(files.begin(), files.end(),
                   [&](const CatalogFileEntry& a, const CatalogFileEntry& b) { return folderOf(a) < folderOf(b); });
  // The literal is split because a hex escape would otherwise take in the digits that follow it.
  std::string text = "\xEF\xBB\xBF" "101\r\n";
  std::vector<std::string> open;
  for (const CatalogFileEntry& file : files) {
    const std::vector<std::string> levels = FolderLevels(folderOf(file));
    // Only the levels that differ are closed and opened: going from "/a/b/" to "/a/c/" keeps two,
    // writes one ">" for "b/" and then opens "c/".
    size_t same = 0;
    while (same < open.size() && same < levels.size() && open[same] == levels[same]) ++same;
    for (; open.size() > same; open.pop_back()) text += ">\r\n";
    for (; open.size() < levels.size(); open.push_back(levels[open.size()])) text += "<\r\n" + levels[open.size()] + "\r\n";
    text += file.path.substr(file.path.rfind('/') + 1) + "|" + std::to_string(file.status) + "|" +
            std::to_string(file.deletedFlags) + "|" + std::to_string(file.status == 2 ? file.size : 0) + "|" +
            std::to_string(file.versions.size());
    for (size_t i = 0; i < file.versions.size(); ++i) {
      // Older versions are given half the size. For a.txt with status 2, size 100, versions {7, 5}
      // and defaults otherwise, the whole line is "a.txt|2|0|100|2|100|7|32|50|5|32|0|0|0|0|0".
      text += "|" + std::to_string(i == 0 ? file.size : file.size / 2) + "|" + std::to_string(file.versions[i]) + "|32";
    }
    text += "|0|" + std::to_string(file.lastTime) + "|0|0|" + std::to_string(file.nextTime) + "\r\n";
  }
  // Closes what the last file left open, the root included; without files nothing was opened and
  // just the first line is written.
  for (; !open.empty(); open.pop_back()) text += ">\r\n";
  return WriteTextFile(path, text);
}

}  // namespace qb::test
