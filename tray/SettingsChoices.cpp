/*
 * Fills combo boxes with numbers as item data and selects by that number, never by the text shown.
 * SelectChoice relies on entries in ascending order.
 */
#include "tray/SettingsChoices.h"

QString ScheduleTimeText(int minutes) {
  // Wraps at a day: 1440 gives 24 % 24 = 0, shown as "12:00 AM", while 750 gives hour 12, shown as
  // "12:30 PM".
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

namespace {

// Marks an entry added for a value the list does not have.
constexpr int kAddedRole = Qt::UserRole + 1;

}  // namespace

void SelectChoice(QComboBox& combo, int value, QString (*text)(int)) {
  // Runs backwards because removing an entry shifts the later ones down.
  for (int i = combo.count() - 1; i >= 0; --i) {
    if (combo.itemData(i, kAddedRole).toBool()) combo.removeItem(i);
  }
  // Starts as the append position. With 1, 5, 10, 15, 20, 30, the value 7 stops at 10 and goes in
  // at index 2; 45 finds nothing larger and goes in at index 6.
  int index = combo.count();
  for (int i = 0; i < combo.count(); ++i) {
    const int entry = combo.itemData(i).toInt();
    if (entry == value) {
      combo.setCurrentIndex(i);
      return;
    }
    if (entry > value) {
      index = i;
      break;
    }
  }
  combo.insertItem(index, text ? text(value) : QString::number(value), value);
  combo.setItemData(index, true, kAddedRole);
  combo.setCurrentIndex(index);
}

int ChoiceValue(const QComboBox& combo) { return combo.currentIndex() < 0 ? 0 : combo.currentData().toInt(); }

QString CountUnit(int count, const char* one, const char* many) {
  return QString::fromUtf8(count == 1 ? one : many);
}
