#include "client/jobs/CSigStore.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "platform/ByteOrder.h"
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

uint64_t Pack(uint64_t offset, uint64_t length) { return offset << 24 | length; }
uint64_t OffsetOf(uint64_t packed) { return packed >> 24; }
uint64_t LengthOf(uint64_t packed) { return packed & 0xFFFFFF; }

uint32_t Crc(const char* data, size_t size) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data), size));
}

struct Record {
  uint8_t kind = 0;
  std::string_view path;
  std::string_view data;
};

// The record at the start of bytes (size of them there); its length, or 0 when they hold no
// whole record that checks.
size_t ParseRecord(const char* bytes, size_t size, Record& out) {
  if (size < kRecordHead + kRecordTail) return 0;
  const auto* head = reinterpret_cast<const uint8_t*>(bytes);
  const size_t length = qb::platform::LoadLe32(head);
  const size_t pathLength = qb::platform::LoadLe16(head + 6);
  if (length > size || length > kMaxRecord || pathLength == 0 || pathLength > kMaxPath ||
      kRecordHead + pathLength + kRecordTail > length || head[4] < 1 || head[4] > 4 || head[5] != 0) {
    return 0;
  }
  if (Crc(bytes, length - kRecordTail) != qb::platform::LoadLe32(head + length - kRecordTail)) return 0;
  out.kind = head[4];
  out.path = std::string_view(bytes + kRecordHead, pathLength);
  out.data = std::string_view(bytes + kRecordHead + pathLength, length - kRecordHead - pathLength - kRecordTail);
  return out.path[0] == '/' ? length : 0;
}

}  // namespace

std::shared_ptr<CSigStore> CSigStore::ForFolder(const std::string& folder) {
  static std::mutex lock;
  static std::map<std::string, std::weak_ptr<CSigStore>> stores;
  std::lock_guard<std::mutex> hold(lock);
  for (auto it = stores.begin(); it != stores.end();) it = it->second.expired() ? stores.erase(it) : std::next(it);
  std::weak_ptr<CSigStore>& slot = stores[folder];
  if (std::shared_ptr<CSigStore> store = slot.lock()) return store;
  auto store = std::make_shared<CSigStore>(folder + "/" + kFileName);
  if (!store->Usable()) return nullptr;
  slot = store;
  return store;
}

CSigStore::CSigStore(const std::string& path, uint64_t compactFrom) : m_path(path), m_compactFrom(compactFrom) {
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
      qb::platform::OpenFile(m_path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!file.IsOpen()) return false;
  if (!qb::platform::IsRegularFile(file.Get())) {
    errno = EINVAL;
    return false;
  }
  m_file = std::move(file);
  LoadLocked();
  return m_file.IsOpen();
}

void CSigStore::LoadLocked() {
  m_sigs.Clear();
  m_marks.Clear();
  m_liveBytes = 0;
  const int fd = m_file.Get();
  const int64_t size = qb::platform::FileSizeOf(fd);
  char mark[kFileMarkBytes] = {};
  if (size < static_cast<int64_t>(kFileMarkBytes) ||
      qb::platform::ReadFullAt(fd, mark, sizeof mark, 0) != static_cast<ssize_t>(sizeof mark) ||
      std::memcmp(mark, kFileMark, sizeof mark) != 0) {
    if (size > 0) tbdprintf(TB_WARN, "CSigStore, %s is no store of this version, starting it anew\n", m_path.c_str());
    if (!qb::platform::TruncateFile(fd, 0) || !qb::platform::WriteAll(fd, kFileMark, sizeof kFileMark)) {
      m_file.Close();
      return;
    }
    m_end = kFileMarkBytes;
    return;
  }
  const uint64_t end = static_cast<uint64_t>(size);
  std::string window;
  uint64_t windowStart = kFileMarkBytes;
  uint64_t at = kFileMarkBytes;
  while (at < end) {
    const uint64_t want = std::min<uint64_t>(kMaxRecord, end - at);
    if (at + want > windowStart + window.size()) {
      window.resize(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(kReadWindow, want), end - at)));
      const ssize_t got = qb::platform::ReadFullAt(fd, window.data(), window.size(), at);
      if (got < 0) break;
      window.resize(static_cast<size_t>(got));
      windowStart = at;
    }
    Record record;
    const size_t offsetInWindow = static_cast<size_t>(at - windowStart);
    const size_t length = ParseRecord(window.data() + offsetInWindow, window.size() - offsetInWindow, record);
    if (length == 0) break;
    const uint64_t packed = Pack(at, length);
    Index& index = record.kind == kSig || record.kind == kSigDropped ? m_sigs : m_marks;
    if (record.kind == kSig || record.kind == kMark) {
      if (const uint64_t old = index.Set(KeyOf(record.path), packed); old != 0) m_liveBytes -= LengthOf(old);
      m_liveBytes += length;
    } else {
      const Kind live = record.kind == kSigDropped ? kSig : kMark;
      // Drops the live record only when it is this path's (not another path of the same hash).
      const std::string path(record.path);
      if (uint64_t found = FindLocked(index, live, path); found != 0) {
        index.Erase(KeyOf(path));
        m_liveBytes -= LengthOf(found);
      }
    }
    at += length;
  }
  if (at < end) {
    tbdprintf(TB_WARN, "CSigStore, dropped %llu bytes of a cut or damaged record at %llu in %s\n",
              static_cast<unsigned long long>(end - at), static_cast<unsigned long long>(at), m_path.c_str());
    if (!qb::platform::TruncateFile(fd, at)) {
      m_file.Close();
      return;
    }
  }
  m_end = at;
  CompactIfDeadLocked();
}

