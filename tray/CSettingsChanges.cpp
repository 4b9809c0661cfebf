/*
 * Collects edited settings as a value plus a bit in m_mask, and copies just the marked fields onto
 * a newer record. Note sets the bits, LaidOver and Has read them; a value whose bit is clear is a
 * leftover that is not used.
 */
#include "tray/CSettingsChanges.h"

#include <iterator>

namespace {

constexpr int kIntFieldCount = static_cast<int>(std::size(kUserSettingsIntFields));
// The two fields outside the table take the bits after its last one: a table of 10 fields would
// use bits 0 to 9, ScanEverything 10 and ResumeTime 11. The mask has 32 bits, so the table may
// hold at most 30 fields.
constexpr uint32_t kScanEverythingBit = 1u << kIntFieldCount;
constexpr uint32_t kResumeTimeBit = 1u << (kIntFieldCount + 1);

}  // namespace

void CSettingsChanges::Note(const UserSettings& shown, const UserSettings& edited) {
  for (int i = 0; i < kIntFieldCount; ++i) {
    const auto field = kUserSettingsIntFields[i];
    // An equal field is skipped, not unmarked: going from 5 to 10 and, in a later call, back to 5
    // keeps the field noted, with 5.
    if (edited.*field == shown.*field) continue;
    m_values.*field = edited.*field;
    m_mask |= 1u << i;
  }
  if (edited.ScanEverything != shown.ScanEverything) {
    m_values.ScanEverything = edited.ScanEverything;
    m_mask |= kScanEverythingBit;
  }
  if (edited.ResumeTime != shown.ResumeTime) {
    m_values.ResumeTime = edited.ResumeTime;
    m_mask |= kResumeTimeBit;
  }
}

UserSettings CSettingsChanges::LaidOver(const UserSettings& latest) const {
  UserSettings record = latest;
  for (int i = 0; i < kIntFieldCount; ++i) {
    if (m_mask & (1u << i)) record.*kUserSettingsIntFields[i] = m_values.*kUserSettingsIntFields[i];
  }
  if (m_mask & kScanEverythingBit) record.ScanEverything = m_values.ScanEverything;
  if (m_mask & kResumeTimeBit) record.ResumeTime = m_values.ResumeTime;
  return record;
}

bool CSettingsChanges::Has(int32_t UserSettings::*field) const {
  for (int i = 0; i < kIntFieldCount; ++i) {
    if (kUserSettingsIntFields[i] == field) return (m_mask & (1u << i)) != 0;
  }
  return field == &UserSettings::ScanEverything && (m_mask & kScanEverythingBit) != 0;
}
