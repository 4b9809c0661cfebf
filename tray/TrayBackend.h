// The notification area as the tray icon sees it: the icon record (what is shown: icon, tip,
// balloon) and the one call that adds, changes or removes it, with the menu the area shows
// and the user's activations. SystemTrayBackend is the real one; tests record the calls.
// GUI thread only.
#pragma once

#include <QEvent>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QString>
#include <functional>

// The mouse messages of the icon's notice.
inline constexpr int kWmLButtonDblClk = 0x203;
inline constexpr int kWmRButtonUp = 0x205;

// Which parts of the record a call carries.
inline constexpr unsigned kNifMessage = 0x01;
inline constexpr unsigned kNifIcon = 0x02;
inline constexpr unsigned kNifTip = 0x04;
inline constexpr unsigned kNifInfo = 0x10;

// Balloon icons (low four bits of the info flags) and the no-sound flag.
inline constexpr int kNiifNone = 0x00;
inline constexpr int kNiifInfo = 0x01;
inline constexpr int kNiifWarning = 0x02;
inline constexpr int kNiifError = 0x03;
inline constexpr int kNiifNoSound = 0x10;

// The longest texts of the record, in UTF-16 units without the terminator.
inline constexpr int kTrayTipMax = 127;
inline constexpr int kTrayInfoMax = 255;
inline constexpr int kTrayInfoTitleMax = 63;

struct TrayIconData {
  QObject* window = nullptr;                   // the notify window
  int id = 0;
  unsigned flags = 0;
  QEvent::Type callbackMessage = QEvent::None;
  QIcon icon;                                  // null while no icon is shown
  QString tip;
  QString info;                                // the balloon's text
  int timeoutMs = 0;
  QString infoTitle;
  int infoFlags = 0;
};

enum class TrayOperation { kAdd, kModify, kDelete };

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;

  // Adds, changes (icon, tip, or with kNifInfo a balloon) or removes the icon; false when the
  // notification area refused or has no room for it.
  virtual bool Notify(TrayOperation operation, const TrayIconData& data) = 0;
  // The menu the area shows for the icon (not owned); it emits aboutToShow before showing.
  virtual void SetMenu(QMenu* menu) = 0;

  // Called with kWmLButtonDblClk when the user double-clicks the icon, or activates it
  // once where the area knows no double-click.
  void SetActivationHandler(std::function<void(int mouseMessage)> handler) { m_onActivated = std::move(handler); }

 protected:
  void Activated(int mouseMessage) {
    if (m_onActivated) m_onActivated(mouseMessage);
  }

 private:
  std::function<void(int)> m_onActivated;
};