CSigStore::Read CSigStore::ReadLocked(uint64_t packed, Kind kind, std::string_view path, std::string* data) {
  if (!m_file.IsOpen()) return Read::kDamaged;
  std::string bytes(static_cast<size_t>(LengthOf(packed)), '\0');
  Record record;
  if (qb::platform::ReadFullAt(m_file.Get(), bytes.data(), bytes.size(), OffsetOf(packed)) !=
          static_cast<ssize_t>(bytes.size()) ||
      ParseRecord(bytes.data(), bytes.size(), record) != bytes.size() || record.kind != kind) {
    tbdprintf(TB_ERROR, "CSigStore, damaged record at %llu in %s\n",
              static_cast<unsigned long long>(OffsetOf(packed)), m_path.c_str());
    return Read::kDamaged;
  }
  if (record.path != path) return Read::kOtherPath;
  if (data) data->assign(record.data);
  return Read::kGood;
}

uint64_t CSigStore::FindLocked(Index& index, Kind kind, std::string_view path, std::string* data) {
  const uint64_t key = KeyOf(path);
  const uint64_t packed = index.Find(key);
  if (packed == 0) return 0;
  switch (ReadLocked(packed, kind, path, data)) {
    case Read::kGood:
      return packed;
    case Read::kDamaged:
      // Never used, and never looked at again.
      m_liveBytes -= LengthOf(packed);
      index.Erase(key);
      return 0;
    case Read::kOtherPath:
      break;
  }
  return 0;
}

bool CSigStore::AppendLocked(const std::string& record, uint64_t& packed) {
  if (m_broken) {
    errno = EBADF;
    return false;
  }
  if (!m_file.IsOpen() && !OpenLocked()) {
    tbdprintf(TB_ERROR, "CSigStore, could not open %s: %s\n", m_path.c_str(), std::strerror(errno));
    return false;
  }
  if (!qb::platform::WriteAll(m_file.Get(), record.data(), record.size())) {
    const int err = errno;
    // What was written of it goes, so the next record follows the last whole one.
    if (!qb::platform::TruncateFile(m_file.Get(), m_end)) m_file.Close();
    errno = err;
    return false;
  }
  packed = Pack(m_end, record.size());
  m_end += record.size();
  return true;
}

bool CSigStore::PutLocked(Index& index, Kind kind, std::string_view path, std::string_view data) {
  if (path.empty() || path.size() > kMaxPath || data.size() > kMaxSigBytes) {
    errno = EINVAL;
    return false;
  }
  uint64_t packed = 0;
  const uint64_t key = KeyOf(path);
  if (!AppendLocked(MakeRecord(kind, path, data), packed)) {
    if (const uint64_t old = index.Erase(key); old != 0) m_liveBytes -= LengthOf(old);
    return false;
  }
  if (const uint64_t old = index.Set(key, packed); old != 0) m_liveBytes -= LengthOf(old);
  m_liveBytes += LengthOf(packed);
  CompactIfDeadLocked();
  return true;
}

