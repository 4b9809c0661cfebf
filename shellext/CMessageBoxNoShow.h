// The extension's message boxes: a non-blocking GTK message dialog captioned "Quillet Backup"
// with an OK button and, for a show-once confirmation, the check box "Don't show this message
// again". The file manager goes on while a box is open; what the user chose arrives through
// the callback when the box closes. Main context only.
#pragma once

#include <functional>
#include <string>

enum class MessageBoxKind { Info, Warning, Error };

class CMessageBoxNoShow {
 public:
  // Opens the box over the file manager's active window. onClosed gets whether the check box
  // was ticked; it is not called when no box can be shown (no display).
  static void Show(const std::string& text, MessageBoxKind kind, bool offerNoShow,
                   std::function<void(bool ticked)> onClosed);
};
