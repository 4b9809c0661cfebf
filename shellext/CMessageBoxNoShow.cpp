/*
 * Builds a GTK message dialog, presents it without blocking and reports the outcome through the
 * dialog's response signal. Show hands an OpenBox to the signal connection; OnResponse reads it
 * when the user answers, and FreeBox deletes it when GTK drops the closure, so no other code may
 * free it.
 */
#include "shellext/CMessageBoxNoShow.h"

#include <gtk/gtk.h>

#include <utility>

#include "shellext/ShellExtStrings.h"
#include "trace/Trace.h"

namespace {

struct OpenBox {
  GtkWidget* check;  // nullptr without the check box; owned by the dialog
  std::function<void(bool)> onClosed;
};

// The message type and its icon; GTK 4 draws no icon for the message type itself.
struct BoxLook {
  GtkMessageType type;
  const char* icon;
};

BoxLook LookOf(MessageBoxKind kind) {
  switch (kind) {
    case MessageBoxKind::Warning:
      return {GTK_MESSAGE_WARNING, "dialog-warning"};
    case MessageBoxKind::Error:
      return {GTK_MESSAGE_ERROR, "dialog-error"};
    case MessageBoxKind::Info:
      break;
  }
  return {GTK_MESSAGE_INFO, "dialog-information"};
}

// Without a GtkApplication as the default application this gives nullptr, and the dialog opens
// without a parent.
GtkWindow* ActiveWindow() {
  GApplication* app = g_application_get_default();
  if (!app || !GTK_IS_APPLICATION(app)) return nullptr;
  return gtk_application_get_active_window(GTK_APPLICATION(app));
}

void OnResponse(GtkDialog* dialog, int, gpointer data) {
  auto* box = static_cast<OpenBox*>(data);
  // The tick is read before the dialog is destroyed, since the check box goes with it; without a
  // check box the result is false.
  const bool ticked = box->check && gtk_check_button_get_active(GTK_CHECK_BUTTON(box->check));
  // The exchange empties onClosed before the call, so a second response finds nothing left to run.
  if (box->onClosed) std::exchange(box->onClosed, nullptr)(ticked);
  gtk_window_destroy(GTK_WINDOW(dialog));
}

// Also runs when the dialog is destroyed with its parent before any response; onClosed is then
// dropped uncalled.
void FreeBox(gpointer data, GClosure*) { delete static_cast<OpenBox*>(data); }

}  // namespace

void CMessageBoxNoShow::Show(const std::string& text, MessageBoxKind kind, bool offerNoShow,
                             std::function<void(bool ticked)> onClosed) {
  // Widgets cannot be created before GTK is initialised, so the text goes only to the log.
  if (!gtk_is_initialized()) {
    tbdprintf(TB_WARN, "CMessageBoxNoShow::Show() no display for: %s\n", text.c_str());
    return;
  }
  const BoxLook look = LookOf(kind);
  // The text is passed as an argument to "%s", so a percent sign in a path is shown and not read
  // as a format.
  GtkWidget* dialog = gtk_message_dialog_new(ActiveWindow(), GTK_DIALOG_DESTROY_WITH_PARENT, look.type,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), LoadShellExtString(IDS_PROJNAME));
  GtkBox* area = GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog)));
  GtkWidget* icon = gtk_image_new_from_icon_name(look.icon);
  gtk_image_set_icon_size(GTK_IMAGE(icon), GTK_ICON_SIZE_LARGE);
  gtk_box_prepend(area, icon);
  GtkWidget* check = nullptr;
  if (offerNoShow) {
    check = gtk_check_button_new_with_label(kDontShowAgainText);
    gtk_box_append(area, check);
  }
  g_signal_connect_data(dialog, "response", G_CALLBACK(&OnResponse), new OpenBox{check, std::move(onClosed)},
                        &FreeBox, GConnectFlags(0));
  // Enter presses OK: the focus starts there, not on the check box above it.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_present(GTK_WINDOW(dialog));
  if (ok) gtk_window_set_focus(GTK_WINDOW(dialog), ok);
}
