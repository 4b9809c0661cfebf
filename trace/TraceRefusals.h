// Refusals in the trace: the lines that record a refused request of an owner (a local user,
// see CTbdLineOwner) have a budget of their own, so no other kind of line can use it up. Every
// function may be called from any thread.
#pragma once

// Refusals of one owner a period unless tbdSetOwnerRefusalBudget says otherwise.
constexpr int kTbdDefaultOwnerRefusalsPerMinute = 120;

// The refusals one owner may have traced a period (the period of tbdSetOwnerLineBudget); past
// it they are left out and counted apart from its other lines, and the count line after the
// period names the owner and both counts. refusals 0 or less: no bound.
void tbdSetOwnerRefusalBudget(int refusals);

// The lines traced on a thread while a CTbdRefusalLine lives there record a refused request:
// they are charged to the owner's refusal budget, not to its line budget.
class CTbdRefusalLine {
 public:
  CTbdRefusalLine();
  ~CTbdRefusalLine();
  CTbdRefusalLine(const CTbdRefusalLine&) = delete;
  CTbdRefusalLine& operator=(const CTbdRefusalLine&) = delete;

 private:
  bool m_previous;
};
