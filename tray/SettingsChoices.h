// The fixed choice lists of the settings pages and how a stored value is shown in them: its
// own entry, or, for a value no entry has, an entry added for it in its place (removed again
// when another value is shown), so a setting is never shown as a value it does not have.
// Each entry carries its value as the combo box's item data. GUI thread only.
#pragma once

#include <QComboBox>
#include <QString>
#include <span>

inline constexpr int kDebounceChoices[] = {1, 5, 10, 15, 20, 30};  // minutes
inline constexpr int kAlertDayChoices[] = {1, 2, 3, 4, 5};
inline constexpr int kScheduleTimeCount = 48;                       // every 30 minutes of a day

// "12:00 AM" for 0 minutes after midnight, "1:30 PM" for 810.
QString ScheduleTimeText(int minutes);
// The 48 schedule times, 0 to 1410.
void FillScheduleTimes(QComboBox& combo);
// Entries whose text is their value.
void FillNumberChoices(QComboBox& combo, std::span<const int> values);

// text names a value no entry has (its number when empty).
void SelectChoice(QComboBox& combo, int value, QString (*text)(int) = nullptr);
// The value of the selected entry; 0 when none is selected.
int ChoiceValue(const QComboBox& combo);
// The unit that follows count: one for 1, many for any other count ("1 minute", "5 minutes").
QString CountUnit(int count, const char* one, const char* many);
