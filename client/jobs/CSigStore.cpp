#include "client/jobs/CSigStore.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/ByteOrder.h"
#include "platform/FreeSpace.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {

// The file starts with this mark and version; records follow. A record (little-endian):
// 4 bytes its whole length, 1 byte its kind, 1 byte zero, 2 bytes the path's length, the
// path, the data, and 4 bytes the CRC-32 of everything before them.
constexpr char kFileMark[8] = {'q', 'b', 's', 's', 0x01, 0x00, 0x00, 0x00};
constexpr uint64_t kFileMarkBytes = sizeof kFileMark;
constexpr size_t kRecordHead = 8;
constexpr size_t kRecordTail = 4;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxRecord = kRecordHead + kMaxPath + CSigStore::kMaxSigBytes + kRecordTail;
constexpr size_t kReadWindow = 1 << 20;
// A record is read with one read of this many bytes when it is no longer (most are).
constexpr size_t kFirstRead = 1024;
// A rewrite that failed is tried again after this long, or sooner once there is room for it.
constexpr uint64_t kCompactRetryMs = 10 * 60 * 1000;

uint32_t Crc(const char* data, size_t size) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data), size));
}

}  // namespace

struct CSigStore::Record {
  uint8_t kind = 0;
  std::string_view path;
  std::string_view data;
};

namespace {

// The head of a record and its path.
struct RecordHead {
  size_t length = 0;  // as the head gives it, not checked against anything
  uint8_t kind = 0;
  std::string_view path;
};

// The head of the record at the start of bytes, read by the reader and by the skip over a
// damaged record alike: false when its path does not lie within the first available bytes or
// is no path. Its length and kind are the reader's to check (the skip takes the path of a
// record whose kind is damaged too).
bool ParseHead(const char* bytes, size_t available, RecordHead& out) {
  if (available < kRecordHead) return false;
  const auto* head = reinterpret_cast<const uint8_t*>(bytes);
  const size_t pathLength = qb::platform::LoadLe16(head + 6);
  if (pathLength == 0 || pathLength > kMaxPath || kRecordHead + pathLength + kRecordTail > available) return false;
  out.length = qb::platform::LoadLe32(head);
  out.kind = head[4];
  out.path = std::string_view(bytes + kRecordHead, pathLength);
  return out.path[0] == '/' && out.path.find('\0') == std::string_view::npos;
}

// The record at the start of bytes (size of them there); its length, or 0 when they hold no
// whole record that checks.
size_t ParseRecord(const char* bytes, size_t size, CSigStore::Record& out) {
  RecordHead head;
  if (!ParseHead(bytes, size, head) || head.length > size || head.length > kMaxRecord ||
      kRecordHead + head.path.size() + kRecordTail > head.length || head.kind < 1 || head.kind > 4 ||
      bytes[5] != 0) {
    return 0;
  }
  const auto* tail = reinterpret_cast<const uint8_t*>(bytes + head.length - kRecordTail);
  if (Crc(bytes, head.length - kRecordTail) != qb::platform::LoadLe32(tail)) return 0;
  out.kind = head.kind;
  out.path = head.path;
  out.data = std::string_view(bytes + kRecordHead + head.path.size(), head.length - kRecordHead - head.path.size() -
                                                                          kRecordTail);
  return head.length;
}

}  // namespace

std::shared_ptr<CSigStore> CSigStore::ForFolder(const std::string& folder, qb::platform::Env& env) {
  static std::mutex lock;
  static std::map<std::string, std::weak_ptr<CSigStore>> stores;
  std::lock_guard<std::mutex> hold(lock);
  for (auto it = stores.begin(); it != stores.end();) it = it->second.expired() ? stores.erase(it) : std::next(it);
  std::weak_ptr<CSigStore>& slot = stores[folder];
  if (std::shared_ptr<CSigStore> store = slot.lock()) return store;
  auto store = std::make_shared<CSigStore>(folder + "/" + kFileName, kCompactFrom, env);
  if (!store->Usable()) return nullptr;
  slot = store;
  return store;
}

