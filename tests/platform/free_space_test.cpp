// The free-space reserve: the smaller of a share of the file system and a fixed size, and
// whether a copy leaves it free.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "platform/FreeSpace.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(FreeSpace, TheReserveIsTheSmallerPartAndACopyMustLeaveIt) {
  struct Case {
    const char* name;
    qb::platform::FreeSpaceReserve reserve;
    uint64_t total;
    uint64_t available;
    uint64_t bytes;
    uint64_t reserveBytes;
    int result;
  };
  // An empty reserve takes the defaults: 5 % of 1000 MiB is 50 MiB, while 5 % of 1024 GiB would be
  // 51.2 GiB, so the fixed 2 GiB wins. With 500 MiB available, a copy of 450 MiB leaves exactly 50
  // and passes; one byte more gives ENOSPC. A file system already below its reserve refuses even a
  // copy of 0 bytes. A zero in either part turns the reserve off, but the copy must still fit.
  const Case cases[] = {
      {"5 % of a small disk", {}, 1000 * kMiB, 500 * kMiB, 400 * kMiB, 50 * kMiB, 0},
      {"a copy that leaves exactly the reserve", {}, 1000 * kMiB, 500 * kMiB, 450 * kMiB, 50 * kMiB, 0},
      {"one byte past the reserve", {}, 1000 * kMiB, 500 * kMiB, 450 * kMiB + 1, 50 * kMiB, ENOSPC},
      {"2 GiB of a large disk", {}, 1024 * kGiB, 3 * kGiB, kGiB + 1, 2 * kGiB, ENOSPC},
      {"already below the reserve", {}, 1024 * kGiB, kGiB, 0, 2 * kGiB, ENOSPC},
      {"no reserve", {0, 2048}, 1024 * kGiB, kGiB, kGiB, 0, 0},
      {"no room at all", {0, 0}, 1024 * kGiB, kGiB, kGiB + 1, 0, ENOSPC},
      {"a fixed size beyond any disk", {100, INT32_MAX}, 1024 * kGiB, kGiB, 1, 1024 * kGiB, ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reserve.BytesOn(c.total), c.reserveBytes);
    EXPECT_EQ(qb::platform::CheckRoom({c.available, c.total}, c.bytes, c.reserve), c.result);
  }
}

}  // namespace
