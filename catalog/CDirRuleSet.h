// One DIR block of the system rules: a folder (or wildcard folder pattern, or ROOT for
// every path), its default action and its type lists. A value type; not thread-safe by
// itself (the rules engine holds its lock while sets are read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CRuleMgr;

// Results of a rule: back up, do not, or the rule does not apply.
enum RuleAction : int32_t { kRuleInclude = 0, kRuleExclude = 1, kRuleNotApplicable = 2 };

class CDirRuleSet {
 public:
  // Sets the folder pattern. A pattern holding "*" is kept in upper case and matched as a
  // wildcard; ROOT applies to every path. With a template set, its action and type lists
  // are copied and the root flag is cleared.
  void SetDir(const std::string& pattern, const CDirRuleSet* templateSet);
  void SetDefaultAction(int32_t action);

  // kRuleInclude or kRuleExclude for a path the set applies to, kRuleNotApplicable
  // otherwise; length receives the pattern's length (0 for ROOT). The executable test of
  // rules asks rules.
  int32_t Match(const std::string& path, size_t& length, CRuleMgr& rules) const;

  const std::string& GetDir() const { return m_strDir; }
  bool HasWildcard() const { return m_bHasWildcard != 0; }
  bool IsRoot() const { return m_bRoot != 0; }
  int32_t GetDefaultAction() const { return m_nDefaultAction; }
  std::vector<std::string>& IncludeTypes() { return m_IncludeTypes; }
  std::vector<std::string>& ExcludeTypes() { return m_ExcludeTypes; }
  const std::vector<std::string>& IncludeTypes() const { return m_IncludeTypes; }
  const std::vector<std::string>& ExcludeTypes() const { return m_ExcludeTypes; }

 private:
  std::string m_strDir;
  int32_t m_bHasWildcard = 0;
  int32_t m_bRoot = 0;
  int32_t m_nDefaultAction = kRuleInclude;
  std::vector<std::string> m_IncludeTypes;
  std::vector<std::string> m_ExcludeTypes;
};
