// A message with a "Don't show this message again" box, and the show-once convention over
// it: ShowMessageBoxNoShow shows a message only while the user's value of that name in
// "Software\QuilletBackup\Client\NoShow" (the program's base key, user hive) is 0, and stores
// the box's tick there afterwards. GUI thread only.
#pragma once

#include <QCheckBox>
#include <QDialog>

class CMessageBoxNoShow : public QDialog {
 public:
  // Shows string messageId.
  explicit CMessageBoxNoShow(int messageId, QWidget* parent = nullptr);

  // 1 when the box was ticked as OK was pressed, else 0.
  int GetDoNotShow() const { return m_doNotShow; }

  void accept() override;

 private:
  int m_messageId;
  int m_doNotShow = 0;
  QCheckBox* m_check;
};

// The subkey of the show-once values.
inline constexpr char kNoShowSubkey[] = "NoShow";

// Shows string messageId unless valueName says not to, then stores the box's tick (1) or
// 0. A value that cannot be read counts as 0; a missing one is created with 0.
void ShowMessageBoxNoShow(int messageId, const char* valueName, QWidget* parent = nullptr);
