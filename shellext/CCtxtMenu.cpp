/*
 * Builds the backup submenu for one selected item and carries out the command picked from it. The
 * file manager calls GetFileItems on the provider object; the item's path is turned into a status,
 * ChooseLines turns that status into a text and action codes, and the codes are looked up in
 * kActions. An enabled command carries its own copy of the path and a provider reference, so
 * InvokeCommand works later without the menu. It sends the request, asks for a refusal and then
 * shows the reason or, unless switched off, the confirmation.
 */
#include "shellext/CCtxtMenu.h"

#include <nautilus-extension.h>

#include <cstdio>
#include <memory>

#include "common/CRegIntItem.h"
#include "common/FileHelpers.h"
#include "common/ipc/BusMsgTypes.h"
#include "shellext/CMessageBoxNoShow.h"
#include "shellext/ShellExtStrings.h"
#include "trace/Trace.h"
#include "tray/uiclient/CServiceInterfaceSingleton.h"
#include "tray/uiclient/RefusalText.h"
#include "tray/uiclient/ServiceAccess.h"

namespace {

// Bits of the flags that come with a status, so both may be set at once. At status 0, flags 1
// removes a file's offer to back up its type, and flags 2 removes a folder's offer to be backed
// up.
constexpr int32_t kStatusFlagExcludedType = 1;
constexpr int32_t kStatusFlagExcludedFolder = 2;
constexpr int32_t kStatusUnknown = -1;
constexpr char kNoShowSubkey[] = "NoShow";

// The codes are a contract with ChooseLines: GetFileItems uses the result of FindAction unchecked,
// so a code listed there needs a row here. Rows 1 and 6 send the same request, as do 2 and 7; they
// differ in their texts and in the value that silences the confirmation, so files and folders are
// silenced separately.
constexpr CtxtMenuAction kActions[] = {
    {1, IDS_BACKUP_FILE, IDS_HELP_BACKUP_FILE, IDS_CONFIRM_BACKUP_FILE, "bNoShowBackupFile", MSG_BACK_THIS_UP, false},
    {2, IDS_DONT_BACKUP_FILE, IDS_HELP_DONT_BACKUP_FILE, IDS_CONFIRM_DONT_BACKUP_FILE, "bNoShowNoBackupFile",
     MSG_DONT_BACK_THIS_UP, false},
    {3, IDS_BACKUP_TYPE, IDS_HELP_BACKUP_TYPE, IDS_CONFIRM_BACKUP_TYPE, "bNoShowBackupType", MSG_BACKUP_ALL_OF_TYPE,
     true},
    {4, IDS_DONT_BACKUP_TYPE, IDS_HELP_DONT_BACKUP_TYPE, IDS_CONFIRM_DONT_BACKUP_TYPE, "bNoShowNoBackupType",
     MSG_DONT_BACKUP_ALL_OF_TYPE, true},
    {5, IDS_BACKUP_ASAP, IDS_HELP_BACKUP_ASAP, IDS_CONFIRM_BACKUP_ASAP, "bNoShowBackupAsap", MSG_BACKUP_ASAP, false},
    {6, IDS_BACKUP_FOLDER, IDS_HELP_BACKUP_FOLDER, IDS_CONFIRM_BACKUP_FOLDER, "bNoShowBackupFolder", MSG_BACK_THIS_UP,
     false},
    {7, IDS_DONT_BACKUP_FOLDER, IDS_HELP_DONT_BACKUP_FOLDER, IDS_CONFIRM_DONT_BACKUP_FOLDER, "bNoShowNoBackupFolder",
     MSG_DONT_BACK_THIS_UP, false},
};

struct MenuObject {
  GObject parent;
};

struct MenuClass {
  GObjectClass parent;
};

GType g_menuType = 0;
guint g_messageBoxSignal = 0;

// What an action item needs when it is chosen.
struct ChosenAction {
  // Keeps the provider alive while the item can still be chosen; FreeChosen gives it back.
  GObject* provider;  // one reference
  std::string path;
  bool localPath;
  int code;
};

// InvokeCommand takes 0 as sent. An unlisted request gives -1, which it treats like a failed send.
int SendRequest(CQBServiceInterface& service, int32_t request, const std::string& path) {
  switch (request) {
    case MSG_BACK_THIS_UP:
      return service.BackThisUp(path);
    case MSG_DONT_BACK_THIS_UP:
      return service.DontBackThisUp(path);
    case MSG_BACKUP_ALL_OF_TYPE:
      return service.BackupAllOfType(path);
    case MSG_DONT_BACKUP_ALL_OF_TYPE:
      return service.DontBackupAllOfType(path);
    case MSG_BACKUP_ASAP:
      return service.BackupAsap(path);
    default:
      return -1;
  }
}

// Offers the box to the signal's handlers, else shows it.
void ShowText(GObject* provider, const std::string& text, MessageBoxKind kind, bool offerNoShow,
              std::function<void(bool ticked)> onClosed) {
  gboolean handled = FALSE;
  gboolean ticked = FALSE;
  // Emission is synchronous, so handlers may write the tick through a pointer to this local.
  // Without a handler that returns TRUE, handled stays FALSE and the library's own box is shown.
  g_signal_emit(provider, g_messageBoxSignal, 0, text.c_str(), static_cast<int>(kind), offerNoShow ? TRUE : FALSE,
                &ticked, &handled);
  if (handled) {
    if (onClosed) onClosed(ticked != FALSE);
    return;
  }
  CMessageBoxNoShow::Show(text, kind, offerNoShow, std::move(onClosed));
}

void ShowBox(GObject* provider, int text, MessageBoxKind kind, bool offerNoShow,
             std::function<void(bool ticked)> onClosed) {
  ShowText(provider, LoadShellExtString(text), kind, offerNoShow, std::move(onClosed));
}

void OnActivate(NautilusMenuItem*, gpointer data) {
  auto* chosen = static_cast<ChosenAction*>(data);
  CCtxtMenu::InvokeCommand(chosen->provider, chosen->path, chosen->localPath, chosen->code);
}

void FreeChosen(gpointer data, GClosure*) {
  auto* chosen = static_cast<ChosenAction*>(data);
  g_object_unref(chosen->provider);
  delete chosen;
}

NautilusMenuItem* NewItem(const char* name, int label, const char* tip) {
  return nautilus_menu_item_new(name, LoadShellExtString(label), tip, nullptr);
}

GList* GetFileItems(NautilusMenuProvider* provider, GList* files) {
  tbdprintf(TB_INFO, "CCtxtMenu::Initialize()\n");
  const guint count = g_list_length(files);
  if (count != 1) {
    if (count > 1) tbdprintf(TB_INFO, "CCtxtMenu::Initialize NumFiles > 1 - bailing\n");
    return nullptr;
  }
  auto* file = NAUTILUS_FILE_INFO(files->data);
  tbdprintf(TB_INFO, "CCtxtMenu::QueryContextMenu()\n");
  GFile* location = nautilus_file_info_get_location(file);
  char* local = location ? g_file_get_path(location) : nullptr;
  if (location) g_object_unref(location);
  const bool localPath = local != nullptr;
  std::string path = local ? local : "";
  g_free(local);
  const bool folder = nautilus_file_info_is_directory(file);
  if (folder) AddTrailingBackslash(path);

  // An item without a local path keeps status 0 and flags 0: a file then shows as not selected
  // with actions 1 and 3, and InvokeCommand answers a chosen one with the network box.
  int32_t status = 0;
  int32_t flags = 0;
  if (localPath) {
    // Without an answer nothing is known of the file: no line may claim a status, no command
    // may be offered on one.
    status = kStatusUnknown;
    if (std::shared_ptr<CQBServiceInterface> service = CServiceInterfaceSingleton::Get()) {
      bool answered = false;
      const int32_t answer = service->GetFileStatus(path, &flags, kMenuStatusWaitMs, &answered);
      if (answered) status = answer;
    }
  }
  const CtxtMenuLines lines = CCtxtMenu::ChooseLines(status, flags, folder);

  NautilusMenu* submenu = nautilus_menu_new();
  NautilusMenuItem* statusLine = NewItem("QBShellExt::Status", lines.statusText, nullptr);
  g_object_set(statusLine, "sensitive", FALSE, nullptr);
  nautilus_menu_append_item(submenu, statusLine);
  // The menu holds its own reference to an appended item, so the one from creation is dropped here
  // and in the loop below.
  g_object_unref(statusLine);
  const bool mayChangeTypeRules = CCtxtMenu::MayChangeTypeRules();
  for (int code : lines.actions) {
    const CtxtMenuAction* action = CCtxtMenu::FindAction(code);
    const std::string name = "QBShellExt::Action" + std::to_string(code);
    NautilusMenuItem* item;
    // A user who may not change type rules still sees the command, greyed and with the reason as
    // its tip; no handler is connected to it.
    if (action->typeRule && !mayChangeTypeRules) {
      item = NewItem(name.c_str(), action->menuText, LoadShellExtString(IDS_TYPE_RULES_ADMIN_ONLY));
      g_object_set(item, "sensitive", FALSE, nullptr);
    } else {
      item = NewItem(name.c_str(), action->menuText, LoadShellExtString(action->helpText));
      // The closure owns the new ChosenAction. FreeChosen runs when the closure is destroyed, not
      // when the item is chosen, so the data outlasts repeated activations.
      g_signal_connect_data(item, "activate", G_CALLBACK(&OnActivate),
                            new ChosenAction{G_OBJECT(g_object_ref(provider)), path, localPath, code}, &FreeChosen,
                            GConnectFlags(0));
    }
    nautilus_menu_append_item(submenu, item);
    g_object_unref(item);
  }
  NautilusMenuItem* top = NewItem("QBShellExt::CtxtMenu", IDS_PROJNAME, nullptr);
  nautilus_menu_item_set_submenu(top, submenu);
  g_object_unref(submenu);
  return g_list_append(nullptr, top);
}

void MenuProviderInit(gpointer iface, gpointer) {
  static_cast<NautilusMenuProviderInterface*>(iface)->get_file_items = &GetFileItems;
}

void ClassInit(gpointer klass, gpointer) {
  // A type cannot have two signals of the same name, so a repeated class initialisation keeps the
  // first one.
  if (g_messageBoxSignal != 0) return;
  // The accumulator ends the emission at the first handler returning TRUE, so at most one handler
  // answers a box. The four types must match the arguments ShowText passes, in order, because
  // g_signal_emit reads them as varargs.
  g_messageBoxSignal = g_signal_new("message-box", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                    &g_signal_accumulator_true_handled, nullptr, nullptr, G_TYPE_BOOLEAN, 4,
                                    G_TYPE_STRING, G_TYPE_INT, G_TYPE_BOOLEAN, G_TYPE_POINTER);
}

void InstanceInit(GTypeInstance*, gpointer) { CServiceInterfaceSingleton::AddRef(); }

}  // namespace

