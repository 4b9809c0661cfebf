/*
 * Judges a folder by searching it under the user's identity and keeps the answer in m_known, so a
 * refusal caused by a failed identity change is remembered too.
 */
#include "service/CFolderReach.h"

#include <cerrno>

#include "platform/UserAccess.h"

bool CFolderReach::MayList(const std::string& folder) {
  if (const auto known = m_known.find(folder); known != m_known.end()) return known->second;
  bool may = false;
  if (!qb::platform::RunAsUser(m_uid, [&] { may = Searchable(folder); })) may = false;
  m_known.emplace(folder, may);
  return may;
}

bool CFolderReach::Searchable(const std::string& folder) {
  const int error = qb::platform::FolderSearchError(folder);
  return error == 0 || error == ENOENT || error == ENOTDIR;
}
