// Small pieces shared by the tray program's dialogs: the bold headline font, the icon
// control, the button row and the layout of a notice. GUI thread only.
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

// A button row of dialog whose accept and reject roles end it (through its own accept and
// reject, which a dialog may override).
QDialogButtonBox* MakeButtonBox(QDialog& dialog, QDialogButtonBox::StandardButtons buttons = {});

// Lays a notice out: icon iconId at the top left, texts beside it, buttons (when given) below;
// at least minimumWidth wide.
void LayOutNotice(QDialog& dialog, int iconId, QLayout* texts, QWidget* buttons, int minimumWidth);
