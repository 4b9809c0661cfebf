/*
 * Gives each tray message name its Qt event type through UiMessageEvent::TypeOf, so sender and
 * receiver agree by using the same name.
 */
#include "tray/TrayEvents.h"

#include <QApplication>
#include <QWidget>

#include "tray/UiMessageEvent.h"

QEvent::Type TrayMenuEvent::EventType() { return UiMessageEvent::TypeOf(WM_PRE_DISPLAY_TRAY_MENU); }

QEvent::Type CommandEvent::EventType() { return UiMessageEvent::TypeOf("WM_COMMAND"); }

QEvent::Type TaskbarCreatedEventType() { return UiMessageEvent::TypeOf(WM_TASKBAR_CREATED); }

void BroadcastTaskbarCreated() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    // A fresh event per window keeps one receiver's accept or ignore from reaching the next.
    QEvent event(TaskbarCreatedEventType());
    QCoreApplication::sendEvent(window, &event);
  }
}
