// The notification area of the desktop through QSystemTrayIcon (a StatusNotifierItem on the
// session bus, or the X11 tray). When the bus's StatusNotifierWatcher comes back (the panel
// restarted) it sends "TaskbarCreated" to the program's windows, so the icon is added again.
// Hosts that speak StatusNotifierItem know no double-click: there a single activation counts
// as one. GUI thread only.
#pragma once

#include <QDBusServiceWatcher>
#include <QSystemTrayIcon>

#include "tray/TrayBackend.h"

class SystemTrayBackend : public TrayBackend {
 public:
  SystemTrayBackend();

  bool Notify(TrayOperation operation, const TrayIconData& data) override;
  void SetMenu(QMenu* menu) override;

 private:
  void ShowData(const TrayIconData& data);

  QSystemTrayIcon m_icon;
  QDBusServiceWatcher m_watcher;
  bool m_singleActivation = false;
};
