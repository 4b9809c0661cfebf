// The window messages of the tray icon as Qt events, sent to the windows that take part:
// TrayNotifyEvent, the icon's mouse notice (the callback message) to its notify window;
// TrayMenuEvent, "quilletbackup.WM_PRE_DISPLAY_TRAY_MENU" to the menu window before the menu
// shows; CommandEvent, a chosen menu command to the notify window; and "TaskbarCreated", sent
// to every top-level window when the notification area comes back. Event types are
// registered once per name; events are plain values. GUI thread only.
#pragma once

#include <QEvent>
#include <QMenu>

class CTrayIcon;

inline constexpr const char* WM_PRE_DISPLAY_TRAY_MENU = "quilletbackup.WM_PRE_DISPLAY_TRAY_MENU";
inline constexpr const char* WM_TASKBAR_CREATED = "TaskbarCreated";

// The icon's notice: which icon, and the mouse message (0x203 double-click, 0x205 right
// button up).
class TrayNotifyEvent : public QEvent {
 public:
  TrayNotifyEvent(QEvent::Type callbackMessage, int iconId, int mouseMessage)
      : QEvent(callbackMessage), m_iconId(iconId), m_mouseMessage(mouseMessage) {}
  int GetIconId() const { return m_iconId; }
  int GetMouseMessage() const { return m_mouseMessage; }

 private:
  int m_iconId;
  int m_mouseMessage;
};

// Sent before the tray menu shows; the receiver may grey, remove or rename items of the menu.
class TrayMenuEvent : public QEvent {
 public:
  TrayMenuEvent(CTrayIcon* icon, QMenu* menu) : QEvent(EventType()), m_icon(icon), m_menu(menu) {}
  static QEvent::Type EventType();
  CTrayIcon* GetIcon() const { return m_icon; }
  QMenu* GetMenu() const { return m_menu; }

 private:
  CTrayIcon* m_icon;
  QMenu* m_menu;
};

// A menu command for the window that owns the menu.
class CommandEvent : public QEvent {
 public:
  explicit CommandEvent(int command) : QEvent(EventType()), m_command(command) {}
  static QEvent::Type EventType();
  int GetCommand() const { return m_command; }

 private:
  int m_command;
};

QEvent::Type TaskbarCreatedEventType();
// Sends "TaskbarCreated" to every top-level window of the program.
void BroadcastTaskbarCreated();
