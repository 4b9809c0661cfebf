#include "service/CLinkedNameFinder.h"

#include <algorithm>
#include <iterator>

#include "common/FileHelpers.h"
#include "service/ServiceGlobals.h"
#include "trace/Trace.h"

namespace {
// The most names in the backup folders kept for files with more than one name.
constexpr size_t kMostLinkedNames = 256;
// The most files written under other names that one round remembers as not found, and the
// most changes in the folders noted between two turns (past it, every round is forgotten).
constexpr size_t kMostAbsentPerRound = 4096;
constexpr size_t kMostNotedChanges = 256;
}  // namespace

CLinkedNameFinder::CLinkedNameFinder(Clock clock) : m_clock(std::move(clock)) {}

CLinkedNameFinder::Asked CLinkedNameFinder::Ask(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (std::find(m_asked.begin(), m_asked.end(), path) != m_asked.end()) return Asked::kAlready;
  const bool first = m_asked.empty();
  m_asked.push_back(path);
  return first ? Asked::kFirst : Asked::kQueued;
}

bool CLinkedNameFinder::HasAsked() {
  std::lock_guard<std::mutex> hold(m_lock);
  return !m_asked.empty();
}

void CLinkedNameFinder::NoteChangeInFolders(const std::string& path) {
  if (!m_roundsKept.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_changedInFolders.size() < kMostNotedChanges) {
    m_changedInFolders.push_back(path);
  } else {
    m_forgetAllRounds = true;
  }
}

void CLinkedNameFinder::ForgetWalksOfChanges() {
  std::vector<std::string> changed;
  bool all;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    changed.swap(m_changedInFolders);
    all = std::exchange(m_forgetAllRounds, false);
  }
  for (const std::string& path : changed) {
    // A name gone again leaves its folder, which is on the same file system.
    std::string folder, name;
    SplitPath(path, folder, name);
    qb::platform::FileIdentity changedHere;
    if (!qb::platform::GetFileIdentity(path, changedHere) && !qb::platform::GetFileIdentity(folder, changedHere)) {
      all = true;
      continue;
    }
    if (auto round = m_rounds.find(changedHere.device); round != m_rounds.end()) round->second.absent.clear();
    // A name made here for a file with others: a write under one of those needs no walk.
    if (changedHere.regular && changedHere.links > 1) RememberName(changedHere, path);
  }
  if (all) {
    for (auto& [device, round] : m_rounds) round.absent.clear();
  }
}

bool CLinkedNameFinder::WalkRested(uint64_t device, uint64_t now) const {
  const auto round = m_rounds.find(device);
  if (round == m_rounds.end() || now - round->second.startMs >= kRoundMs) return true;
  return round->second.walkEndMs != 0 && now - round->second.walkEndMs >= kWalkRestMs;
}

bool CLinkedNameFinder::DeferredDue() const {
  const uint64_t now = m_clock();
  return std::any_of(m_deferred.begin(), m_deferred.end(),
                     [&](const auto& deferred) { return WalkRested(deferred.first.device, now); });
}

CLinkedNameFinder::Taken CLinkedNameFinder::TakeRequests(uint64_t walksBegun, bool walkUnderWay) {
  Taken taken;
  std::vector<std::string> asked;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    asked.swap(m_asked);
  }
  ForgetWalksOfChanges();
  const uint64_t now = m_clock();
  // Rounds that are over are forgotten; what waited for them is asked again.
  for (auto round = m_rounds.begin(); round != m_rounds.end();) {
    round = now - round->second.startMs >= kRoundMs ? m_rounds.erase(round) : std::next(round);
  }
  std::erase_if(m_deferred, [&](const auto& deferred) {
    if (!WalkRested(deferred.first.device, now)) return false;
    asked.push_back(deferred.second);
    return true;
  });
  for (const std::string& path : asked) {
    qb::platform::FileIdentity written;
    if (!qb::platform::GetFileIdentity(path, written) || !written.regular || written.links < 2) continue;
    std::vector<std::string> given = KnownNames(written, path);
    taken.known.insert(taken.known.end(), given.begin(), given.end());
    const uint32_t others = static_cast<uint32_t>(written.links - 1);
    if (given.size() >= others) continue;
    auto same = [&](const qb::platform::FileIdentity& id) { return id.SameObject(written); };
    if (std::any_of(m_wanted.begin(), m_wanted.end(), [&](const Wanted& wanted) { return same(wanted.id); })) {
      continue;
    }
    given.push_back(path);
    const uint32_t remaining = others - static_cast<uint32_t>(given.size() - 1);
    auto round = m_rounds.find(written.device);
    if (round != m_rounds.end()) {
      // This round's walk did not find it: it has no name in the folders.
      const std::vector<uint64_t>& absent = round->second.absent;
      if (std::find(absent.begin(), absent.end(), written.inode) != absent.end()) continue;
      if (round->second.walk > walksBegun) {
        // The round's walk has not begun: it looks for this file too.
        m_wanted.push_back({written, path, false, std::move(given), remaining});
      } else if (walkUnderWay) {
        // A walk is under way and may still come to the file's name; it may have passed it too.
        m_wanted.push_back({written, path, true, std::move(given), remaining});
      } else if (WalkRested(written.device, now)) {
        // The round's walk ended a while ago: another one looks for this file.
        round->second.walk = walksBegun + 1;
        round->second.walkEndMs = 0;
        m_wanted.push_back({written, path, false, std::move(given), remaining});
        taken.volumes.push_back(path);
      } else {
        Defer(written, path, round->second.walkEndMs);
      }
      continue;
    }
    Round& started = m_rounds[written.device];
    started.startMs = now;
    // The walk asked for with taken.volumes is the next to begin: its file system is in it.
    started.walk = walksBegun + 1;
    m_roundsKept = true;
    m_wanted.push_back({written, path, false, std::move(given), remaining});
    taken.volumes.push_back(path);
  }
  return taken;
}

