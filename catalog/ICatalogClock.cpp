#include "catalog/ICatalogClock.h"

#include "common/FileHelpers.h"
#include "platform/Clock.h"

namespace {

class CSystemCatalogClock final : public ICatalogClock {
 public:
  int64_t NowSeconds() override { return qb::platform::WallSeconds(); }
  uint32_t TickMs() override { return static_cast<uint32_t>(qb::platform::MonotonicMs()); }
  void SleepMs(uint32_t ms) override { qb::platform::SleepMs(ms); }
  int64_t ModifiedSeconds(const std::string& path) override {
    CFileStatus status;
    return GetFileStatusLong(path, status) ? static_cast<int64_t>(status.m_mtime) : 0;
  }
};

}  // namespace

ICatalogClock& ICatalogClock::System() {
  static CSystemCatalogClock clock;
  return clock;
}