CSigStore::CSigStore(const std::string& path, uint64_t compactFrom, qb::platform::Env& env)
    : m_path(path), m_compactFrom(compactFrom), m_env(env) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!OpenLocked()) {
    m_broken = true;
    tbdprintf(TB_ERROR, "CSigStore, could not open %s: %s\n", m_path.c_str(), std::strerror(errno));
    return;
  }
  tbdprintf(TB_INFO, "CSigStore, %zu signatures and %zu marks in %s\n", m_sigs.Size(), m_marks.Size(),
            m_path.c_str());
}

CSigStore::~CSigStore() = default;

bool CSigStore::Usable() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return !m_broken;
}

uint64_t CSigStore::KeyOf(std::string_view path) { return std::hash<std::string_view>{}(path); }

std::string CSigStore::MakeRecord(Kind kind, std::string_view path, std::string_view data) {
  const size_t length = kRecordHead + path.size() + data.size() + kRecordTail;
  std::string record(length, '\0');
  auto* head = reinterpret_cast<uint8_t*>(record.data());
  qb::platform::StoreLe32(head, static_cast<uint32_t>(length));
  head[4] = kind;
  qb::platform::StoreLe16(head + 6, static_cast<uint16_t>(path.size()));
  std::memcpy(record.data() + kRecordHead, path.data(), path.size());
  if (!data.empty()) std::memcpy(record.data() + kRecordHead + path.size(), data.data(), data.size());
  qb::platform::StoreLe32(head + length - kRecordTail, Crc(record.data(), length - kRecordTail));
  return record;
}

bool CSigStore::OpenLocked() {
  qb::platform::FileHandle file =
      m_env.OpenFile(m_path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!file.IsOpen()) return false;
  if (!m_env.IsRegularFile(file.Get())) {
    errno = EINVAL;
    return false;
  }
  m_file = std::move(file);
  LoadLocked();
  return m_file.IsOpen();
}

auto CSigStore::JudgeLocked(Kind kind, std::string_view path, std::string* data, uint64_t& length) {
  return [this, kind, path, data, &length](uint64_t offset) {
    switch (ReadLocked(offset, kind, path, data, length)) {
      case Read::kGood:
        return CSigIndex::Verdict::kMatch;
      case Read::kOtherPath:
        return CSigIndex::Verdict::kOther;
      case Read::kDamaged:
        break;
    }
    // Never used, and never looked at again; its bytes leave the live count as far as its
    // head still tells them.
    m_liveBytes -= std::min(length, m_liveBytes);
    return CSigIndex::Verdict::kDamaged;
  };
}

