// System rules files, as installed or downloaded from the broker. The rules engine is made
// once, with the built-in template loaded; each input is then loaded over the rules in force
// and a path is decided.
#include "FuzzSupport.h"
#include "catalog/CRuleMgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CRuleMgr* rules = [] {
    CRuleSettings settings;
    settings.appDataDir = qb::fuzz::Root() + "/";
    auto* made = new CRuleMgr(settings);
    made->Init();
    return made;
  }();
  const std::string path = qb::fuzz::WriteInput("SystemRules.dat", qb::fuzz::View(data, size));
  rules->LoadRulesFromFile(path);
  rules->PassesRules("/home/user/Documents/report.doc");
  return 0;
}
