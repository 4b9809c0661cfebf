// Refusals in the trace: the lines that record a refused request of an owner (a local user,
// see CTbdLineOwner) have a budget of their own, so no other kind of line can use it up. Every
// function may be called from any thread.
#pragma once

#include <cstdint>
#include <string_view>

// Refusals of one owner a period unless tbdSetOwnerRefusalBudget says otherwise.
constexpr int kTbdDefaultOwnerRefusalsPerMinute = 120;
// Past its refusal budget, an owner's refusal of a path it was not yet refused in the period is
// still written, for this many paths a period: refusals of one path over and over cannot
// crowd another path's refusal out of the log.
constexpr int kTbdMostRefusedPathsPerPeriod = 1000;

// The refusals one owner may have traced a period (the period of tbdSetOwnerLineBudget); past
// it they are left out and counted apart from its other lines, and the count line after the
// period names the owner, both counts and how many refused paths were left out. refusals 0 or
// less: no bound.
void tbdSetOwnerRefusalBudget(int refusals);

// The lines traced on a thread while a CTbdRefusalLine lives there record a refused request:
// they are charged to the owner's refusal budget, not to its line budget. With a path, the
// first refusal of that path in the owner's period is written past the budget too (within
// kTbdMostRefusedPathsPerPeriod paths).
class CTbdRefusalLine {
 public:
  CTbdRefusalLine();
  explicit CTbdRefusalLine(std::string_view path);
  ~CTbdRefusalLine();
  CTbdRefusalLine(const CTbdRefusalLine&) = delete;
  CTbdRefusalLine& operator=(const CTbdRefusalLine&) = delete;

 private:
  bool m_previous;
  bool m_previousHasPath;
  uint64_t m_previousPath;
};
