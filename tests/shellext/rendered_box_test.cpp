// The boxes as GTK draws them, on a display (the test runs on a virtual display as its own
// ctest entry): saved as PNG files and answered through the dialog's own widgets, as a user would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "ShellExtHost.h"
#include "common/ipc/BusMsgTypes.h"
#include "platform/File.h"

using namespace qb::test;

namespace {

// Searches depth first, the widget itself before its children, and returns the first match. Null
// means the whole tree holds no check button, which the network refusal test relies on.
GtkWidget* FindCheckButton(GtkWidget* widget) {
  if (GTK_IS_CHECK_BUTTON(widget)) return widget;
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
    if (GtkWidget* found = FindCheckButton(child)) return found;
  }
  return nullptr;
}

// Same search as FindCheckButton, for the first image in the tree.
GtkWidget* FindImage(GtkWidget* widget) {
  if (GTK_IS_IMAGE(widget)) return widget;
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
    if (GtkWidget* found = FindImage(child)) return found;
  }
  return nullptr;
}

// Finds a message dialog that is still visible. The tests poll it both ways: until it returns a
// dialog after a menu click, and until it returns null after a response.
GtkWidget* OpenMessageDialog() {
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    auto* window = static_cast<GtkWidget*>(g_list_model_get_item(windows, i));
    // g_list_model_get_item hands over a reference. It can be dropped at once because GTK keeps
    // its own on a toplevel window until that window is destroyed.
    g_object_unref(window);
    if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(window)) return window;
  }
  return nullptr;
}

// g_object_get returns a newly allocated copy of the string, so it is copied into out and freed
// here. A dialog without text gives an empty string.
std::string DialogText(GtkWidget* dialog) {
  char* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Saves what the dialog shows as test-artifacts/shellext/<name>.png; false when nothing was
// drawn.
bool SavePng(GtkWidget* dialog, const std::string& name) {
  // A dialog that is visible may not be laid out yet. Its size is 0 until then, and the snapshot
  // below takes its width and height from the widget.
  if (!PumpUntil([&] { return gtk_widget_get_mapped(dialog) && gtk_widget_get_width(dialog) > 0; }, 5000)) return false;
  GdkPaintable* paintable = gtk_widget_paintable_new(dialog);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snapshot, gtk_widget_get_width(dialog), gtk_widget_get_height(dialog));
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  // GTK returns no node for an empty snapshot, so this is the case where nothing was drawn.
  if (!node) return false;
  // The dialog's own renderer is used. It exists once the window is realized, which the wait for
  // mapping above ensures.
  GdkTexture* texture = gsk_renderer_render_texture(gtk_native_get_renderer(GTK_NATIVE(dialog)), node, nullptr);
  gsk_render_node_unref(node);
  qb::platform::MakeDirs(QB_TEST_ARTIFACTS_DIR, 0755);
  const bool saved = gdk_texture_save_to_png(texture, (std::string(QB_TEST_ARTIFACTS_DIR) + "/" + name + ".png").c_str());
  g_object_unref(texture);
  return saved;
}

class RenderedBoxTest : public ShellExtTest {
 protected:
  void SetUp() override {
    // gtk_init_check reports a missing display by returning false, where gtk_init would end the
    // program. GTEST_SKIP returns from SetUp, so neither SetUpConnected nor the test body runs.
    if (!gtk_init_check()) {
      GTEST_SKIP() << (ProgramOnPath("Xvfb")
                           ? "no display here; the ctest entries shellext_rendered_boxes.* run this on a virtual one"
                           : "no display and Xvfb is not installed");
    }
    SetUpConnected();
  }
};