void CSigStore::LoadLocked() {
  m_sigs.Clear();
  m_marks.Clear();
  m_liveBytes = 0;
  const int fd = m_file.Get();
  const int64_t size = m_env.FileSizeOf(fd);
  char mark[kFileMarkBytes] = {};
  if (size < static_cast<int64_t>(kFileMarkBytes) ||
      m_env.ReadFullAt(fd, mark, sizeof mark, 0) != static_cast<ssize_t>(sizeof mark) ||
      std::memcmp(mark, kFileMark, sizeof mark) != 0) {
    if (size > 0) tbdprintf(TB_WARN, "CSigStore, %s is no store of this version, starting it anew\n", m_path.c_str());
    if (!m_env.TruncateFile(fd, 0) || !m_env.WriteAll(fd, kFileMark, sizeof kFileMark)) {
      m_file.Close();
      return;
    }
    m_end = kFileMarkBytes;
    return;
  }
  const uint64_t end = static_cast<uint64_t>(size);
  // Records already read are judged against while the rest is read.
  m_end = end;
  // Paths whose mark records are damaged and that no later mark record decides: marked again
  // once the file is read.
  std::set<std::string> remark;
  std::string window;
  uint64_t windowStart = kFileMarkBytes;
  uint64_t at = kFileMarkBytes;
  while (at < end) {
    const uint64_t want = std::min<uint64_t>(kMaxRecord, end - at);
    if (at + want > windowStart + window.size()) {
      window.resize(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(kReadWindow, want), end - at)));
      const ssize_t got = m_env.ReadFullAt(fd, window.data(), window.size(), at);
      if (got < 0) break;
      window.resize(static_cast<size_t>(got));
      windowStart = at;
    }
    Record record;
    const size_t offsetInWindow = static_cast<size_t>(at - windowStart);
    const size_t length = ParseRecord(window.data() + offsetInWindow, window.size() - offsetInWindow, record);
    if (length == 0) {
      // A damaged record is skipped: reading goes on at the next record that checks. None
      // after it: the end of the file was cut short (a kill), and goes.
      const uint64_t next = NextRecordLocked(at + 1, end);
      if (next >= end) break;
      SkipDamagedLocked(at, next, remark);
      at = next;
      continue;
    }
    Index& index = record.kind == kSig || record.kind == kSigDropped ? m_sigs : m_marks;
    // The record's path outlives window's next read.
    const std::string path(record.path);
    uint64_t oldLength = 0;
    if (record.kind == kMark || record.kind == kMarkDropped) remark.erase(path);
    if (record.kind == kSig || record.kind == kMark) {
      const auto judge = JudgeLocked(static_cast<Kind>(record.kind), path, nullptr, oldLength);
      if (index.Set(KeyOf(path), at, judge) != 0) m_liveBytes -= oldLength;
      m_liveBytes += length;
    } else {
      // Drops the live record only when it is this path's (not another path of the same hash).
      const Kind live = record.kind == kSigDropped ? kSig : kMark;
      if (index.Erase(KeyOf(path), JudgeLocked(live, path, nullptr, oldLength)) != 0) m_liveBytes -= oldLength;
    }
    at += length;
  }
  if (at < end) {
    tbdprintf(TB_WARN, "CSigStore, dropped %llu bytes of a cut or damaged record at %llu in %s\n",
              static_cast<unsigned long long>(end - at), static_cast<unsigned long long>(at), m_path.c_str());
    if (!m_env.TruncateFile(fd, at)) {
      m_file.Close();
      return;
    }
  }
  m_end = at;
  for (const std::string& path : remark) {
    if (!PutLocked(m_marks, kMark, path, {})) {
      tbdprintf(TB_ERROR, "CSigStore, could not write again the mark of %s: %s\n", path.c_str(), std::strerror(errno));
    }
  }
  if (!remark.empty() && m_file.IsOpen()) m_env.SyncFile(m_file.Get());
  CompactIfDeadLocked();
}

uint64_t CSigStore::NextRecordLocked(uint64_t from, uint64_t end) {
  const int fd = m_file.Get();
  std::string window;
  // Each piece overlaps the next by the longest record, so a record across two is seen whole.
  for (uint64_t start = from; start < end; start += kReadWindow) {
    window.resize(static_cast<size_t>(std::min<uint64_t>(kReadWindow + kMaxRecord, end - start)));
    const ssize_t got = m_env.ReadFullAt(fd, window.data(), window.size(), start);
    if (got <= 0) return end;
    window.resize(static_cast<size_t>(got));
    const size_t last = std::min(window.size(), kReadWindow);
    for (size_t i = 0; i < last; ++i) {
      Record record;
      if (ParseRecord(window.data() + i, window.size() - i, record) != 0) return start + i;
    }
  }
  return end;
}

