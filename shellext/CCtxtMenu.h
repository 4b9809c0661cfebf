// The file manager's menu provider: for exactly one selected file or folder it adds the
// submenu "Quillet Backup" with the item's backup state (an insensitive line) and the backup
// commands that fit that state. A chosen command goes to the service and is confirmed by a
// show-once box; a file on a remote mount is refused with a box.
//
// Boxes go through the provider's "message-box" signal first (text, kind 0 info, 1 warning,
// 2 error, whether the check box is offered, a gboolean* for the tick); a handler that
// returns TRUE has answered the box itself. Main context only.
#pragma once

#include <glib-object.h>

#include <cstdint>
#include <string>
#include <vector>

// How long the menu waits for the status on the main context.
constexpr uint32_t kMenuStatusWaitMs = 300;

// One command of the submenu: its texts (string numbers), the value under
// "Software\QuilletBackup\ShellExt\NoShow" that switches its confirmation off, the request
// it sends and whether it changes a type rule (which only administrators may).
struct CtxtMenuAction {
  int code;
  int menuText;
  int helpText;
  int confirmText;
  const char* noShowValue;
  int32_t request;
  bool typeRule;
};

// The status line (a string number, 0 for an empty line) and the commands, in menu order.
struct CtxtMenuLines {
  int statusText = 0;
  std::vector<int> actions;
};

class CCtxtMenu {
 public:
  // Registers the dynamic type with the module; once per process.
  static GType RegisterType(GTypeModule* module);
  static GType GetType();

  // What the submenu holds for a status answer.
  static CtxtMenuLines ChooseLines(int32_t status, int32_t flags, bool folder);
  // The action of a code (1 to 7), or nullptr.
  static const CtxtMenuAction* FindAction(int code);
  // Whether this user may change type rules: root or a member of the group "quilletbackup".
  static bool MayChangeTypeRules();

  // Runs the action chosen for path; provider receives the box signal.
  static void InvokeCommand(GObject* provider, const std::string& path, bool localPath, int code);
};
