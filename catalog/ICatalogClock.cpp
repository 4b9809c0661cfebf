#include "catalog/ICatalogClock.h"

#include "platform/Clock.h"

namespace {

class CSystemCatalogClock final : public ICatalogClock {
 public:
  int64_t NowSeconds() override { return qb::platform::WallSeconds(); }
  uint32_t TickMs() override { return static_cast<uint32_t>(qb::platform::MonotonicMs()); }
  void SleepMs(uint32_t ms) override { qb::platform::SleepMs(ms); }
};

}  // namespace

ICatalogClock& ICatalogClock::System() {
  static CSystemCatalogClock clock;
  return clock;
}
