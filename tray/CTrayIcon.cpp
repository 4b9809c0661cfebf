/*
 * Shows one tray icon through a backend and turns what the user does with it into events for a
 * notify window. Mouse messages and the menu's opening go through Notice to that window, where the
 * hook catches them and calls OnTrayNotification; commands leave through SendCommand. m_data
 * carries the icon's state between calls, and a null icon in it means that none is shown. Until
 * SetNotifyWindow names a window and a message type, notices are dropped.
 */
#include "tray/CTrayIcon.h"

#include <QCoreApplication>
#include <QWidget>

#include "tray/SystemTrayBackend.h"
#include "tray/TrayEvents.h"
#include "tray/TrayResources.h"
#include "tray/TrayStrings.h"

namespace {

// At most max UTF-16 units, never ending in half a surrogate pair.
QString Cut(const QString& text, int max) {
  if (text.size() <= max) return text;
  int end = max;
  // With max 3, a text of two letters and one emoji (4 units) would end in the emoji's first half,
  // so it is cut to 2.
  if (end > 0 && text.at(end - 1).isHighSurrogate()) --end;
  return text.left(end);
}

}  // namespace

CTrayIcon::CTrayIcon(int id, std::unique_ptr<TrayBackend> backend)
    : m_backend(backend ? std::move(backend) : std::make_unique<SystemTrayBackend>()),
      m_menu(std::make_unique<QMenu>()) {
  m_data.id = id;
  m_data.tip = Cut(QbText(id), kTrayTipMax);
  LoadMenuResource(id, *m_menu);
  QObject::connect(m_menu.get(), &QMenu::aboutToShow, m_menu.get(), [this] { Notice(kWmRButtonUp); });
  // A menu choice is posted, so its command runs after the menu's signal has returned.
  QObject::connect(m_menu.get(), &QMenu::triggered, m_menu.get(),
                   [this](QAction* action) { SendCommand(MenuCommandOf(action), true); });
  m_backend->SetActivationHandler([this](int mouseMessage) { Notice(mouseMessage); });
  m_backend->SetMenu(m_menu.get());
}

CTrayIcon::~CTrayIcon() {
  // Takes the icon down while the backend still exists, then takes back the bare menu pointer the
  // backend was given before the menu is destroyed.
  SetIconResource(0);
  m_backend->SetMenu(nullptr);
  m_parentHook.Hook(nullptr);
  m_notifyHook.Hook(nullptr);
}

void CTrayIcon::SetNotifyWindow(QWidget* window, QEvent::Type callbackMessage) {
  m_data.window = window;
  m_data.callbackMessage = callbackMessage;
  m_notifyHook.Hook(window);
  QWidget* topLevel = window ? window->window() : nullptr;
  // The second hook covers a notify window that is a child, so a taskbar event sent to its
  // top-level window is seen too. When both are the same window it stays unhooked, or the icon
  // would be restored twice.
  m_parentHook.Hook(topLevel != window ? topLevel : nullptr);
}

bool CTrayIcon::SetIcon(const QIcon& icon, std::optional<QString> tip) {
  TrayOperation operation;
  if (!icon.isNull()) {
    operation = m_data.icon.isNull() ? TrayOperation::kAdd : TrayOperation::kModify;
    m_data.icon = icon;
    m_data.flags = kNifIcon;
  } else {
    if (m_data.icon.isNull()) return true;
    operation = TrayOperation::kDelete;
    m_data.flags = 0;
  }
  if (tip) m_data.tip = Cut(*tip, kTrayTipMax);
  if (!m_data.tip.isEmpty()) m_data.flags |= kNifTip;
  if (m_data.callbackMessage != QEvent::None && m_data.window) m_data.flags |= kNifMessage;
  const bool ok = m_backend->Notify(operation, m_data);
  // After a failed call the icon counts as not shown, so the next SetIcon adds it instead of
  // modifying it.
  if (operation == TrayOperation::kDelete || !ok) m_data.icon = QIcon();
  return ok;
}

bool CTrayIcon::SetIconResource(int id) {
  if (id == 0) return SetIcon(QIcon());
  m_data.tip = Cut(QbText(id), kTrayTipMax);
  return SetIcon(LoadQbIcon(id));
}

bool CTrayIcon::ShowBalloon(const QString& text, const QString& title, int timeoutMs, int infoFlags) {
  // Replaces the flags of the last SetIcon, so this call marks just the balloon as changed;
  // SetIcon builds its own flags anew.
  m_data.flags = kNifInfo;
  m_data.timeoutMs = timeoutMs;
  m_data.infoFlags = infoFlags;
  m_data.info = Cut(text, kTrayInfoMax);
  m_data.infoTitle = Cut(title, kTrayInfoTitleMax);
  return m_backend->Notify(TrayOperation::kModify, m_data);
}

int CTrayIcon::OnTrayNotification(int id, int mouseMessage) {
  if (id != m_data.id || (mouseMessage != kWmRButtonUp && mouseMessage != kWmLButtonDblClk)) return 0;
  if (!LoadMenuResource(m_data.id, *m_menu) || m_menu->actions().isEmpty()) return 0;
  if (m_menuWindow) {
    // Sent synchronously after the reload, so the window can adjust the fresh menu before its
    // first action is read below.
    TrayMenuEvent prepare(this, m_menu.get());
    QCoreApplication::sendEvent(m_menuWindow, &prepare);
  }
  QAction* first = m_menu->actions().first();
  if (mouseMessage == kWmRButtonUp) {
    // A right click just marks the first action as the default; a double click runs that same
    // action's command at once.
    m_menu->setDefaultAction(first);
  } else {
    SendCommand(MenuCommandOf(first), false);
  }
  return 1;
}

int CTrayIcon::OnTaskBarCreate() {
  const QIcon icon = m_data.icon;
  // Clearing the stored icon makes SetIcon choose kAdd over kModify, as a new taskbar does not
  // know the icon. Without an icon before, SetIcon returns without calling the backend.
  m_data.icon = QIcon();
  SetIcon(icon);
  return 0;
}

void CTrayIcon::Notice(int mouseMessage) {
  if (!m_data.window || m_data.callbackMessage == QEvent::None) return;
  TrayNotifyEvent notice(m_data.callbackMessage, m_data.id, mouseMessage);
  QCoreApplication::sendEvent(m_data.window, &notice);
}

void CTrayIcon::SendCommand(int command, bool post) {
  if (!m_data.window || command == 0) return;
  if (post) {
    // The event queue owns a posted event and deletes it, hence the heap; the sent one below can
    // live on the stack.
    QCoreApplication::postEvent(m_data.window, new CommandEvent(command));
  } else {
    CommandEvent event(command);
    QCoreApplication::sendEvent(m_data.window, &event);
  }
}

bool CTrayIcon::CTrayHook::WindowProc(QEvent* event) {
  const TrayIconData& data = m_icon.m_data;
  auto* notice = dynamic_cast<TrayNotifyEvent*>(event);
  // The window check keeps the hook on the top-level window from answering notices meant for the
  // notify window.
  if (notice && event->type() == data.callbackMessage && GetHookedWindow() == data.window) {
    m_icon.OnTrayNotification(notice->GetIconId(), notice->GetMouseMessage());
  } else if (event->type() == TaskbarCreatedEventType()) {
    m_icon.OnTaskBarCreate();
  }
  // Handled events are passed on as well, so older hooks and the window still see them.
  return CSubclassWnd::WindowProc(event);
}
