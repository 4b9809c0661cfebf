// Small pieces shared by the tray program's dialogs: the bold headline font and the icon
// control. GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>
#include <initializer_list>

// A font made from source's own font with the weight 700, set on every target.
void SetBoldFont(const QWidget& source, std::initializer_list<QWidget*> targets);

// A label showing icon id at 32 by 32, named "Quillet Backup" for screen readers.
QLabel* MakeIconLabel(int iconId, QWidget* parent);
