// Tells the file managers of the desktop users that the backup state of paths changed, so
// that they draw those paths' emblems again. The service installs one sink that carries the
// paths to the connected file-manager extensions; until a sink is installed, and after it is
// removed, notices go nowhere.
// Thread-safe: a notice and a change of the sink never overlap, so a sink that is being
// removed is never called afterwards.
#pragma once

#include <string>
#include <vector>

namespace qb::platform {

class ShellNoticeSink {
 public:
  virtual ~ShellNoticeSink() = default;
  // The paths whose state changed, newest first; runs on the notifying thread.
  virtual void OnPathsChanged(const std::vector<std::string>& paths) = 0;
};

// Installs the sink in place of any other, waiting for a notice in flight; the caller keeps
// ownership and must remove a sink before it goes.
void SetShellNoticeSink(ShellNoticeSink* sink);
// Removes the sink when it is the one installed, waiting for a notice in flight.
void RemoveShellNoticeSink(ShellNoticeSink* sink);

// Hands the paths to the installed sink.
void NotifyShellPaths(const std::vector<std::string>& paths);

}  // namespace qb::platform
