// Which folders a local user could list: each folder judged once with the user's own
// identity, as the copies of the listing it is given are, the answers kept for the files that
// follow in it. Not thread-safe: one restore request's marking uses one.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

class CFolderReach {
 public:
  explicit CFolderReach(uint32_t uid) : m_uid(uid) {}
  CFolderReach(const CFolderReach&) = delete;
  CFolderReach& operator=(const CFolderReach&) = delete;

  // Whether the user may search the absolute folder (ending with "/") and every folder above
  // it. False for everything when the user's identity cannot be taken.
  bool MayList(const std::string& folder);
  // The same judgement with the calling thread's file-system identity as it stands: a folder
  // that is no longer there hides nothing (its files can still be restored).
  static bool Searchable(const std::string& folder);

 private:
  const uint32_t m_uid;
  std::unordered_map<std::string, bool> m_known;
};
