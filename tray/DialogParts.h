// Small pieces shared by the tray program's dialogs: the bold headline font, the icon
// control, a page's picture, the button row, the layout of a notice and the wait cursor.
// GUI thread only.
#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QWidget>
#include <initializer_list>

// A font made from source's own font with the weight 700, set on every target.
void SetBoldFont(const QWidget& source, std::initializer_list<QWidget*> targets);

// A label showing icon id at 32 by 32, named "Quillet Backup" for screen readers.
QLabel* MakeIconLabel(int iconId, QWidget* parent);

// A place of the picture's size that shows built-in picture id, its top-left pixel's colour
// transparent (CTransBmp); empty when there is no such picture.
QWidget* MakePicture(int bitmapId, QWidget* parent);

// A button row of dialog whose accept and reject roles end it (through its own accept and
// reject, which a dialog may override).
QDialogButtonBox* MakeButtonBox(QDialog& dialog, QDialogButtonBox::StandardButtons buttons = {});

// Lays a notice out: icon iconId at the top left, texts beside it, buttons (when given) below;
// at least minimumWidth wide.
void LayOutNotice(QDialog& dialog, int iconId, QLayout* texts, QWidget* buttons, int minimumWidth);

// The wait cursor over the whole program while it lives.
class WaitCursor {
 public:
  WaitCursor();
  ~WaitCursor();
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};
