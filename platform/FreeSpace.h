// Room left on a file system, and the reserve the service keeps free on every file system it
// writes copies of users' files to, so that root, whom the file system's own reserve does not
// stop, never fills a disk on a user's behalf. Room is what an ordinary user may still take
// (statvfs f_bavail), so the reserve lies above the file system's own. Functions are
// thread-safe; a FreeSpaceGuard belongs to one writer.
#pragma once

#include <cstdint>
#include <string>

namespace qb::platform {

struct FreeSpaceReserve {
  int32_t percent = 5;     // of the file system's size
  int32_t megabytes = 2048;
  // The bytes to keep free on a file system of totalBytes: the smaller of the two parts, a
  // part of 0 or less counting as 0 (no reserve).
  uint64_t BytesOn(uint64_t totalBytes) const;
};

struct FreeSpace {
  uint64_t available = 0;  // bytes an ordinary user may still write
  uint64_t total = 0;      // the file system's size
};

// The room on the file system of the open descriptor, or of the path. 0, or an errno value.
int GetFreeSpace(int fd, FreeSpace& out);
int GetFreeSpace(const std::string& path, FreeSpace& out);

// Whether bytes more can go onto a file system with the room found and leave at least the
// reserve available: 0, or ENOSPC when they would not.
int CheckRoom(const FreeSpace& found, uint64_t bytes, const FreeSpaceReserve& reserve);
// The same for the file system of fd or path: 0, ENOSPC, or the errno of a failed look;
// found receives the room found.
int CheckRoomFor(int fd, uint64_t bytes, const FreeSpaceReserve& reserve, FreeSpace* found = nullptr);
int CheckRoomFor(const std::string& path, uint64_t bytes, const FreeSpaceReserve& reserve,
                 FreeSpace* found = nullptr);

// The trace text of a refusal: "<need> MiB would leave less than the reserve of <n> MiB
// (<avail> MiB free of <total> MiB)".
std::string DescribeRefusal(uint64_t bytes, const FreeSpace& found, const FreeSpaceReserve& reserve);
// What a user is told of a refusal to write to the file system that holds path: "would leave
// less than the reserve of <n> MiB free on <mount point>".
std::string DescribeRefusalForUser(const std::string& path, const FreeSpace& found, const FreeSpaceReserve& reserve);

// Claims room for the writes of one file as they come. The file system is looked at again
// once the room last found is used up, and at least every kRecheckBytes, so other writers
// are seen while many small writes cost few looks.
class FreeSpaceGuard {
 public:
  static constexpr uint64_t kRecheckBytes = uint64_t{64} << 20;

  explicit FreeSpaceGuard(const FreeSpaceReserve& reserve) : m_reserve(reserve) {}

  // 0 when bytes more may be written to the file system of fd, ENOSPC when they would leave
  // less than the reserve (nothing is claimed then), or the errno of a failed look.
  int Claim(int fd, uint64_t bytes);
  // The room the last look found.
  const FreeSpace& LastFound() const { return m_found; }
  const FreeSpaceReserve& Reserve() const { return m_reserve; }

 private:
  FreeSpaceReserve m_reserve;
  FreeSpace m_found;
  uint64_t m_granted = 0;  // bytes that may still be written before the next look
};

}  // namespace qb::platform
