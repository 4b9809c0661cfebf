// The program's icon in the notification area: adds, changes and removes the icon and its
// tooltip, shows balloons, turns the user's activations into the tray menu or its first
// command, and puts the icon back when the notification area comes back.
//
// The icon's notices reach it the way window messages would: the backend's activations and
// the menu's aboutToShow are sent to the notify window as TrayNotifyEvents (the callback
// message), where a hook on that window (and on its top-level window, when that is another)
// hands them to OnTrayNotification; "TaskbarCreated" reaches OnTaskBarCreate the same way.
// Before the menu shows, the menu window gets TrayMenuEvent ("WM_PRE_DISPLAY_TRAY_MENU") with
// the menu freshly loaded from the menu resource of the icon's id; a chosen item reaches the
// notify window as a CommandEvent. GUI thread only.
#pragma once

#include <QEvent>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "tray/CSubclassWnd.h"
#include "tray/TrayBackend.h"

// The tray program's callback message.
inline constexpr QEvent::Type kTrayCallbackMessage = static_cast<QEvent::Type>(0x8400);

class CTrayIcon {
 public:
  // Not shown yet. The initial tip is string id; the menu is menu resource id. Without a
  // backend the desktop's notification area is used.
  explicit CTrayIcon(int id, std::unique_ptr<TrayBackend> backend = nullptr);
  // Removes the icon, then unhooks.
  virtual ~CTrayIcon();
  CTrayIcon(const CTrayIcon&) = delete;
  CTrayIcon& operator=(const CTrayIcon&) = delete;

  // Where the icon's notices and the chosen commands go; hooks window (and its top-level
  // window when that is another).
  void SetNotifyWindow(QWidget* window, QEvent::Type callbackMessage);
  // With an icon: adds it (none shown yet) or changes it; with a null icon: removes it (true
  // at once when none is shown). A tip given replaces the stored one, cut to 127 units. False
  // when the notification area refused; the icon then counts as not shown.
  bool SetIcon(const QIcon& icon, std::optional<QString> tip = std::nullopt);
  // String id as the tip and icon id as the icon; 0 removes the icon.
  bool SetIconResource(int id);
  // A balloon over the icon (text cut to 255 units, title to 63); icon and tip stay.
  bool ShowBalloon(const QString& text, const QString& title, int timeoutMs, int infoFlags);
  // Gets TrayMenuEvent before the menu shows; nullptr: nobody.
  void SetMenuWindow(QObject* window) { m_menuWindow = window; }

  // A notice of icon id: kWmRButtonUp prepares the menu (which then shows), kWmLButtonDblClk
  // prepares it and runs its first command, greyed or not. 1 when handled, else 0.
  virtual int OnTrayNotification(int id, int mouseMessage);
  // The notification area came back: adds the icon again with the stored tip. 0.
  virtual int OnTaskBarCreate();

  const TrayIconData& GetIconData() const { return m_data; }
  QMenu* GetMenu() const { return m_menu.get(); }

 private:
  // Sees the notify window's (or its top-level window's) events for the icon.
  class CTrayHook : public CSubclassWnd {
   public:
    explicit CTrayHook(CTrayIcon& icon) : m_icon(icon) {}
    bool WindowProc(QEvent* event) override;

   private:
    CTrayIcon& m_icon;
  };

  // Sends the icon's notice to the notify window.
  void Notice(int mouseMessage);
  void SendCommand(int command, bool post);

  TrayIconData m_data;
  QObject* m_menuWindow = nullptr;
  std::unique_ptr<TrayBackend> m_backend;
  std::unique_ptr<QMenu> m_menu;
  CTrayHook m_notifyHook{*this};
  CTrayHook m_parentHook{*this};
};
