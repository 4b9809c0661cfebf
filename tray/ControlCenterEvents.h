// The registered messages of the Control Center's pages as Qt events (UiMessageEvent): the
// settings pages ask the main window to enable its Apply button, and the Restore page posts
// itself the launch of the restore wizard. GUI thread only.
#pragma once

#include <QObject>

inline constexpr const char* WM_ENABLE_APPLY_BTN = "quilletbackup.WM_ENABLE_APPLY_BTN";
inline constexpr const char* WM_QB_RESPROP_LAUNCH_WIZARD = "QuilletBackup.WM_QB_RESPROP_LAUNCH_WIZARD";

// Posts WM_ENABLE_APPLY_BTN with wParam 1 to mainWindow (nothing when it is null).
void PostEnableApply(QObject* mainWindow);
// Posts WM_ENABLE_APPLY_BTN with wParam 0: Apply stays lit only while something is left to
// apply (after a dialog's Cancel).
void PostRecheckApply(QObject* mainWindow);
// Posts the message name with wParam 0 and no payload to target.
void PostUiMessage(QObject* target, const char* name);
