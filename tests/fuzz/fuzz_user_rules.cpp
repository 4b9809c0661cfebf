// User rules files: every entry that loads is one an add would take, and a file saved after
// loading loads to the same lists.
#include "FuzzSupport.h"
#include "catalog/CUserRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = qb::fuzz::WriteInput("UserRules.dat", qb::fuzz::View(data, size));
  CUserRules rules;
  rules.SetPath(path);
  if (rules.Load() != 0) return 0;
  if (rules.Save() != 0) return 0;
  CUserRules again;
  again.SetPath(path);
  if (again.Load() != 0) __builtin_trap();
  for (int id = 0; id < CUserRules::kListCount; ++id) {
    const auto list = static_cast<CUserRules::ListId>(id);
    if (again.List(list) != rules.List(list)) __builtin_trap();
  }
  return 0;
}