bool CSigStore::DropLocked(Index& index, Kind kind, Kind dropped, std::string_view path) {
  const uint64_t found = FindLocked(index, kind, path);
  if (found == 0) return false;
  index.Erase(KeyOf(path));
  m_liveBytes -= LengthOf(found);
  uint64_t packed = 0;
  // Unwritten, the record comes back at the next start, where the server's listing judges it.
  if (!AppendLocked(MakeRecord(dropped, path, {}), packed)) {
    tbdprintf(TB_ERROR, "CSigStore, could not write the drop of %s: %s\n", std::string(path).c_str(),
              std::strerror(errno));
  }
  CompactIfDeadLocked();
  return true;
}

void CSigStore::CompactIfDeadLocked() {
  if (!m_file.IsOpen() || m_end < m_compactFrom || m_liveBytes * 2 > m_end - kFileMarkBytes) return;
  struct Live {
    uint64_t packed;
    bool mark;
  };
  std::vector<Live> live;
  live.reserve(m_sigs.Size() + m_marks.Size());
  m_sigs.ForEachValue([&live](uint64_t packed) { live.push_back({packed, false}); });
  m_marks.ForEachValue([&live](uint64_t packed) { live.push_back({packed, true}); });
  std::sort(live.begin(), live.end(), [](const Live& a, const Live& b) { return a.packed < b.packed; });

  qb::platform::AtomicFileWriter writer;
  if (!writer.Open(m_path, 0600)) {
    tbdprintf(TB_ERROR, "CSigStore, could not rewrite %s: %s\n", m_path.c_str(), std::strerror(errno));
    return;
  }
  std::string out(kFileMark, kFileMarkBytes);
  uint64_t at = kFileMarkBytes;
  // Where each live record went (0 for a damaged one) and its path's key.
  std::vector<std::pair<uint64_t, uint64_t>> moved(live.size(), {0, 0});
  for (size_t i = 0; i < live.size(); ++i) {
    const size_t length = static_cast<size_t>(LengthOf(live[i].packed));
    const size_t start = out.size();
    out.resize(start + length);
    Record record;
    if (qb::platform::ReadFullAt(m_file.Get(), out.data() + start, length, OffsetOf(live[i].packed)) !=
            static_cast<ssize_t>(length) ||
        ParseRecord(out.data() + start, length, record) != length) {
      out.resize(start);  // a damaged record is left behind
      continue;
    }
    moved[i] = {Pack(at, length), KeyOf(record.path)};
    at += length;
    if (out.size() >= kReadWindow) {
      if (!writer.Write(out)) return;
      out.clear();
    }
  }
  if (!writer.Write(out) || !writer.Commit(true, qb::platform::Durability::kSynced)) {
    tbdprintf(TB_ERROR, "CSigStore, could not rewrite %s: %s\n", m_path.c_str(), std::strerror(errno));
    return;
  }
  qb::platform::FileHandle file = qb::platform::OpenFile(m_path, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!file.IsOpen() || !qb::platform::IsRegularFile(file.Get())) {
    // The old file is gone: the index no longer describes anything that can be read.
    m_file.Close();
    m_sigs.Clear();
    m_marks.Clear();
    m_liveBytes = 0;
    tbdprintf(TB_ERROR, "CSigStore, could not reopen %s: %s\n", m_path.c_str(), std::strerror(errno));
    return;
  }
  tbdprintf(TB_INFO, "CSigStore, rewrote %s: %llu of %llu bytes live\n", m_path.c_str(),
            static_cast<unsigned long long>(at), static_cast<unsigned long long>(m_end));
  m_file = std::move(file);
  m_sigs.Clear();
  m_marks.Clear();
  for (size_t i = 0; i < live.size(); ++i) {
    if (moved[i].first != 0) (live[i].mark ? m_marks : m_sigs).Set(moved[i].second, moved[i].first);
  }
  m_end = at;
  m_liveBytes = at - kFileMarkBytes;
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
  return PutLocked(m_marks, kMark, path, {});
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
  qb::platform::RemoveFile(m_path);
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