TEST_F(RenderedBoxTest, TheConfirmationDoesNotBlockAndItsCheckBoxIsStored) {
  // The fake service looks a status up by the exact path in the query, so the folder is scripted
  // with its trailing slash although File gets the path without one.
  fake.SetStatus("/home/u/Data/", StatusScript{0, 0, 0, true});
  MenuFor menu(ext->menuProvider, {File("/home/u/Data", true)});
  ASSERT_TRUE(menu.Activate("Back up this folder"));  // returns with the box open
  ASSERT_TRUE(fake.WaitFor(MSG_BACK_THIS_UP));
  GtkWidget* dialog = nullptr;
  // The condition also stores the dialog it finds, so the pointer is set as soon as the wait
  // succeeds.
  ASSERT_TRUE(PumpUntil([&] { return (dialog = OpenMessageDialog()) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Quillet Backup");
  EXPECT_EQ(DialogText(dialog), "This folder will be backed up.");
  GtkWidget* check = FindCheckButton(dialog);
  ASSERT_NE(check, nullptr);
  EXPECT_STREQ(gtk_check_button_get_label(GTK_CHECK_BUTTON(check)), "Don't show this message again");
  EXPECT_EQ(NoShowValue("bNoShowBackupFolder"), 0) << "read and created before the box";
  EXPECT_TRUE(SavePng(dialog, "confirmation"));
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
  EXPECT_EQ(focus, gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK))
      << "Enter presses OK, it does not tick the check box";

  // Ticked before the response, since the response closes the dialog and the stored value is
  // checked after that.
  gtk_check_button_set_active(GTK_CHECK_BUTTON(check), TRUE);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(PumpUntil([&] { return OpenMessageDialog() == nullptr; }));
  EXPECT_EQ(NoShowValue("bNoShowBackupFolder"), 1);
}

// Takes the keyboard's way instead of sending a response: if the check box had the focus,
// activating it would tick it and leave the dialog open, and the wait for closing would fail.
TEST_F(RenderedBoxTest, EnterInTheConfirmationPressesOk) {
  fake.SetStatus("/home/u/a.txt", StatusScript{0, 0, 0, true});
  MenuFor menu(ext->menuProvider, {File("/home/u/a.txt")});
  ASSERT_TRUE(menu.Activate("Back up this file"));
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (dialog = OpenMessageDialog()) != nullptr; }));
  // The focus is read only once the dialog is mapped, so that it is the one a user would meet.
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(dialog); }, 5000));
  // Enter activates the widget that has the focus.
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
  ASSERT_NE(focus, nullptr);
  gtk_widget_activate(focus);
  ASSERT_TRUE(PumpUntil([&] { return OpenMessageDialog() == nullptr; })) << "the box closed";
  EXPECT_EQ(NoShowValue("bNoShowBackupFile"), 0) << "and the check box was not ticked";
}

TEST_F(RenderedBoxTest, TheNetworkRefusalShowsTheErrorIcon) {
  // A file info with a non-local URI is made directly instead of through File, so the test adds it
  // to files itself.
  NautilusFileInfo* remote = NewTestFileForUri("sftp://example.invalid/x.txt");
  files.push_back(remote);
  MenuFor menu(ext->menuProvider, {remote});
  ASSERT_TRUE(menu.Activate("Back up this file"));
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (dialog = OpenMessageDialog()) != nullptr; }));
  // Starts as a value other than the expected one, so a property that was not read cannot pass as
  // an error dialog.
  GtkMessageType type = GTK_MESSAGE_OTHER;
  g_object_get(dialog, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_ERROR);
  GtkWidget* icon = FindImage(dialog);
  ASSERT_NE(icon, nullptr);
  EXPECT_STREQ(gtk_image_get_icon_name(GTK_IMAGE(icon)), "dialog-error");
  EXPECT_EQ(FindCheckButton(dialog), nullptr);
  EXPECT_TRUE(SavePng(dialog, "network-drive"));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(PumpUntil([&] { return OpenMessageDialog() == nullptr; }));
  // Checked after the dialog has closed, so it covers the whole course of the click: the refusal
  // sent no backup request to the service.
  EXPECT_EQ(fake.Count(MSG_BACK_THIS_UP), 0u);
}

}  // namespace