GType CCtxtMenu::RegisterType(GTypeModule* module) {
  static const GTypeInfo info = {
      sizeof(MenuClass), nullptr, nullptr, &ClassInit, nullptr, nullptr, sizeof(MenuObject), 0, &InstanceInit, nullptr};
  static const GInterfaceInfo menuProvider = {&MenuProviderInit, nullptr, nullptr};
  g_menuType = g_type_module_register_type(module, G_TYPE_OBJECT, "QBShellExtCtxtMenu", &info, GTypeFlags(0));
  g_type_module_add_interface(module, g_menuType, NAUTILUS_TYPE_MENU_PROVIDER, &menuProvider);
  return g_menuType;
}

GType CCtxtMenu::GetType() { return g_menuType; }

CtxtMenuLines CCtxtMenu::ChooseLines(int32_t status, int32_t flags, bool folder) {
  CtxtMenuLines lines;
  if (!folder) {
    switch (status) {
      case 0:
        lines.statusText = IDS_FILE_NOT_SELECTED;
        lines.actions = {1};
        // The order of the codes is the menu order. Flags 0 gives actions 1 and 3 here, while
        // flags 1 gives action 1 alone.
        if ((flags & kStatusFlagExcludedType) == 0) lines.actions.push_back(3);
        break;
      case 1:
        lines = {IDS_FILE_AWAITING, {5, 2, 4}};
        break;
      case 2:
        lines = {IDS_FILE_BACKED_UP, {2, 4}};
        break;
      case 3:
        lines = {IDS_FILE_FAILED, {2, 5}};
        break;
      default:
        lines.statusText = IDS_STATUS_UNKNOWN;
        break;
    }
    return lines;
  }
  switch (status) {
    case 0:
      if (flags & kStatusFlagExcludedFolder) {
        lines.statusText = IDS_FOLDER_CANNOT_BE_SELECTED;
      } else {
        lines = {IDS_FOLDER_NOT_SELECTED, {6}};
      }
      break;
    case 1:
      lines = {IDS_FOLDER_AWAITING, {7, 6}};
      break;
    case 2:
      lines = {IDS_FOLDER_SELECTED, {7, 6}};
      break;
    case 3:
      break;  // an empty status line and no commands
    default:
      lines.statusText = IDS_STATUS_UNKNOWN;
      break;
  }
  return lines;
}

