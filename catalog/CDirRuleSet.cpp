/*
 * Decides whether one rule block includes a path, excludes it or does not apply. SetDir fixes the
 * folder pattern and may take over a template's action and lists; Match tests the folder first and
 * then the types, in an order that depends on the default action.
 */
#include "catalog/CDirRuleSet.h"

#include "catalog/CRuleMgr.h"
#include "catalog/RuleText.h"
#include "catalog/WildcardMatch.h"
#include "trace/Trace.h"

using namespace qb::rules;

namespace {
bool AnyTypeMatches(const std::vector<std::string>& list, const std::string& ext,
                    const std::string& name) {
  for (const auto& entry : list) {
    if (TypeEntryMatches(entry, ext, name)) return true;
  }
  return false;
}
}  // namespace

void CDirRuleSet::SetDir(const std::string& pattern, const CDirRuleSet* templateSet) {
  m_bHasWildcard = pattern.find('*') != std::string::npos ? 1 : 0;
  // Match folds the path's folder in the same way, so wildcard patterns ignore ASCII case.
  m_strDir = m_bHasWildcard ? ToUpperAscii(pattern) : pattern;
  tbdprintf(RuleMgrInfo(), "CDirRuleSet::SetDir() Setting path:%s bHasWildcard=%d\n", m_strDir.c_str(),
            m_bHasWildcard);
  if (EqualsNoCase(pattern, "ROOT")) {
    tbdprintf(RuleMgrInfo(), "CDirRuleSet::SetDir() Setting ROOT\n");
    m_bRoot = 1;
  }
  if (templateSet) {
    // With a template even the pattern ROOT gives a set that is not root. The lists are appended
    // to, not replaced.
    m_bRoot = 0;
    m_nDefaultAction = templateSet->m_nDefaultAction;
    tbdprintf(RuleMgrInfo(), "CDirRuleSet::SetDir() Copying from %s to %s\n",
              templateSet->m_strDir.c_str(), m_strDir.c_str());
    m_IncludeTypes.insert(m_IncludeTypes.end(), templateSet->m_IncludeTypes.begin(),
                          templateSet->m_IncludeTypes.end());
    m_ExcludeTypes.insert(m_ExcludeTypes.end(), templateSet->m_ExcludeTypes.begin(),
                          templateSet->m_ExcludeTypes.end());
  }
}

void CDirRuleSet::SetDefaultAction(int32_t action) {
  m_nDefaultAction = action;
  tbdprintf(RuleMgrInfo(), "CDirRuleSet::SetDefaultAction() Setting action=%s dir=%s\n",
            action == kRuleExclude ? "exclude" : "include", m_strDir.c_str());
}

int32_t CDirRuleSet::Match(const std::string& path, size_t& length, CRuleMgr& rules) const {
  // Set before the folder test, so the caller gets a length even with kRuleNotApplicable.
  length = m_bRoot ? 0 : m_strDir.size();
  if (!m_bRoot) {
    if (m_bHasWildcard) {
      if (WildcardMatch(m_strDir.c_str(), ToUpperAscii(FolderOf(path)).c_str()) != 1) {
        return kRuleNotApplicable;
      }
    } else if (!StartsWith(path, m_strDir)) {
      return kRuleNotApplicable;
    }
  }
  const std::string ext = ExtensionOf(path);
  const std::string name = FileNameOf(path);
  // Under an excluding default the exclude list is not consulted.
  if (m_nDefaultAction == kRuleExclude) {
    return AnyTypeMatches(m_IncludeTypes, ext, name) ? kRuleInclude : kRuleExclude;
  }
  // Exclusion wins when both lists match. An include entry spares an executable the test below.
  if (AnyTypeMatches(m_ExcludeTypes, ext, name)) return kRuleExclude;
  if (AnyTypeMatches(m_IncludeTypes, ext, name)) return kRuleInclude;
  return rules.IsExecutableFile(path) ? kRuleExclude : kRuleInclude;
}
