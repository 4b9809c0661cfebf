// The settings the user changed in the Control Center and has not applied yet, each field with
// its new value. They are laid over the service's latest record when they are sent, so a field
// the user did not touch keeps the service's value, also when the service changed it meanwhile.
// A plain value.
#pragma once

#include <cstdint>

#include "tray/uiclient/UserSettings.h"

class CSettingsChanges {
 public:
  // Notes every field in which edited differs from shown (the record the controls showed).
  void Note(const UserSettings& shown, const UserSettings& edited);
  // latest with the noted fields laid over it.
  UserSettings LaidOver(const UserSettings& latest) const;
  bool Has(int32_t UserSettings::*field) const;
  bool IsEmpty() const { return m_mask == 0; }
  void Clear() { m_mask = 0; }

 private:
  UserSettings m_values;
  uint32_t m_mask = 0;  // one bit per field, in the record's order
};
