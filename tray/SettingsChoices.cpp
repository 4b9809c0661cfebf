#include "tray/SettingsChoices.h"

QString ScheduleTimeText(int minutes) {
  const int hour = minutes / 60 % 24;
  const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
  return QString::asprintf("%d:%02d %s", hour12, minutes % 60, hour < 12 ? "AM" : "PM");
}

void FillScheduleTimes(QComboBox& combo) {
  combo.clear();
  for (int i = 0; i < kScheduleTimeCount; ++i) combo.addItem(ScheduleTimeText(i * 30), i * 30);
}

void FillNumberChoices(QComboBox& combo, std::span<const int> values) {
  combo.clear();
  for (int value : values) combo.addItem(QString::number(value), value);
}

void SelectChoice(QComboBox& combo, int value) {
  int index = combo.count() - 1;
  for (int i = 0; i < combo.count(); ++i) {
    if (combo.itemData(i).toInt() >= value) {
      index = i;
      break;
    }
  }
  combo.setCurrentIndex(index);
}

int ChoiceValue(const QComboBox& combo) { return combo.currentIndex() < 0 ? 0 : combo.currentData().toInt(); }