const CtxtMenuAction* CCtxtMenu::FindAction(int code) {
  for (const CtxtMenuAction& action : kActions) {
    if (action.code == code) return &action;
  }
  return nullptr;
}

bool CCtxtMenu::MayChangeTypeRules() { return IsServiceAdminUser(); }

void CCtxtMenu::InvokeCommand(GObject* provider, const std::string& path, bool localPath, int code) {
  tbdprintf(TB_INFO, "CCtxtMenu::InvokeCommand() %d path=%s\n", code, path.c_str());
  // localPath is tested first, so the empty path of an item without a local one is not passed on.
  if (!localPath || CQBServiceInterface::IsNetworkDrive(path)) {
    ShowBox(provider, IDS_NETWORK_DRIVE, MessageBoxKind::Error, false, nullptr);
    return;
  }
  std::shared_ptr<CQBServiceInterface> service = CServiceInterfaceSingleton::Get();
  const CtxtMenuAction* action = FindAction(code);
  if (!service || !action) return;
  // Done before sending, so that a refusal found below belongs to this request and not to an
  // earlier one for the path.
  service->ForgetRefusals();
  if (SendRequest(*service, action->request, path) != 0) {
    ShowBox(provider, IDS_SERVICE_UNREACHABLE, MessageBoxKind::Warning, false, nullptr);
    return;
  }
  // A request the service refused is answered at once with the reason: shown instead of the
  // confirmation. The user awaits a box now, so a busy service is given the longer wait.
  CRestoreErrorInfo refusal;
  if (service->TakeRefusal(path, refusal, kFileStatusWaitMs)) {
    const char* format = LoadShellExtString(IDS_REQUEST_REFUSED);
    const std::string why = DescribeRefusal(refusal.m_errorCode, refusal.m_errorText, refusal.m_osError,
                                            IsServiceAdminUser());
    // The first call only measures. A result of 42 gives a string of 42 characters, and the second
    // call may write 43 bytes because the string has room for the terminator; a negative result
    // leaves the text empty.
    const int size = std::snprintf(nullptr, 0, format, path.c_str(), why.c_str());
    std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, path.c_str(), why.c_str());
    ShowText(provider, text, MessageBoxKind::Error, false, nullptr);
    return;
  }
  // The request has already gone out; a nonzero value silences only the confirmation, not refusals
  // or errors.
  if (CRegIntItem(kNoShowSubkey, action->noShowValue, 0).GetValue() != 0) return;
  const std::string valueName = action->noShowValue;
  // The callback captures the name by value, so it needs nothing of this call when the box closes.
  // An unticked box stores 0, the same as the default.
  ShowBox(provider, action->confirmText, MessageBoxKind::Info, true, [valueName](bool ticked) {
    CRegIntItem(kNoShowSubkey, valueName, 0).SetValue(ticked ? 1 : 0);
  });
}