void CLinkedNameFinder::Defer(const qb::platform::FileIdentity& written, const std::string& path,
                              uint64_t walkEndMs) {
  if (std::any_of(m_deferred.begin(), m_deferred.end(),
                  [&](const auto& deferred) { return deferred.first.SameObject(written); })) {
    return;
  }
  m_deferred.emplace_back(written, path);
  const uint64_t since = walkEndMs != 0 ? m_clock() - walkEndMs : kWalkRestMs;
  // The trace keeps the scanner's class name, under which it has always been written.
  tbdprintf(TbCode(TB_WARN, g_catScanner.load()),
            "CBkScanThread: %s was written under another name; its file system was walked for such files "
            "%llu s ago, so it is looked for in the next round, in at most %llu s\n",
            path.c_str(), static_cast<unsigned long long>(since / 1000),
            static_cast<unsigned long long>(since < kWalkRestMs ? (kWalkRestMs - since + 999) / 1000 : 0));
}

void CLinkedNameFinder::RememberName(const qb::platform::FileIdentity& id, const std::string& path) {
  auto known = std::find_if(m_names.begin(), m_names.end(), [&](const auto& entry) { return entry.second == path; });
  if (known != m_names.end()) {
    known->first = id;
    return;
  }
  if (m_names.size() >= kMostLinkedNames) m_names.erase(m_names.begin());
  m_names.emplace_back(id, path);
}

std::vector<std::string> CLinkedNameFinder::KnownNames(const qb::platform::FileIdentity& written,
                                                       const std::string& path) {
  std::vector<std::string> names;
  std::erase_if(m_names, [&](const auto& entry) {
    if (!entry.first.SameObject(written)) return false;
    qb::platform::FileIdentity there;
    if (!qb::platform::GetFileIdentity(entry.second, there) || !there.SameObject(written)) return true;
    if (entry.second != path) names.push_back(entry.second);
    return false;
  });
  return names;
}

bool CLinkedNameFinder::TakeFound(const std::string& path) {
  if (m_wanted.empty()) return false;
  qb::platform::FileIdentity found;
  if (!qb::platform::GetFileIdentity(path, found) || !found.regular) return false;
  auto wanted =
      std::find_if(m_wanted.begin(), m_wanted.end(), [&](const Wanted& id) { return id.id.SameObject(found); });
  if (wanted == m_wanted.end()) return false;
  // Every name the walk comes to lies in the folders, the written one too.
  RememberName(found, path);
  if (std::find(wanted->given.begin(), wanted->given.end(), path) != wanted->given.end()) return false;
  if (--wanted->remaining == 0) {
    m_wanted.erase(wanted);
  } else {
    wanted->given.push_back(path);
  }
  return true;
}

void CLinkedNameFinder::WalksEnded(uint64_t walksBegun) {
  const uint64_t now = m_clock();
  for (auto& [device, round] : m_rounds) {
    if (round.walk <= walksBegun && round.walkEndMs == 0) round.walkEndMs = now;
  }
}

void CLinkedNameFinder::NoteMissed() {
  for (const Wanted& missed : m_wanted) {
    Round& round = m_rounds[missed.id.device];
    if (missed.late) {
      Defer(missed.id, missed.path, round.walkEndMs);
    } else if (round.absent.size() < kMostAbsentPerRound) {
      round.absent.push_back(missed.id.inode);
    }
  }
  m_wanted.clear();
}
