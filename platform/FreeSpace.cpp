/*
 * Measures the room on a file system and decides whether a write would cut into the reserve.
 * CheckRoom makes the decision from figures already taken, CheckRoomFor takes them first, and
 * FreeSpaceGuard spreads one look over many small writes. The Describe functions turn the same
 * figures into text, so they should get the room that the refusal was based on.
 */
#include "platform/FreeSpace.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "platform/File.h"
#include "platform/Volumes.h"

namespace qb::platform {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

void Fill(const struct statvfs& sv, FreeSpace& out) {
  // Block counts are in units of f_frsize; f_bsize stands in when that is 0.
  const uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  out.available = static_cast<uint64_t>(sv.f_bavail) * unit;
  out.total = static_cast<uint64_t>(sv.f_blocks) * unit;
}

}  // namespace

// With the defaults, a 20 GiB file system keeps 1 GiB (5 percent) and a 100 GiB one keeps 2 GiB
// (the fixed part).
uint64_t FreeSpaceReserve::BytesOn(uint64_t totalBytes) const {
  if (percent <= 0 || megabytes <= 0) return 0;
  // Quotient and remainder are multiplied apart so that a huge size does not overflow: 250 bytes
  // at 5 percent give 10 + 2 = 12.
  const uint64_t share = percent >= 100 ? totalBytes : totalBytes / 100 * static_cast<uint64_t>(percent) +
                                                           totalBytes % 100 * static_cast<uint64_t>(percent) / 100;
  const uint64_t fixed = static_cast<uint64_t>(megabytes) > UINT64_MAX / kMiB ? UINT64_MAX
                                                                              : static_cast<uint64_t>(megabytes) * kMiB;
  return std::min(share, fixed);
}

int GetFreeSpace(int fd, FreeSpace& out) {
  struct statvfs sv {};
  if (::fstatvfs(fd, &sv) != 0) return errno;
  Fill(sv, out);
  return 0;
}

int GetFreeSpace(const std::string& path, FreeSpace& out) {
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) return errno;
  Fill(sv, out);
  return 0;
}

int CheckRoom(const FreeSpace& found, uint64_t bytes, const FreeSpaceReserve& reserve) {
  const uint64_t keep = reserve.BytesOn(found.total);
  // Subtracting in two steps avoids a sum of keep and bytes that could wrap. With 10 available and
  // 4 kept, 6 fits and 7 does not.
  if (found.available < keep || found.available - keep < bytes) return ENOSPC;
  return 0;
}

int CheckRoomFor(int fd, uint64_t bytes, const FreeSpaceReserve& reserve, FreeSpace* found) {
  FreeSpace room;
  if (int err = GetFreeSpace(fd, room)) return err;
  // Set before the check, so a caller can describe a refusal; a failed look leaves it alone.
  if (found) *found = room;
  return CheckRoom(room, bytes, reserve);
}

int CheckRoomFor(const std::string& path, uint64_t bytes, const FreeSpaceReserve& reserve, FreeSpace* found) {
  FreeSpace room;
  if (int err = GetFreeSpace(path, room)) return err;
  if (found) *found = room;
  return CheckRoom(room, bytes, reserve);
}

std::string DescribeRefusal(uint64_t bytes, const FreeSpace& found, const FreeSpaceReserve& reserve) {
  // Need and reserve are rounded up, free and total room down, so the text does not overstate what
  // is free.
  auto mib = [](uint64_t value) { return (value + kMiB - 1) / kMiB; };
  char text[200];
  std::snprintf(text, sizeof text,
                "%" PRIu64 " MiB would leave less than the reserve of %" PRIu64 " MiB (%" PRIu64
                " MiB free of %" PRIu64 " MiB)",
                mib(bytes), mib(reserve.BytesOn(found.total)), found.available / kMiB, found.total / kMiB);
  return text;
}

std::string DescribeRefusalForUser(const std::string& path, const FreeSpace& found, const FreeSpaceReserve& reserve) {
  MountInfo mount;
  const std::string where = WithoutTrailingSlash(FindMountFor(path, mount) ? mount.mountPoint : path);
  char text[80];
  std::snprintf(text, sizeof text, "would leave less than the reserve of %" PRIu64 " MiB free on ",
                (reserve.BytesOn(found.total) + kMiB - 1) / kMiB);
  // The mount point is added outside the fixed buffer, so a long one is not cut.
  return text + where;
}

// The grant is not tied to fd, so one guard's calls must stay on one file system. With 100 MiB
// available and 30 reserved, claiming 10 grants 60 more, and a following claim of 20 needs no
// look.
int FreeSpaceGuard::Claim(int fd, uint64_t bytes) {
  if (bytes <= m_granted) {
    m_granted -= bytes;
    return 0;
  }
  FreeSpace room;
  if (int err = GetFreeSpace(fd, room)) return err;
  m_found = room;
  if (int err = CheckRoom(room, bytes, m_reserve)) {
    // Without this, a smaller claim could still pass on the old grant after the refusal.
    m_granted = 0;
    return err;
  }
  // Cannot wrap, as CheckRoom has just shown that reserve and bytes fit. The new grant replaces
  // what was left of the old one.
  const uint64_t spare = room.available - m_reserve.BytesOn(room.total) - bytes;
  m_granted = std::min(spare, kRecheckBytes);
  return 0;
}

}  // namespace qb::platform
