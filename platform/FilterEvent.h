// One file-system event as the filter manager receives it (from fanotify, or from a test),
// and the object identity it carries: the file system id with a file handle. Plain values,
// thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qb::platform {

// A file-system object: the file system's id and the object's handle, as one byte string
// (8 bytes fsid, 4 bytes handle type, then the handle bytes, little-endian) that compares
// and hashes as a whole. Empty when an event reports none.
class FilterObjectId {
 public:
  FilterObjectId() = default;
  FilterObjectId(uint64_t fsid, int32_t handleType, const void* handle, size_t handleBytes);

  bool Empty() const { return m_key.empty(); }
  uint64_t Fsid() const;
  int32_t HandleType() const;
  const uint8_t* Handle() const;
  size_t HandleBytes() const;
  const std::string& Key() const { return m_key; }
  bool operator==(const FilterObjectId& other) const { return m_key == other.m_key; }

 private:
  std::string m_key;
};

struct FilterObjectIdHash {
  size_t operator()(const FilterObjectId& id) const { return std::hash<std::string>()(id.Key()); }
};

// Bits of FilterEvent::mask.
constexpr uint32_t kFilterOpen = 0x0001;
constexpr uint32_t kFilterCreate = 0x0002;
constexpr uint32_t kFilterModify = 0x0004;
constexpr uint32_t kFilterAttrib = 0x0008;
constexpr uint32_t kFilterCloseWrite = 0x0010;
constexpr uint32_t kFilterCloseNoWrite = 0x0020;
constexpr uint32_t kFilterRename = 0x0040;
constexpr uint32_t kFilterDelete = 0x0080;
constexpr uint32_t kFilterDeleteSelf = 0x0100;
constexpr uint32_t kFilterOnDir = 0x0200;
constexpr uint32_t kFilterOverflow = 0x0400;       // events were lost before this one
constexpr uint32_t kFilterMountsChanged = 0x0800;  // the mount table changed
// A new mount shows the folder (object) at name, an absolute path.
constexpr uint32_t kFilterMounted = 0x1000;

struct FilterEvent {
  uint32_t mask = 0;  // possibly several operations the kernel merged into one event
  int32_t pid = 0;
  // The requester's file-system uid, read when the event was taken and confirmed to belong
  // to the same process; none when it could not be.
  std::optional<uint32_t> requesterUid;
  bool requesterGone = false;  // the process had ended before the event was taken
  FilterObjectId object;       // the object the event is about
  FilterObjectId dir;          // its folder, with name (a rename's old entry), when reported
  std::string name;
  FilterObjectId newDir;       // a rename's new folder and name
  std::string newName;
  // The event's place in the system's stream, counted from 1; 0 when the system keeps none.
  uint64_t sequence = 0;
};

}  // namespace qb::platform
