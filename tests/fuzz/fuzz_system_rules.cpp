// System rules files, as installed or downloaded from the broker.
#include "FuzzSupport.h"
#include "catalog/CRuleMgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CRuleMgr* rules = [] {
    CRuleSettings settings;
    settings.appDataDir = qb::fuzz::Root() + "/";
    return new CRuleMgr(settings);
  }();
  const std::string path = qb::fuzz::WriteInput("SystemRules.dat", qb::fuzz::View(data, size));
  rules->LoadRulesFromFile(path);
  rules->PassesRules("/home/user/Documents/report.doc");
  return 0;
}
