/*
 * Maps resource numbers to icons, menus and pictures through constant tables and the program's
 * embedded bytes. Icons try the desktop theme first and decode the embedded copy only when the
 * theme lacks the name. A loaded menu carries its command ids in the actions' data, which is how
 * MenuCommandOf and FindMenuCommand recognise an item later, whatever its text has become.
 */
#include "tray/TrayResources.h"

#include <QPixmap>
#include <iterator>
#include <string_view>

#include "resources/EmbeddedResource.h"

namespace {

struct IconEntry {
  int id;
  const char* themeName;
};

constexpr IconEntry kIcons[] = {
    {kIconApplication, "quilletbackup"},
    {kIconNormal, "quilletbackup-normal"},
    {kIconBusy, "quilletbackup-busy"},
    {kIconWarning, "quilletbackup-warning"},
};

struct MenuItem {
  int command;  // 0: a separator
  const char* text;
};

constexpr MenuItem kTrayMenu[] = {
    {kCmdConfigure, "Configure Quillet Backup..."},
    {kCmdDoneRestoring, "Done Restoring..."},
    {kCmdSuspend, "Suspend..."},
    {kCmdRestoreFiles, "Restore files..."},
    {kCmdViewBackupNotifications, "View backup notifications"},
    {kCmdUpdateSoftware, "Update software..."},
    {0, nullptr},
    {kCmdHelp, "Help..."},
    {kCmdSendFeedback, "Send feedback..."},
    {kCmdAbout, "About Quillet Backup..."},
    {0, nullptr},
    {kCmdExit, "Exit"},
};

// Missing bytes and bytes that Qt cannot decode both end as a null image.
QImage ImageOf(const char* type, int id) {
  const std::string_view bytes = EmbeddedResourceBytes(type, id);
  QImage image;
  if (!bytes.empty()) image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
  return image;
}

}  // namespace

const char* IconThemeName(int id) {
  for (const IconEntry& entry : kIcons) {
    if (entry.id == id) return entry.themeName;
  }
  return nullptr;
}

QIcon LoadQbIcon(int id) {
  const char* name = IconThemeName(id);
  if (!name) return QIcon();
  const QString themeName = QString::fromUtf8(name);
  if (QIcon::hasThemeIcon(themeName)) return QIcon::fromTheme(themeName);
  return QIcon(QPixmap::fromImage(ImageOf("ICON", id)));
}

bool LoadMenuResource(int id, QMenu& popup) {
  // Cleared before the id is checked, so an unknown id leaves an empty menu. Clearing deletes the
  // actions the menu owns, so pointers from an earlier FindMenuCommand must not be kept across a
  // load.
  popup.clear();
  if (id != kMenuTray) return false;
  for (const MenuItem& item : kTrayMenu) {
    if (item.command == 0) {
      popup.addSeparator();
    } else {
      popup.addAction(QString::fromUtf8(item.text))->setData(item.command);
    }
  }
  return true;
}

// An action without data also gives 0, because an empty QVariant converts to 0.
int MenuCommandOf(const QAction* action) { return action && !action->isSeparator() ? action->data().toInt() : 0; }

QAction* FindMenuCommand(const QMenu& menu, int command) {
  for (QAction* action : menu.actions()) {
    if (MenuCommandOf(action) == command) return action;
  }
  return nullptr;
}

QImage LoadBitmapResource(int id) { return ImageOf("BITMAP", id); }

std::vector<QIcon> LoadImageList(int id) {
  const QImage strip = LoadBitmapResource(id);
  std::vector<QIcon> images;
  const int size = strip.height();
  // A strip 70 wide and 16 high gives squares at 0, 16, 32 and 48; the last 6 columns are dropped.
  // The size test also ends the loop for a null image, where x would never advance.
  for (int x = 0; size > 0 && x + size <= strip.width(); x += size) {
    images.emplace_back(QPixmap::fromImage(strip.copy(x, 0, size, size)));
  }
  return images;
}