void CSigStore::SkipDamagedLocked(uint64_t at, uint64_t next, std::set<std::string>& remark) {
  const uint64_t span = next - at;
  tbdprintf(TB_WARN, "CSigStore, skipped %llu bytes of a damaged record at %llu in %s\n",
            static_cast<unsigned long long>(span), static_cast<unsigned long long>(at), m_path.c_str());
  if (span > kMaxRecord) return;
  // Its path, when its head still tells where the path lies: what the record said of that
  // path is not known, so its signature is not trusted, and a mark it may have set is set
  // unless a later record decides it.
  std::string bytes(static_cast<size_t>(span), '\0');
  if (m_env.ReadFullAt(m_file.Get(), bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size())) {
    return;
  }
  RecordHead head;
  if (!ParseHead(bytes.data(), bytes.size(), head)) return;
  const std::string path(head.path);
  uint64_t oldLength = 0;
  if (m_sigs.Erase(KeyOf(path), JudgeLocked(kSig, path, nullptr, oldLength)) != 0) m_liveBytes -= oldLength;
  if (head.kind == kMark) remark.insert(path);
  tbdprintf(TB_WARN, "CSigStore, the damaged record was of %s; its signature is not used\n", path.c_str());
}

size_t CSigStore::ReadRecordLocked(uint64_t offset, std::string& bytes, Record& record, uint64_t& headLength) {
  headLength = 0;
  if (!m_file.IsOpen() || offset >= m_end) return 0;
  const int fd = m_file.Get();
  const uint64_t left = m_end - offset;
  bytes.resize(static_cast<size_t>(std::min<uint64_t>(kFirstRead, left)));
  if (bytes.size() < kRecordHead ||
      m_env.ReadFullAt(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) {
    return 0;
  }
  const size_t length = qb::platform::LoadLe32(reinterpret_cast<const uint8_t*>(bytes.data()));
  if (length > kMaxRecord || length > left) return 0;
  headLength = length;
  if (length > bytes.size()) {
    const size_t had = bytes.size();
    bytes.resize(length);
    if (m_env.ReadFullAt(fd, bytes.data() + had, length - had, offset + had) !=
        static_cast<ssize_t>(length - had)) {
      return 0;
    }
  }
  bytes.resize(length);
  return ParseRecord(bytes.data(), bytes.size(), record) == length ? length : 0;
}

CSigStore::Read CSigStore::ReadLocked(uint64_t offset, Kind kind, std::string_view path, std::string* data,
                                      uint64_t& length) {
  Record record;
  if (ReadRecordLocked(offset, m_readBuffer, record, length) == 0 || record.kind != kind) {
    tbdprintf(TB_ERROR, "CSigStore, damaged record at %llu in %s\n", static_cast<unsigned long long>(offset),
              m_path.c_str());
    return Read::kDamaged;
  }
  if (record.path != path) return Read::kOtherPath;
  if (data) data->assign(record.data);
  return Read::kGood;
}

uint64_t CSigStore::FindLocked(Index& index, Kind kind, std::string_view path, std::string* data) {
  uint64_t length = 0;
  return index.Find(KeyOf(path), JudgeLocked(kind, path, data, length));
}

bool CSigStore::AppendLocked(const std::string& record, uint64_t& offset) {
  if (m_broken) {
    errno = EBADF;
    return false;
  }
  if (!m_file.IsOpen() && !OpenLocked()) {
    tbdprintf(TB_ERROR, "CSigStore, could not open %s: %s\n", m_path.c_str(), std::strerror(errno));
    return false;
  }
  if (m_end + record.size() >= Index::kValueLimit) {
    errno = EFBIG;
    return false;
  }
  if (!m_env.WriteAll(m_file.Get(), record.data(), record.size())) {
    const int err = errno;
    // What was written of it goes, so the next record follows the last whole one.
    if (!m_env.TruncateFile(m_file.Get(), m_end)) m_file.Close();
    errno = err;
    return false;
  }
  offset = m_end;
  m_end += record.size();
  return true;
}

bool CSigStore::PutLocked(Index& index, Kind kind, std::string_view path, std::string_view data) {
  if (path.empty() || path.size() > kMaxPath || data.size() > kMaxSigBytes) {
    errno = EINVAL;
    return false;
  }
  uint64_t offset = 0;
  const uint64_t key = KeyOf(path);
  uint64_t oldLength = 0;
  const auto judge = JudgeLocked(kind, path, nullptr, oldLength);
  const std::string record = MakeRecord(kind, path, data);
  if (!AppendLocked(record, offset)) {
    if (index.Erase(key, judge) != 0) m_liveBytes -= oldLength;
    return false;
  }
  if (index.Set(key, offset, judge) != 0) m_liveBytes -= oldLength;
  m_liveBytes += record.size();
  CompactIfDeadLocked();
  return true;
}

bool CSigStore::DropLocked(Index& index, Kind kind, Kind dropped, std::string_view path) {
  uint64_t length = 0;
  if (index.Erase(KeyOf(path), JudgeLocked(kind, path, nullptr, length)) == 0) return false;
  m_liveBytes -= length;
  uint64_t offset = 0;
  // Unwritten, the record comes back at the next start, where the server's listing judges it.
  if (!AppendLocked(MakeRecord(dropped, path, {}), offset)) {
    tbdprintf(TB_ERROR, "CSigStore, could not write the drop of %s: %s\n", std::string(path).c_str(),
              std::strerror(errno));
  }
  CompactIfDeadLocked();
  return true;
}

bool CSigStore::CompactWaitsLocked() {
  if (m_compactFailedAt == 0) return false;
  if (m_env.MonotonicMs() - m_compactFailedAt >= kCompactRetryMs) return false;
  // Room freed: the rewrite, twice over, fits where it did not.
  qb::platform::FreeSpace room;
  return m_env.GetFreeSpace(m_file.Get(), room) != 0 || room.available <= m_compactFailedRoom ||
         room.available < 2 * (m_liveBytes + kFileMarkBytes);
}

void CSigStore::CompactIfDeadLocked() {
  if (!m_file.IsOpen() || m_end < m_compactFrom || m_liveBytes * 2 > m_end - kFileMarkBytes) return;
  if (CompactWaitsLocked()) return;
  if (!CompactLocked()) {
    // Not tried again at every write (a full disk fails each time, under the store's lock).
    qb::platform::FreeSpace room;
    m_compactFailedRoom = m_env.GetFreeSpace(m_file.Get(), room) == 0 ? room.available : 0;
    m_compactFailedAt = std::max<uint64_t>(m_env.MonotonicMs(), 1);
    return;
  }
  m_compactFailedAt = 0;
}

bool CSigStore::CompactLocked() {
  struct Live {
    uint64_t offset;
    bool mark;
  };
  std::vector<Live> live;
  live.reserve(m_sigs.Size() + m_marks.Size());
  m_sigs.ForEachValue([&live](uint64_t offset) { live.push_back({offset, false}); });
  m_marks.ForEachValue([&live](uint64_t offset) { live.push_back({offset, true}); });
  std::sort(live.begin(), live.end(), [](const Live& a, const Live& b) { return a.offset < b.offset; });

  qb::platform::AtomicFileWriter writer(m_env);
  if (!writer.Open(m_path, 0600)) {
    tbdprintf(TB_ERROR, "CSigStore, could not rewrite %s: %s\n", m_path.c_str(), std::strerror(errno));
    return false;
  }
  std::string out(kFileMark, kFileMarkBytes);
  uint64_t at = kFileMarkBytes;
  // Where each live record went (0 for a damaged one) and its path's key.
  std::vector<std::pair<uint64_t, uint64_t>> moved(live.size(), {0, 0});
  for (size_t i = 0; i < live.size(); ++i) {
    uint64_t headLength = 0;
    Record record;
    const size_t length = ReadRecordLocked(live[i].offset, m_readBuffer, record, headLength);
    if (length == 0) continue;  // a damaged record is left behind
    out.append(m_readBuffer);
    moved[i] = {at, KeyOf(record.path)};
    at += length;
    if (out.size() >= kReadWindow) {
      if (!writer.Write(out)) {
        tbdprintf(TB_ERROR, "CSigStore, could not rewrite %s: %s\n", m_path.c_str(), std::strerror(errno));
        return false;
      }
      out.clear();
    }
  }
  if (!writer.Write(out) || !writer.Commit(true, qb::platform::Durability::kSynced)) {
    tbdprintf(TB_ERROR, "CSigStore, could not rewrite %s: %s\n", m_path.c_str(), std::strerror(errno));
    return false;
  }
  qb::platform::FileHandle file = m_env.OpenFile(m_path, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!file.IsOpen() || !m_env.IsRegularFile(file.Get())) {
    // The old file is gone: the index no longer describes anything that can be read.
    m_file.Close();
    m_sigs.Clear();
    m_marks.Clear();
    m_liveBytes = 0;
    tbdprintf(TB_ERROR, "CSigStore, could not reopen %s: %s\n", m_path.c_str(), std::strerror(errno));
    return true;
  }
  tbdprintf(TB_INFO, "CSigStore, rewrote %s: %llu of %llu bytes live\n", m_path.c_str(),
            static_cast<unsigned long long>(at), static_cast<unsigned long long>(m_end));
  m_file = std::move(file);
  m_sigs.Clear();
  m_marks.Clear();
  m_end = at;
  // Each path has one live record, so no entry of the new index is another's.
  const auto fresh = [](uint64_t) { return CSigIndex::Verdict::kOther; };
  for (size_t i = 0; i < live.size(); ++i) {
    if (moved[i].first != 0) (live[i].mark ? m_marks : m_sigs).Set(moved[i].second, moved[i].first, fresh);
  }
  m_liveBytes = at - kFileMarkBytes;
  return true;
}

bool CSigStore::PutSig(const std::string& path, std::string_view bytes) {
  std::lock_guard<std::mutex> hold(m_lock);
  return PutLocked(m_sigs, kSig, path, bytes);
}

bool CSigStore::GetSig(const std::string& path, std::string& bytes) {
  std::lock_guard<std::mutex> hold(m_lock);
  return FindLocked(m_sigs, kSig, path, &bytes) != 0;
}

bool CSigStore::HasSig(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  return FindLocked(m_sigs, kSig, path) != 0;
}

bool CSigStore::DropSig(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  return DropLocked(m_sigs, kSig, kSigDropped, path);
}

bool CSigStore::PutMark(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!PutLocked(m_marks, kMark, path, {})) return false;
  // The catalogue's synced save relies on the mark: it is on the disk before the caller goes on.
  if (!SyncLocked()) {
    tbdprintf(TB_ERROR, "CSigStore, could not sync the mark of %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

bool CSigStore::Sync() {
  std::lock_guard<std::mutex> hold(m_lock);
  return SyncLocked();
}

bool CSigStore::SyncLocked() {
  if (!m_file.IsOpen()) {
    errno = EBADF;
    return false;
  }
  if (!m_env.SyncFile(m_file.Get()) || (!m_folderSynced && !m_env.SyncParentDir(m_path))) return false;
  m_folderSynced = true;
  return true;
}

bool CSigStore::HasMark(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  return FindLocked(m_marks, kMark, path) != 0;
}

bool CSigStore::DropMark(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  return DropLocked(m_marks, kMark, kMarkDropped, path);
}

void CSigStore::Clear(const std::function<void()>& alsoLocked) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_file.Close();
  m_env.RemoveFile(m_path);
  m_sigs.Clear();
  m_marks.Clear();
  m_liveBytes = 0;
  m_end = 0;
  if (alsoLocked) alsoLocked();
}

size_t CSigStore::SigCount() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_sigs.Size();
}

size_t CSigStore::MarkCount() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_marks.Size();
}

uint64_t CSigStore::FileBytes() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_end;
}

}  // namespace QuilletBackup_Client
