// The tray program's icons, menus and pictures, found by their resource number.
// Icons come from the icon theme ("quilletbackup" and its "-normal", "-busy" and "-warning"
// variants, installed into hicolor), or from the copies built into the program when the theme
// has none. Menus are built afresh on every load, so what a caller greys, removes or renames
// lasts until the next load. GUI thread only.
#pragma once

#include <QIcon>
#include <QImage>
#include <QMenu>
#include <vector>

// Icons.
inline constexpr int kIconApplication = 128;
inline constexpr int kIconNormal = 134;
inline constexpr int kIconBusy = 158;
inline constexpr int kIconWarning = 133;

// The tray menu and its commands, in menu order.
inline constexpr int kMenuTray = 129;
inline constexpr int kCmdConfigure = 32771;
inline constexpr int kCmdDoneRestoring = 32787;
inline constexpr int kCmdSuspend = 32775;
inline constexpr int kCmdRestoreFiles = 32774;
inline constexpr int kCmdViewBackupNotifications = 32777;
inline constexpr int kCmdUpdateSoftware = 32783;
inline constexpr int kCmdHelp = 32782;
inline constexpr int kCmdSendFeedback = 32781;
inline constexpr int kCmdAbout = 32772;
inline constexpr int kCmdExit = 32773;

// The theme name of icon id, or nullptr for an unknown id.
const char* IconThemeName(int id);
// Icon id; a null icon for an unknown id.
QIcon LoadQbIcon(int id);

// Fills popup with the items of menu id (its first submenu), each action carrying its command
// id; false, and popup left empty, for an unknown id.
bool LoadMenuResource(int id, QMenu& popup);
// The command id of an action of such a menu; 0 for a separator or another action.
int MenuCommandOf(const QAction* action);
// The action of command in menu, or nullptr.
QAction* FindMenuCommand(const QMenu& menu, int command);

// Built-in picture id (a PNG); a null image when there is none.
QImage LoadBitmapResource(int id);
// The pictures of a list view: picture id cut into squares of its height, left to right;
// empty when there is no such picture.
std::vector<QIcon> LoadImageList(int id);
