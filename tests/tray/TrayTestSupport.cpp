#include "TrayTestSupport.h"

#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFont>
#include <QMessageBox>

#include "common/CRegItemBase.h"
#include "support/WaitUntil.h"
#include "tray/AccessibleNames.h"
#include "tray/TrayService.h"

namespace qb::test {

namespace {

// The one application of the test program.
class TrayAppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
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

bool ClickMessageBoxButton(QDialog& box, int standardButton) {
  auto* messageBox = qobject_cast<QMessageBox*>(&box);
  QAbstractButton* button =
      messageBox ? messageBox->button(static_cast<QMessageBox::StandardButton>(standardButton)) : nullptr;
  if (!button) return false;
  button->click();
  return true;
}

UrlCatcher::UrlCatcher() {
  for (const char* scheme : {"http", "https", "mailto"}) QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "Open");
}

UrlCatcher::~UrlCatcher() {
  for (const char* scheme : {"http", "https", "mailto"}) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

void UrlCatcher::Open(const QUrl& url) { urls.push_back(url); }

bool RecordingTrayBackend::Notify(TrayOperation operation, const TrayIconData& data) {
  m_record->calls.push_back(Call{operation, data});
  return !m_record->refuse;
}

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
  PublishServiceInterface(nullptr);
  service.reset();
}

void ServiceFixture::Disconnect() {
  fake.Stop();
  ASSERT_TRUE(PumpUntil([&] { return service->IsConnected() == 0; }));
}

}  // namespace qb::test
