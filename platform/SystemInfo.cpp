#include "platform/SystemInfo.h"

#include <unistd.h>

#include <climits>

namespace qb::platform {

std::string ComputerName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  std::string text(name);
  return text.substr(0, text.find('.'));
}

}  // namespace qb::platform
