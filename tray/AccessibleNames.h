// Finds the controls of a window that a screen reader could not name. A control is a button,
// a check or radio box, an edit, a combo box, a spin box, a slider, a progress bar, a list or
// table, a tab bar, or a label showing only a picture. Buttons are named by their text, edits
// and spin boxes by their label (QLabel::setBuddy) too; the others need setAccessibleName (a
// combo box would otherwise be read as its current entry). Used by the tests of every window.
// GUI thread only.
#pragma once

#include <QStringList>
#include <QWidget>

// One line per control without a name: its class and object name. Empty when all are named.
QStringList FindControlsWithoutAccessibleName(const QWidget& root);
