/*
 * Each function wraps a message name and a number in a new UiMessageEvent and queues it; Qt owns
 * and deletes the event, and the target handles it later from the event loop.
 */
#include "tray/ControlCenterEvents.h"

#include <QCoreApplication>

#include "tray/UiMessageEvent.h"

void PostEnableApply(QObject* mainWindow) {
  if (mainWindow) QCoreApplication::postEvent(mainWindow, new UiMessageEvent(WM_ENABLE_APPLY_BTN, 1, nullptr));
}

void PostRecheckApply(QObject* mainWindow) { PostUiMessage(mainWindow, WM_ENABLE_APPLY_BTN); }

void PostUiMessage(QObject* target, const char* name) {
  if (target) QCoreApplication::postEvent(target, new UiMessageEvent(name, 0, nullptr));
}
