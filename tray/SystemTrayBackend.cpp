/*
 * Translates the tray icon record into QSystemTrayIcon calls, with the record's flags deciding
 * which parts are applied. Notify carries requests towards the desktop; activations come back
 * through the handler kept in the base class. A watch on the session bus reports when the panel's
 * service registers again, and the icon itself returns only through a new kAdd.
 */
#include "tray/SystemTrayBackend.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "tray/TrayEvents.h"

namespace {

constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";

QSystemTrayIcon::MessageIcon BalloonIcon(int infoFlags) {
  // The mask drops higher bits such as kNiifNoSound: 0x12 becomes 2, a warning.
  switch (infoFlags & 0x0F) {
    case kNiifInfo: return QSystemTrayIcon::Information;
    case kNiifWarning: return QSystemTrayIcon::Warning;
    case kNiifError: return QSystemTrayIcon::Critical;
    default: return QSystemTrayIcon::NoIcon;
  }
}

}  // namespace

SystemTrayBackend::SystemTrayBackend()
    : m_watcher(QString::fromLatin1(kWatcherService), QDBusConnection::sessionBus(),
                QDBusServiceWatcher::WatchForRegistration) {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  // The interface can be null without a session bus, and then only a double-click counts. The
  // answer is taken once, at construction.
  m_singleActivation = bus && bus->isServiceRegistered(QString::fromLatin1(kWatcherService)).value();
  QObject::connect(&m_watcher, &QDBusServiceWatcher::serviceRegistered, &m_icon, [] { BroadcastTaskbarCreated(); });
  QObject::connect(&m_icon, &QSystemTrayIcon::activated, &m_icon, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick || (reason == QSystemTrayIcon::Trigger && m_singleActivation)) {
      Activated(kWmLButtonDblClk);
    }
  });
}

void SystemTrayBackend::ShowData(const TrayIconData& data) {
  if (data.flags & kNifIcon) m_icon.setIcon(data.icon);
  // Unlike the icon, which stays when its flag is absent, the tip is cleared without kNifTip.
  m_icon.setToolTip((data.flags & kNifTip) ? data.tip : QString());
}

bool SystemTrayBackend::Notify(TrayOperation operation, const TrayIconData& data) {
  switch (operation) {
    case TrayOperation::kAdd:
      // Tested before anything changes, so a refused add leaves the current icon and tip as they
      // were.
      if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
      ShowData(data);
      // Shown again, so a panel that came back registers the icon anew.
      m_icon.hide();
      m_icon.show();
      return true;
    case TrayOperation::kModify:
      if (!m_icon.isVisible()) return false;
      // A balloon call leaves icon and tip alone, even if the record carries them.
      if (data.flags & kNifInfo) {
        m_icon.showMessage(data.infoTitle, data.info, BalloonIcon(data.infoFlags), data.timeoutMs);
      } else {
        ShowData(data);
      }
      return true;
    case TrayOperation::kDelete:
      m_icon.hide();
      return true;
  }
  return false;
}

void SystemTrayBackend::SetMenu(QMenu* menu) { m_icon.setContextMenu(menu); }
