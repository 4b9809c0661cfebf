// A filter system for tests: events are handed over by the test and delivered on the filter
// manager's event thread; folders and objects are what the test says they are. Thread-safe.
#pragma once

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FilterManager.h"
#include "platform/FilterPortEnvelope.h"

namespace qb::test {

// The object with number n on the test's one file system.
inline qb::platform::FilterObjectId Obj(uint64_t n) { return qb::platform::FilterObjectId(7, 1, &n, sizeof n); }

// One mutex guards the event queue and the three tables, while m_ready merely wakes the waiting
// thread. Ids are looked up by their Key().
class FakeFilterSystem : public qb::platform::FilterSystem {
 public:
  int Open() override { return 0; }
  void Close() override {}

  bool WaitEvents(qb::platform::Event& stop, std::vector<qb::platform::FilterEvent>& out) override {
    // The result is ignored: a stop also returns true, with whatever is queued, so the caller has
    // to check stop itself. An empty batch is possible too: if a second Push lands between the
    // wake and the lock, this call takes both batches and m_ready stays set for the next one.
    qb::platform::WaitAny({&stop, &m_ready}, qb::platform::kInfinite);
    std::lock_guard<std::mutex> hold(m_lock);
    // Appends to out and leaves what the caller already had there.
    out.insert(out.end(), m_events.begin(), m_events.end());
    m_events.clear();
    return true;
  }

  int32_t AttachVolume(const std::string& path) override {
    std::lock_guard<std::mutex> hold(m_lock);
    // Paths are compared as exact text, so "/mnt" and "/mnt/" count as two volumes.
    for (const std::string& v : m_volumes) {
      if (v == path) return qb::platform::kStatusAlreadyAttached;
    }
    m_volumes.push_back(path);
    return qb::platform::kStatusSuccess;
  }

  std::vector<std::string> Volumes() override {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_volumes;
  }

  bool FolderPath(const qb::platform::FilterObjectId& folder, std::string& path) override {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_folders.find(folder.Key());
    // An unknown folder leaves path as it was.
    if (it == m_folders.end()) return false;
    path = it->second;
    return true;
  }

  bool QueryObject(const qb::platform::FilterObjectId& object, qb::platform::FilterObjectInfo& info) override {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_objects.find(object.Key());
    if (it == m_objects.end()) return false;
    info = it->second;
    return true;
  }

  void Push(std::vector<qb::platform::FilterEvent> events) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_events.insert(m_events.end(), events.begin(), events.end());
    }
    // Set after the events are in the queue and the lock is free, so the woken thread finds them
    // at once.
    m_ready.Set();
  }
  void SetFolder(const qb::platform::FilterObjectId& folder, const std::string& path) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_folders[folder.Key()] = path;
  }
  void SetObject(const qb::platform::FilterObjectId& object, const qb::platform::FilterObjectInfo& info) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_objects[object.Key()] = info;
  }
  void RemoveObject(const qb::platform::FilterObjectId& object) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_objects.erase(object.Key());
  }

 private:
  std::mutex m_lock;
  // Auto-reset: one wait uses up the signal, so WaitEvents blocks again until the next Push.
  qb::platform::Event m_ready{false};
  std::deque<qb::platform::FilterEvent> m_events;
  std::vector<std::string> m_volumes;
  std::map<std::string, std::string> m_folders;
  std::map<std::string, qb::platform::FilterObjectInfo> m_objects;
};

}  // namespace qb::test
